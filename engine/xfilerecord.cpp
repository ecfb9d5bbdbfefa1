// One listed file's record: the reading of its source (times, attributes, capture time), its
// destination and new times, the prepare step, and the execute step told as its named steps.
// How a taken name is settled is in clash.cpp.

#include "engine/xfilerecord.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include <sys/sysmacros.h>
#include <unistd.h>

#include "engine/phototimes.h"
#include "engine/placement.h"
#include "engine/xgroups.h"
#include "engine/xpassrun.h"
#include "engine/xprediction.h"
#include "engine/xsidecars.h"
#include "engine/xtidypass.h"
#include "platform/diskpath.h"
#include "platform/filetimecalendar.h"
#include "platform/safetransfer.h"
#include "platform/trash.h"
#include "rules/daystart.h"
#include "rules/namerule.h"
#include "rules/pathtext.h"
#include "rules/xpath.h"
#include "timesrc/capturetime.h"
#include "timesrc/filenamedate.h"
#include "timesrc/filetimes.h"
#include "timesrc/takeout.h"
#include "timesrc/namefacts.h"

namespace {

const QLatin1Char kBackslash('\\');
const QLatin1Char kSlash('/');

/// Year, month and day inside the range a photo time must lie in.
bool plausibleDate(const SYSTEMTIME &st)
{
    return st.wYear >= 1990 && st.wYear <= 3000 && st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1
        && st.wDay <= 31;
}

SYSTEMTIME statxSystemTime(const struct statx_timestamp &t)
{
    return utcSystemTime(qint64(t.tv_sec));
}

/// The date and time in the record's file name as its capture time, when the name carries
/// them: the photo time, the text shown as its capture text and where it came from.
void takeFileNameDate(XFileRecord &record)
{
    QDateTime local;
    const int kind = dateFromFileName(record.fiSrc.fileName(), local);
    if (kind == FileNameDateNone)
        return;
    const SYSTEMTIME st = toSystemTime(local);
    FILETIME ft;
    if (!plausibleDate(st) || !SystemTimeToFileTime(&st, &ft))
        return;
    record.stPhoto = st;
    record.ftPhoto = ft;
    record.iPhotoFlag = 1;
    const bool dateOnly = kind == FileNameDateOnly;
    record.iCaptureTag = dateOnly ? CaptureTagFileNameDate : CaptureTagFileName;
    record.strPhotoText = local.toString(dateOnly ? QStringLiteral("yyyy:MM:dd") : QStringLiteral("yyyy:MM:dd hh:mm:ss"));
}

} // namespace

bool diskPath(const QString &path, QByteArray &bytes)
{
    if (path.contains(QChar(0)))
        return false;
    bytes = QFile::encodeName(path);
    return true;
}

XFileRecord::XFileRecord()
    : iPhotoFlag(-1), iCaptureTag(0), ftPhoto(), stPhoto(), ftCreate(), ftModify(), ftAccess(), stCreate(), stModify(),
      stAccess(), iPredict(0), ftNewCreate(), ftNewModify(), ftNewAccess(), stNewCreate(), stNewModify(),
      stNewAccess(), dwAttributes(0), uSrcDev(0), uSrcIno(0), bSrcLink(false)
{
}

XSourceRead readSource(const QString &path, bool moreTypes, bool fromExport)
{
    // The attributes and the three times from one status read, in UTC: going through QFileInfo's
    // local date-times costs a time-zone lookup per conversion, and a second status read for
    // GetFileAttributesW a file-system call per photo. The path itself is read first; only a link
    // needs a second read for the file it names.
    XSourceRead r;
    r.path = path;
    r.moreTypes = moreTypes;
    r.fromExport = fromExport;
    QByteArray localPath;
    r.usable = diskPath(path, localPath);
    const unsigned mask = STATX_BASIC_STATS | STATX_BTIME;
    struct statx sx;
    bool read = r.usable && ::statx(AT_FDCWD, localPath.constData(), AT_SYMLINK_NOFOLLOW, mask, &sx) == 0;
    r.link = read && S_ISLNK(sx.stx_mode);
    r.dev = read ? uint64_t(makedev(sx.stx_dev_major, sx.stx_dev_minor)) : 0;
    r.ino = read ? sx.stx_ino : 0;
    if (r.link)
        read = ::statx(AT_FDCWD, localPath.constData(), AT_STATX_SYNC_AS_STAT, mask, &sx) == 0;
    r.statRead = read;
    if (read) {
        r.mask = sx.stx_mask;
        r.mode = sx.stx_mode;
        r.size = sx.stx_size;
        r.btime = sx.stx_btime;
        r.ctime = sx.stx_ctime;
        r.mtime = sx.stx_mtime;
        r.atime = sx.stx_atime;
        r.attributes = fileAttributesOf(sx.stx_mode, localPath.constData());
        r.state = fileStateOf(sx);
    }
    // A pipe or a device would block or never end when the image is read: only regular files
    // (or links to one) are photos. A path with NUL would be read as a shorter path.
    if (r.usable && (!read || S_ISREG(sx.stx_mode))) {
        r.captureTried = true;
        XCaptureInfo info;
        r.captureCode = readCaptureTime(path, r.captureText, moreTypes, &info);
        r.captureTag = info.iTag;
        r.captureProblem = info.strProblem;
        r.captureInstantKnown = info.bInstant;
        r.captureInstant = info.iInstant;
        r.captureOffset = info.strOffset;
        r.captureCamera = info.strCamera;
        r.captureXmpDate = info.strXmpDate;
        // The sidecar is read here, on the reading threads, for a file whose own time the
        // record will not take; one with a usable capture text never needs it.
        if (fromExport && r.captureCode >= 0 && !plausibleDate(parseCaptureSystemTime(r.captureText)))
        {
            // A date in the XMP packet comes first: then the sidecar is only looked for, as the
            // companion it is, and not read.
            XTakeoutSidecar sidecar;
            if (xmpDateTaken(r.captureXmpDate))
                sidecar = findTakeoutSidecar(path, true);
            else
                r.takeoutFound = takeoutTime(path, r.takeoutSeconds, &sidecar);
            r.takeoutLooked = true;
            if (sidecar.bOwn)
                r.takeoutOwnSidecar = sidecar.strPath;
        }
    }
    return r;
}

bool XSourceRead::stillCurrent() const
{
    if (!usable)
        return true;
    if (!statRead || link)
        return false;
    QByteArray localPath;
    struct statx sx;
    if (!diskPath(path, localPath)
        || ::statx(AT_FDCWD, localPath.constData(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return false;
    const auto same = [](const struct statx_timestamp &a, const struct statx_timestamp &b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    // The access time is left out: reading the image may move it, and no column shows it.
    return uint64_t(makedev(sx.stx_dev_major, sx.stx_dev_minor)) == dev && sx.stx_ino == ino && sx.stx_mode == mode
        && sx.stx_size == size && sx.stx_mask == mask && same(sx.stx_ctime, ctime) && same(sx.stx_mtime, mtime)
        && (!(mask & STATX_BTIME) || same(sx.stx_btime, btime));
}

int XFileRecord::collectTimes(int option, bool moreTypes, bool fromFileName, bool fromExport)
{
    // The listing may be old: fiSrc forgets what it read then.
    fiSrc.refresh();
    const QString path = fiSrc.filePath();

    // A read made ahead is used only while the file is as it was then: an earlier row of the
    // pass may have moved, replaced or re-timed it (a second name of it, or its destination).
    const std::shared_ptr<const XSourceRead> ahead = std::move(preRead);
    preRead.reset();
    const XSourceRead src = ahead && ahead->path == path && ahead->moreTypes == moreTypes && ahead->fromExport == fromExport
            && (!ahead->recheck || ahead->stillCurrent())
                                ? *ahead
                                : readSource(path, moreTypes, fromExport);

    // The creation time is chosen as fileCreationTime() chooses it: the birth time where
    // recorded, else the status-change time.
    const bool usable = src.usable;
    const bool read = src.statRead;
    bSrcLink = src.link;
    uSrcDev = src.dev;
    uSrcIno = src.ino;
    uSrcSize = read && S_ISREG(src.mode) ? src.size : 0;
    srcState = read ? src.state : XFileState();
    if (read) {
        dwAttributes = src.attributes;
        stCreate = statxSystemTime((src.mask & STATX_BTIME) ? src.btime : src.ctime);
        stModify = statxSystemTime(src.mtime);
        stAccess = statxSystemTime(src.atime);
    } else {
        dwAttributes = INVALID_FILE_ATTRIBUTES;
        stCreate = stModify = stAccess = SYSTEMTIME();
        ftCreate = ftModify = ftAccess = FILETIME();
    }
    SystemTimeToFileTime(&stCreate, &ftCreate);
    SystemTimeToFileTime(&stModify, &ftModify);
    SystemTimeToFileTime(&stAccess, &ftAccess);

    if (!src.captureTried) {
        iPhotoFlag = 0;
        strPhotoText.clear();
        strError = usable ? QStringLiteral("不是普通文件") : QStringLiteral("路径含有空字符");
        return -1;
    }

    iPhotoFlag = 0;
    strPhotoText = src.captureText;
    bPhotoWall = false;
    strPhotoOffset.clear();
    strCamera = src.captureCamera;
    strXmpDate = src.captureXmpDate;
    bTakeoutLooked = src.takeoutLooked;
    strTakeoutSidecar = src.takeoutOwnSidecar;
    iTimeShift = 0;
    const int code = src.captureCode;
    iCaptureTag = src.captureTag;
    if (code < 0) {
        if (!read)
            strError = QStringLiteral("无法读取文件");
        else if (src.captureProblem.isEmpty())
            strError = QStringLiteral("无法读取图像");
        else
            strError = QStringLiteral("无法读取图像：") + src.captureProblem;
        return code;
    }

    if (strPhotoText.size() >= 10) {
        // A known instant keeps the file times right in the hour the clocks go back; its local
        // time is the text, so the folder is named the same either way.
        const SYSTEMTIME st =
            src.captureInstantKnown ? utcSystemTime(src.captureInstant) : parseCaptureSystemTime(strPhotoText);
        FILETIME ft;
        if (plausibleDate(st) && SystemTimeToFileTime(&st, &ft)) {
            stPhoto = st;
            ftPhoto = ft;
            iPhotoFlag = 1;
            if (!src.captureInstantKnown)
                takeCaptureOffset(*this, src.captureOffset);
        }
    }
    if (iPhotoFlag == 0 && fromExport)
        takeExportDate(*this, src.takeoutFound, src.takeoutSeconds);
    if (iPhotoFlag == 0 && fromFileName)
        takeFileNameDate(*this);
    // A photo time settled earlier on this record is kept.
    if (plausibleDate(stPhoto))
        return code;

    switch (option) {
    case NoCaptureSkip:
    case NoCaptureEarlier:
        ftPhoto = CompareFileTime(&ftCreate, &ftModify) < 0 ? ftCreate : ftModify;
        FileTimeToSystemTime(&ftPhoto, &stPhoto);
        break;
    case NoCaptureModify:
        stPhoto = stModify;
        ftPhoto = ftModify;
        break;
    case NoCaptureCreate:
        stPhoto = stCreate;
        ftPhoto = ftCreate;
        break;
    case NoCaptureNow:
        GetSystemTime(&stPhoto);
        SystemTimeToFileTime(&stPhoto, &ftPhoto);
        break;
    default:
        break;
    }
    return code;
}

SYSTEMTIME XFileRecord::folderTime(int source) const
{
    SYSTEMTIME t = {};
    switch (source) {
    case TimeSourcePhoto:
        t = bPhotoWall ? stPhotoWall : stPhoto;
        break;
    case TimeSourceModify:
        t = stModify;
        break;
    case TimeSourceCreate:
        t = stCreate;
        break;
    case TimeSourceNow:
        GetSystemTime(&t);
        break;
    default:
        break;
    }
    return t;
}

int XFileRecord::makeDestination(const QString &root, int source, const QString &format, int dayStartHour,
                                 const QString &nameRule)
{
    SYSTEMTIME t = folderTime(source);
    // A file of a group goes where the group's still (or RAW) goes, named by the same time.
    if (namePlan.bFollows)
        t = namePlan.stFolder;
    strDstRoot = root;
    const SYSTEMTIME folderTime = folderTimeForDayStart(t, dayStartHour);
    bDayBefore = folderTime.wDay != t.wDay || folderTime.wMonth != t.wMonth || folderTime.wYear != t.wYear
        || folderTime.wHour != t.wHour;
    strDstName = fiSrc.fileName();
    if (nameRule.isEmpty()) {
        strDstSub = relativeFolder(folderTime, format);
        return 0;
    }
    // The name takes the time itself, which a day's start hour does not move; one conversion to
    // local time serves both where that hour changes nothing.
    const QDateTime local = fromSystemTime(t);
    strDstSub = bDayBefore ? relativeFolder(folderTime, format) : formatLocalTime(local, format);
    XNameFacts facts;
    facts.iSeq = namePlan.iSeq;
    facts.strStem = namePlan.bGroup ? namePlan.strStem : fileStem(strDstName);
    if (ruleUsesCamera(nameRule)) {
        if (!namePlan.bCameraKnown) {
            namePlan.strCamera = readNameFacts(fiSrc.filePath(), true).strCamera;
            namePlan.bCameraKnown = true;
        }
        facts.strCamera = namePlan.strCamera;
    }
    strDstName = ruleStem(nameRule, local, facts) + namePlan.strMark + fileSuffix(strDstName);
    return 0;
}

int XFileRecord::makeNewTimes(int createSource, int modifySource, int accessSource)
{
    const auto pick = [this](int source, SYSTEMTIME &slot) {
        switch (source) {
        case TimeSourcePhoto:
            slot = stPhoto;
            break;
        case TimeSourceModify:
            slot = stModify;
            break;
        case TimeSourceCreate:
            slot = stCreate;
            break;
        case TimeSourceNow:
            GetSystemTime(&slot);
            break;
        default:
            break;
        }
    };
    pick(createSource, stNewCreate);
    pick(modifySource, stNewModify);
    pick(accessSource, stNewAccess);
    SystemTimeToFileTime(&stNewCreate, &ftNewCreate);
    SystemTimeToFileTime(&stNewModify, &ftNewModify);
    SystemTimeToFileTime(&stNewAccess, &ftNewAccess);
    return 0;
}

int XFileRecord::applyFileTimes(const QString &path, const FILETIME *create, const FILETIME *access,
                                const FILETIME *write, struct statx *after)
{
    if (after)
        after->stx_mask = 0;
    if (path.contains(QChar(0)))
        return -1;
    HANDLE h = CreateFileW(widePath(path), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    const BOOL ok = SetFileTime(h, create, access, write);
    if (ok && after)
        statusOfHandle(h, after);
    CloseHandle(h);
    return ok ? 0 : -1;
}

int XFileRecord::prepare()
{
    const XPath *settings = XPath::instance();
    return settings ? prepare(*settings) : -1;
}

int XFileRecord::execute()
{
    const XPath *settings = XPath::instance();
    return settings ? execute(*settings, nullptr) : -1;
}

int XFileRecord::execute(const XPath &settings)
{
    return execute(settings, nullptr);
}

int XFileRecord::prepare(const XPath &settings)
{
    strError.clear();
    strNote.clear();
    strSkipReason.clear();
    strDstFinal.clear();
    strWhy.clear();
    iPredict = OutcomePlain;
    iCaptureTag = CaptureTagNone;
    if (collectTimes(settings.NoOrgTimeOpr, settings.MoreFileTypes, settings.DateFromFileName, settings.DateFromExport) < 0)
        return -1;
    applyTimeShift(*this, settings);
    makeDestination(settings.DstPath, settings.PathRuleTimeSrc, settings.PathRuleTimeStr, settings.DayStartHour,
                    settings.FileNameRule);
    strWhy = folderTimeReason(*this, settings);
    if (iPhotoFlag == 1 && settings.PathRuleTimeSrc == TimeSourcePhoto)
        strWhy = photoTimeReason(strWhy, *this);
    if (bDayBefore)
        strWhy += QStringLiteral("（每天从 %1 点开始，算作前一天）").arg(settings.DayStartHour);
    if (namePlan.bFollows)
        strNote = followsText(namePlan.strLeader);
    makeNewTimes(settings.FileCreateTimeSrc, settings.FileModTimeSrc, settings.FileModTimeSrc);
    return 0;
}

int XFileRecord::execute(const XPath &settings, XTidyPass *pass)
{
    if (!pass)
        return XPassRun::executeAlone(*this, settings);
    const int stopped = stopBeforeExecute(settings, pass);
    if (stopped != 0)
        return stopped;
    XJournal *journal = pass->journal();
    journal->setIntent(iIntent);
    iIntent = 0;
    const int code = executePlanned(settings, pass);
    pass->dropStaged(this);
    pass->settleCompanions(this);
    // An intent whose file was left as it was is closed as such, so that an undo need not
    // look for it on the disk.
    if (code != 0)
        journal->recordNothing();
    journal->setIntent(0);
    return code;
}

int XFileRecord::stopBeforeExecute(const XPath &settings, XTidyPass *pass)
{
    // A change the journal cannot hold could not be undone: once it fails, nothing more is done.
    // The intent of this file goes to the journal before the file changes: with the intents of
    // the files after it when the pass declared a batch, else on its own.
    if (pass->awaitOwnIntent(this, settings) != 0) {
        iIntent = 0;
        iPlanned = kNotPlanned;
        strError = pass->destinationBusy() ? destinationBusyText() : QStringLiteral("无法写入撤销日志");
        return -1;
    }
    const int planned = iPlanned;
    iPlanned = kNotPlanned;
    if ((planned == kNotPlanned ? prepare(settings) : planned) < 0) {
        iIntent = 0;
        return -1;
    }
    if (settings.NoOrgTimeOpr == NoCaptureSkip && iPhotoFlag == 0) {
        iIntent = 0;
        strSkipReason = noCaptureTimeReason(*this);
        return 1;
    }
    return 0;
}

/// What the journal keeps of the source before the pass: the file's mode and times, or for a
/// link that a move or a times-only pass changes as the link (its own times, never its
/// target's), the link's own, so that an undo gives the link back as it was and never reaches
/// through it.
static XJournalBefore journalBefore(const XFileRecord &r, const XPath &settings)
{
    const QByteArray path = QFile::encodeName(r.fiSrc.absoluteFilePath());
    XFileState own;
    if (r.bSrcLink && (!settings.KeepSrcFile || settings.OnlyModFileTime) && readFileState(path, own, false))
        return XJournal::before(path, own);
    return XJournal::before(path, r.srcState);
}

bool XFileRecord::plan(const XPath &settings, XJournalIntent &intent)
{
    iIntent = 0;
    iPlanned = prepare(settings);
    if (iPlanned < 0 || (settings.NoOrgTimeOpr == NoCaptureSkip && iPhotoFlag == 0))
        return false;
    intent.source = journalBefore(*this, settings);
    intent.state = srcState;
    // The path itself is what a move takes along (a link is moved as the link).
    intent.state.uDev = uSrcDev;
    intent.state.uIno = uSrcIno;
    const int64_t ticks = int64_t(fileTimeTicks(ftNewModify));
    intent.nsNewModify = (ticks - 116444736000000000LL) * 100;
    if (settings.OnlyModFileTime) {
        intent.action = XJournalEntry::Retime;
        return true;
    }
    intent.action = settings.KeepSrcFile ? XJournalEntry::Copy : XJournalEntry::Move;
    const QString folder = destinationFolder(*this);
    // A destination the execute step will refuse is never declared, so nothing (no folder, no
    // staged copy) is made for it ahead of that step.
    if (!destinationTextProblem(folder.endsWith(kSlash) ? folder : folder + kSlash, strDstSub, strDstName).isEmpty())
        return false;
    intent.baTarget = QFile::encodeName((folder.endsWith(kSlash) ? folder : folder + kSlash) + strDstName);
    return true;
}

int XFileRecord::executePlanned(const XPath &settings, XTidyPass *pass)
{
    // A group clashes and skips as one: its first file handled decided for it.
    if (namePlan.bSkipWithGroup) {
        strSkipReason = groupSkipReason(namePlan.strDecidedBy);
        return 1;
    }
    if (namePlan.iGroupNumber > 0)
        strDstName = numberedName(strDstName, namePlan.iGroupNumber);
    XPlacement place(settings, pass);
    // The source as it was before the pass, from collectTimes' own status read: taken before the
    // image was read, so the access time is the one the user had.
    place.before = journalBefore(*this, settings);
    place.strSrc = fiSrc.filePath();
    place.strSrcFolder = fiSrc.path();
    if (settings.OnlyModFileTime)
        return retimeOnly(place);

    if (enterDestination(place) != 0)
        return -1;
    if (skipInLibrary(place) != 0)
        return 1;
    findCompanions(place);
    place.baStaged = pass->stagedCopy(this);
    const int transferred = transferMakingFolders(place);
    if (transferred != 0)
        return transferred;
    if (!place.bMoved && nameTaken(place)) {
        const int settled = settleClash(place);
        if (settled != 0)
            return settled;
    }
    if (!place.bMoved)
        return failWith(int(GetLastError()));

    setAttributesAndTimes(place);
    if (retireReplaced(place) != 0)
        return -1;
    journalTransfer(place);
    indexTransfer(place);
    bringCompanions(place);
    return 0;
}

int XFileRecord::retimeOnly(XPlacement &place)
{
    place.pPass->noteFileSystem(place.strSrcFolder, dev_t(uSrcDev));
    if (applyFileTimes(place.strSrc, &ftNewCreate, &ftNewAccess, &ftNewModify) == 0) {
        place.pJournal->recordTimes(place.before);
        return 0;
    }
    // Closing the handle clears the system's reason when the setting itself failed: the
    // check the preview makes names it.
    const int error = timesWriteError(place.strSrc);
    const int last = int(GetLastError());
    strError = error || last ? reasonText(error ? error : last) : QStringLiteral("无法设置文件时间");
    return -1;
}

int XFileRecord::enterDestination(XPlacement &place)
{
    place.strFolder = destinationFolder(*this);
    place.strFolderPrefix = place.strFolder.endsWith(kSlash) ? place.strFolder : place.strFolder + kSlash;

    // Nothing is written for a destination that would be read as another path, or that the
    // system would refuse; the preview asks the same.
    strError = destinationTextProblem(place.strFolderPrefix, strDstSub, strDstName);
    if (!strError.isEmpty())
        return -1;

    // Before the first write into a folder, what a dead pass left there is recovered: in the
    // destination folder, and in the source folder that a move takes the file from.
    place.devFolder = place.pPass->enterFolder(place.strFolder);
    if (!place.settings.KeepSrcFile)
        place.pPass->enterFolder(place.strSrcFolder);

    place.strDst = place.strFolderPrefix + strDstName;
    strDstFinal = strDstName;
    return 0;
}

void XFileRecord::findCompanions(XPlacement &place)
{
    // Companion files travel with the photo. Under the skip and rename options the photo and
    // its companions clash as one: a name taken by any of them counts as the photo's.
    if (place.settings.MoreFileTypes || place.settings.DateFromExport)
        place.companions.find(place.strSrc, &place.pPass->names().companionIndex(), place.settings.MoreFileTypes,
                              place.settings.DateFromExport, bTakeoutLooked ? &strTakeoutSidecar : nullptr);
    place.bClashAsOne = place.companions.clashAsOne(place.settings.FileExistsOpt);
    place.bCompanionTaken = false;
}

BOOL XFileRecord::transfer(XPlacement &place)
{
    const QString &dst = place.strDst;
    const QString &prefix = place.strFolderPrefix;
    place.bCompanionTaken = (place.bClashAsOne && place.companions.taken(prefix, dst.mid(prefix.size())))
        || groupNameTaken(namePlan, place.settings.FileExistsOpt, strDstName, dst.mid(prefix.size()), prefix,
                          [](const QString &path) {
                              QByteArray bytes;
                              struct stat sb;
                              return diskPath(path, bytes) && ::lstat(bytes.constData(), &sb) == 0;
                          });
    if (place.bCompanionTaken)
        return BOOL(FALSE);
    // A copy made and flushed ahead (with the batch) only gets its name here; the source of
    // a move goes once that name is on disk.
    if (!place.baStaged.isEmpty()) {
        if (place.pPass->stagedUnflushed(this)) {
            strError = QStringLiteral("未能写入磁盘");
            SetLastError(EIO);
            return BOOL(FALSE);
        }
        const BOOL named = nameTemporary(place.baStaged, dst);
        if (named && !place.settings.KeepSrcFile)
            place.pPass->removeSourceLater(place.strSrc);
        return named;
    }
    const QString &src = place.strSrc;
    if (!place.pJournal->isOpen())
        return place.settings.KeepSrcFile ? CopyFileW(widePath(src), widePath(dst), TRUE)
                                          : MoveFileExW(widePath(src), widePath(dst), MOVEFILE_COPY_ALLOWED);
    // A copy the batch did not stage (its staging failed, the source is a link, the file system
    // was not known) is staged now, and so is a link moved to another file system (made anew
    // there as a link): an undo must be able to tell the pass's copy from a file of
    // the same bytes that was there already, and only the identity journalled before the copy
    // has its name does. A move within one file system renames and needs nothing of that.
    if (!place.settings.KeepSrcFile) {
        if (MoveFileExW(widePath(src), widePath(dst), 0))
            return BOOL(TRUE);
        if (GetLastError() != EXDEV)
            return BOOL(FALSE);
    }
    QByteArray local;
    struct stat sb;
    if (toLocalPath(dst, local) && ::lstat(local.constData(), &sb) == 0) {
        SetLastError(EEXIST);
        return BOOL(FALSE);
    }
    const int error = place.pPass->stageNow(this, src, dst, !place.settings.KeepSrcFile, place.baStaged);
    if (error != 0) {
        SetLastError(DWORD(error));
        return BOOL(FALSE);
    }
    return transfer(place);
}

bool XFileRecord::nameTaken(const XPlacement &place) const
{
    return place.bCompanionTaken || GetLastError() == EEXIST;
}

int XFileRecord::failWith(int error)
{
    if (strError.isEmpty())
        strError = reasonText(error);
    return -1;
}

int XFileRecord::transferMakingFolders(XPlacement &place)
{
    // The transfer goes first and a name clash is settled when it refuses the taken name: the
    // transfer never replaces, so asking first would only add a file-system call per photo and
    // a window in which another program could take the name. The folders are created when the
    // transfer finds them missing; after the first photo of a day they exist.
    place.bMoved = transfer(place);
    if (!place.bMoved && GetLastError() == ENOENT && !QFileInfo::exists(place.strFolder)) {
        if (!place.pJournal->makeFolders(place.strFolder)) {
            const int error = errno;
            const int found = folderWriteError(place.strFolder);
            return failWith(found ? found : error ? error : EACCES);
        }
        place.pPass->folderCreated(place.strFolder);
        place.bMoved = transfer(place);
    }
    return 0;
}

void XFileRecord::setAttributesAndTimes(XPlacement &place)
{
    // A link is moved as the link: changing its permissions would change the file it names.
    // A move within one file system renames the very file, whose attributes are the source's
    // already: asking would cost a status read per photo for nothing.
    const bool renamed =
        !place.settings.KeepSrcFile && place.devFolder != 0 && uint64_t(place.devFolder) == uSrcDev;
    if (place.settings.ReserveAttribute && dwAttributes != INVALID_FILE_ATTRIBUTES && !bSrcLink && !renamed)
        SetFileAttributesW(widePath(place.strDst), dwAttributes);
    // The journal's line identifies the file as it is now; read through the open handle, the
    // status costs no second walk of the path.
    applyFileTimes(place.strDst, &ftNewCreate, &ftNewAccess, &ftNewModify, &place.dstStatus);
}

int XFileRecord::retireReplaced(XPlacement &place)
{
    // The replaced file goes only once its replacement is on disk; until then a crash leaves
    // it set aside, and the next pass into this folder puts it back or reports it.
    if (place.aside.path.isEmpty())
        return 0;
    const QString asidePath = QFile::decodeName(place.aside.path);
    if (flushFile(place.strDst) != 0) {
        const int error = errno;
        journalTransfer(place);
        strError = QStringLiteral("新文件未能写入磁盘（%1），旧文件保留为 %2").arg(reasonText(error), asidePath);
        return -1;
    }
    // The replaced file goes to its volume's trash, where a file manager or an undo can
    // restore it; only where there is no trash is it removed, and the journal says so.
    // Its "aside" line is on disk first, so that an undo after a power cut finds it there.
    if (place.pJournal->isOpen() && place.pJournal->sync() != 0) {
        strError = QStringLiteral("无法写入撤销日志，旧文件保留为 %1").arg(asidePath);
        journalTransfer(place);
        return -1;
    }
    const QString trashed = moveToTrashAs(asidePath, place.strFolderPrefix + strDstName);
    if (trashed.isEmpty())
        XSetAside::discard(place.aside);
    else if (!place.aside.companion.isEmpty())
        ::unlink(place.aside.companion.constData());
    place.pJournal->recordReplaced(place.strFolderPrefix + strDstName, trashed);
    strNote = trashed.isEmpty() ? QStringLiteral("旧文件已删除（该卷没有回收站）") : QStringLiteral("旧文件已移入回收站");
    return 0;
}

void XFileRecord::journalTransfer(const XPlacement &place)
{
    const struct statx *after = place.dstStatus.stx_mask ? &place.dstStatus : nullptr;
    if (place.settings.KeepSrcFile)
        place.pJournal->recordCopied(place.before, place.strDst, after);
    else
        place.pJournal->recordMoved(place.before, place.strDst, after);
}

int XFileRecord::skipInLibrary(XPlacement &place)
{
    // Asked before anything is written: a skipped photo (and its companions) stays where it is.
    XLibraryIndex *library = place.pPass->library();
    if (!library)
        return 0;
    const QByteArray copy = library->findSame(place.strSrc, place.libraryKeys, uSrcSize);
    if (copy.isEmpty())
        return 0;
    strSkipReason = inLibraryReason(copy);
    return 1;
}

void XFileRecord::indexTransfer(const XPlacement &place)
{
    XLibraryIndex *library = place.pPass->library();
    if (!library)
        return;
    // Indexed from what the pass read already: a later file of the pass, or the next pass,
    // never reads this one's bytes again to know it.
    library->added(place.strDst, place.dstStatus.stx_mask ? &place.dstStatus : nullptr, place.libraryKeys,
                   iPhotoFlag == 1 ? strPhotoText : QString(), iCaptureTag);
    // A move out of a folder of the library leaves that name.
    if (!place.settings.KeepSrcFile)
        library->recheck(place.strSrc);
}

void XFileRecord::bringCompanions(XPlacement &place)
{
    // The companions follow in the same way, under the name the photo got. The photo is done
    // either way (its row says so), but a companion that stayed behind must not go unnoticed.
    if (place.companions.isEmpty())
        return;
    const XPath &settings = place.settings;
    const QString left = place.companions.follow(place.strFolderPrefix, strDstFinal, settings.KeepSrcFile,
                                                 settings.FileExistsOpt == FileExistsOverwrite, place.pPass);
    if (!left.isEmpty())
        strNote = strNote.isEmpty() ? left : strNote + QStringLiteral("；") + left;
}
