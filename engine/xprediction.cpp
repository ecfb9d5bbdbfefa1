// The preview's expectations: the checks of a destination's path text and folder, the clash
// decision shared with the execute step, the reason for a folder's time, and the prediction of
// each row against the names the pass has already taken.

#include "engine/xprediction.h"

#include <QDir>
#include <QFile>
#include <QVarLengthArray>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "engine/xcontents.h"
#include "engine/xfilerecord.h"
#include "engine/xgroups.h"
#include "engine/xsidecars.h"
#include "engine/xtidypass.h"
#include "index/xlibraryindex.h"
#include "platform/diskpath.h"
#include "platform/win32.h"
#include "rules/pathtext.h"
#include "timesrc/capturetime.h"

#include <xxhash.h>

namespace {

const QLatin1Char kBackslash('\\');
const QLatin1Char kSlash('/');

/// One status read of path, not following a link; false when nothing is there (or the path
/// holds a NUL and so names nothing the tidy would write).
bool statPath(const QString &path, struct stat &sb, bool follow = false)
{
    if (path.contains(QChar(0)))
        return false;
    const QByteArray bytes = QFile::encodeName(path);
    return (follow ? ::stat(bytes.constData(), &sb) : ::lstat(bytes.constData(), &sb)) == 0;
}

/// The path has no empty, "." or ".." folder and no separator at its end: cleaning it would
/// give it back unchanged.
bool isClean(const QString &path)
{
    const qsizetype size = path.size();
    qsizetype start = 0;
    for (qsizetype i = 0; i <= size; ++i) {
        if (i < size && path.at(i) != kSlash)
            continue;
        const qsizetype length = i - start;
        if (length == 0 && i > 0)
            return false; // "//", or a separator at the end
        if ((length == 1 || length == 2) && path.at(start) == QLatin1Char('.')
            && (length == 1 || path.at(start + 1) == QLatin1Char('.')))
            return false;
        start = i + 1;
    }
    return true;
}

/// More numbered names than any folder holds, as in the tidy.
constexpr int kRenameTries = 1000000;

/// A ".." among the folders of the relative folder text (either separator) would lead out of
/// the destination root; the kernel resolves it after any link, so no lexical reading is safe.
bool leavesRoot(const QString &sub)
{
    qsizetype start = 0;
    for (qsizetype i = 0; i <= sub.size(); ++i) {
        if (i == sub.size() || sub.at(i) == kSlash || sub.at(i) == kBackslash) {
            if (i - start == 2 && sub.at(start) == QLatin1Char('.') && sub.at(start + 1) == QLatin1Char('.'))
                return true;
            start = i + 1;
        }
    }
    return false;
}

} // namespace

QString destinationTextProblem(const QString &prefix, const QString &sub, const QString &name, bool renamed)
{
    if (prefix.contains(QChar(0)) || name.contains(QChar(0)))
        return QStringLiteral("路径含有空字符");
    if (leavesRoot(sub))
        return QStringLiteral("目标文件夹不在目标根目录之下");
    // The system refuses a longer name or path with ENAMETOOLONG; said here, before anything is
    // written, nothing is left half done, and the preview can say it too.
    const QString before = renamed ? QStringLiteral("改名后") : QString();
    const QByteArray nameBytes = QFile::encodeName(name);
    if (nameBytes.size() > NAME_MAX)
        return before + QStringLiteral("文件名太长（超过%1字节）").arg(NAME_MAX);
    const QByteArray path = absoluteLocalPath(QFile::encodeName(prefix) + nameBytes);
    if (path.size() > kDestinationPathMax)
        return before + QStringLiteral("路径太长（超过%1字节）").arg(kDestinationPathMax);
    qsizetype start = 0;
    for (;;) {
        const qsizetype slash = path.indexOf('/', start);
        const qsizetype end = slash < 0 ? path.size() : slash;
        if (end - start > NAME_MAX)
            return QStringLiteral("文件夹名太长（超过%1字节）").arg(NAME_MAX);
        if (slash < 0)
            return QString();
        start = slash + 1;
    }
}

namespace {

/// A folder's path as folderWriteError reads it: no separator at its end, "." for none.
QByteArray trimmedFolder(QByteArray path)
{
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    if (path.isEmpty())
        path = QByteArrayLiteral(".");
    return path;
}

/// The folder that holds path (a trimmed one), trimmed; "/" and "." hold themselves.
QByteArray parentFolder(const QByteArray &path)
{
    return trimmedFolder(platform::parentFolder(path));
}

/// One step of folderWriteError, at path (trimmed): with missing false, the answer (0 or the
/// error; device the file system of a folder found, isFolder whether one was); with missing
/// true, nothing stands there and the answer is that of the folder holding it.
int folderStep(const QByteArray &path, dev_t &device, bool &isFolder, bool &missing)
{
    missing = false;
    isFolder = false;
    struct stat sb;
    if (::stat(path.constData(), &sb) == 0) {
        device = sb.st_dev;
        if (!S_ISDIR(sb.st_mode))
            return ENOTDIR;
        isFolder = true;
        // With the effective ids, as the system checks the creation itself: root passes,
        // but not on a read-only file system.
        return ::faccessat(AT_FDCWD, path.constData(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
    }
    // ENOTDIR: a file stands on the way; EACCES: a folder on the way cannot be searched.
    if (errno != ENOENT)
        return errno;
    // A link that leads nowhere stands where the folder must be made.
    if (::lstat(path.constData(), &sb) == 0)
        return ENOTDIR;
    if (path == "/" || path == ".")
        return ENOENT;
    missing = true;
    return 0;
}

} // namespace

int folderWriteError(const QString &folder, dev_t *device)
{
    if (device)
        *device = 0;
    if (folder.contains(QChar(0)))
        return EINVAL;
    QByteArray path = trimmedFolder(QFile::encodeName(folder));
    for (;;) {
        dev_t found = 0;
        bool isFolder = false, missing = false;
        const int error = folderStep(path, found, isFolder, missing);
        if (!missing) {
            if (device)
                *device = found;
            return error;
        }
        path = parentFolder(path);
    }
}

int timesWriteError(const QString &path)
{
    if (path.contains(QChar(0)))
        return EINVAL;
    const QByteArray bytes = QFile::encodeName(path);
    struct stat sb;
    if (::lstat(bytes.constData(), &sb) != 0)
        return errno;
    // The folder's file system is the link's own; the file behind it may lie elsewhere.
    const qsizetype slash = bytes.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArrayLiteral(".") : slash == 0 ? QByteArrayLiteral("/") : bytes.left(slash);
    struct statvfs vfs;
    if (::statvfs(folder.constData(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY))
        return EROFS;
    // Times other than now take the file's owner, or root.
    const uid_t uid = ::geteuid();
    if (uid != 0 && sb.st_uid != uid)
        return EPERM;
    return 0;
}

QString noFreeNameText()
{
    return QStringLiteral("找不到可用的新名称");
}

XOutcome clashOutcome(bool taken, bool isSource, int fileExistsOpt, bool identical)
{
    if (!taken)
        return OutcomePlain;
    // The file is already where it belongs: nothing to do, whatever the option says.
    if (isSource)
        return OutcomeSkip;
    switch (fileExistsOpt) {
    case FileExistsSkip:
        return OutcomeSkip;
    case FileExistsRename:
        return OutcomeRename;
    case FileExistsOverwrite:
        return OutcomeOverwrite;
    case FileExistsSkipSame:
        // The library has this photo already; anything else under its name is another photo.
        return identical ? OutcomeSkip : OutcomeRename;
    default:
        return OutcomeFail;
    }
}

QString sameContentsReason()
{
    return QStringLiteral("目标处已有相同的文件");
}

QString inLibraryReasonPrefix()
{
    return QStringLiteral("库中已有：");
}

QString inLibraryReason(const QByteArray &relativePath)
{
    return inLibraryReasonPrefix() + QFile::decodeName(relativePath);
}

QString sameNameReason()
{
    return QStringLiteral("目标处已有同名文件");
}

QString inPlaceReason()
{
    return QStringLiteral("文件已在目标位置");
}

QString noCaptureTimeReason(const XFileRecord &record)
{
    // A text of a date's length that still gave no time is a broken one, not a missing one.
    return record.strPhotoText.size() >= 10 ? QStringLiteral("拍摄时间无效") : QStringLiteral("没有拍摄时间");
}

QString clashSkipReason(bool isSource, bool identical)
{
    if (isSource)
        return inPlaceReason();
    return identical ? sameContentsReason() : sameNameReason();
}

QString destinationFolder(const XFileRecord &record)
{
    // The displayed destination joins with backslashes; on disk every separator of the root, the
    // folder text and the joins is "/", while the file name keeps its own characters.
    QString name = record.strDstName;
    trimLeading(name, QString(kBackslash));
    trimLeading(name, QString(kSlash));
    const QString shown = joinPath(record.strDstRoot, record.strDstSub, record.strDstName);
    QString folder = shown.left(shown.size() - name.size() - 1);
    folder.replace(kBackslash, kSlash);
    return folder;
}

QString pathKey(const QString &path)
{
    // Nearly every path is clean already and is kept as it is, without a copy.
    return isClean(path) ? path : QDir::cleanPath(path);
}

QString numberedName(const QString &name, int n)
{
    const QString mark = QLatin1Char('-') + QString::number(n);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return name + mark;
    QString out = name;
    out.insert(dot, mark);
    return out;
}

QString folderTimeReason(const XFileRecord &record, const XPath &settings)
{
    switch (settings.PathRuleTimeSrc) {
    case TimeSourceModify:
        return QStringLiteral("按文件修改时间");
    case TimeSourceCreate:
        return QStringLiteral("按文件创建时间");
    case TimeSourceNow:
        return QStringLiteral("按当前时间");
    default:
        break;
    }
    if (record.iPhotoFlag == 1) {
        switch (record.iCaptureTag) {
        case CaptureTagOriginal:
            return QStringLiteral("拍摄时间（原始） Exif.Photo.DateTimeOriginal");
        case CaptureTagDigitized:
            return QStringLiteral("数字化时间 Exif.Photo.DateTimeDigitized");
        case CaptureTagImage:
            return QStringLiteral("修改时间 Exif.Image.DateTime");
        case CaptureTagMovie:
            return QStringLiteral("影片创建时间");
        default:
            return capturedElsewhereText(record.iCaptureTag);
        }
    }
    const QString why = noCaptureTimeReason(record) + QStringLiteral("，");
    switch (settings.NoOrgTimeOpr) {
    case NoCaptureSkip:
        return why + QStringLiteral("跳过");
    case NoCaptureEarlier:
        return why + QStringLiteral("使用修改和创建时间中较早的");
    case NoCaptureModify:
        return why + QStringLiteral("使用修改时间");
    case NoCaptureCreate:
        return why + QStringLiteral("使用创建时间");
    case NoCaptureNow:
        return why + QStringLiteral("使用当前时间");
    default:
        return why;
    }
}

QString capturedElsewhereText(int iTag)
{
    switch (iTag) {
    case CaptureTagFileName:
        return QStringLiteral("文件名");
    case CaptureTagFileNameDate:
        return QStringLiteral("文件名（仅日期）");
    case CaptureTagXmp:
        return QStringLiteral("XMP");
    case CaptureTagTakeout:
        return QStringLiteral("Google 相册导出信息");
    default:
        return QString();
    }
}

QString predictionText(int outcome)
{
    switch (outcome) {
    case OutcomeSkip:
        return QStringLiteral("将跳过");
    case OutcomeRename:
        return QStringLiteral("将改名");
    case OutcomeOverwrite:
        return QStringLiteral("将覆盖");
    case OutcomeUnreadable:
        return QStringLiteral("无法读取");
    case OutcomeFail:
        return QStringLiteral("将失败");
    default:
        return QString();
    }
}

XPrediction::XPrediction(const XPath &settings) : m_settings(settings)
{
}

void XPrediction::expectRows(int rows)
{
    // A name each row takes; in an export, its sidecar's as well.
    m_nameState.reserve(qsizetype(qMax(0, rows)) * (m_settings.DateFromExport ? 2 : 1));
}

XPrediction::FolderWrite XPrediction::folderWrite(const QString &folder) const
{
    // Asked for every row, by the folder's text: found there without a conversion.
    if (const auto it = m_folderWriteByText.constFind(folder); it != m_folderWriteByText.constEnd())
        return *it;
    const FolderWrite found = folderWriteWalk(folder);
    m_folderWriteByText.insert(folder, found);
    return found;
}

XPrediction::FolderWrite XPrediction::folderWriteWalk(const QString &folder) const
{
    if (folder.contains(QChar(0)))
        return {EINVAL, 0, false, false};
    const QByteArray asked = trimmedFolder(QFile::encodeName(folder));
    if (const auto it = m_folderWrite.constFind(asked); it != m_folderWrite.constEnd())
        return *it;
    // A folder inside one known to be missing is missing too, and is made with it: the day
    // folders of a new year folder cost no system call after the first.
    for (QByteArray up = asked; up != "/" && up != ".";) {
        up = parentFolder(up);
        const auto known = m_folderWrite.constFind(up);
        if (known == m_folderWrite.constEnd())
            continue;
        if (!known->bMissing)
            break;
        const FolderWrite below{known->error, known->device, false, true};
        m_folderWrite.insert(asked, below);
        return below;
    }
    // Up from the folder to the first one known or found.
    QList<QByteArray> missingOnes;
    FolderWrite answer;
    for (QByteArray path = asked;;) {
        if (const auto known = m_folderWrite.constFind(path); known != m_folderWrite.constEnd()) {
            answer = *known;
            break;
        }
        bool missing = false;
        answer = FolderWrite();
        answer.error = folderStep(path, answer.device, answer.bFolder, missing);
        if (!missing) {
            m_folderWrite.insert(path, answer);
            break;
        }
        missingOnes << path;
        path = parentFolder(path);
    }
    const FolderWrite below{answer.error, answer.device, false, true};
    for (const QByteArray &path : missingOnes)
        m_folderWrite.insert(path, below);
    return missingOnes.isEmpty() ? answer : below;
}

int XPrediction::writeError(const QString &folder, dev_t *device) const
{
    const FolderWrite state = folderWrite(folder);
    if (device)
        *device = state.device;
    return state.error;
}

void XPrediction::fail(XFileRecord &record, const QString &reason)
{
    record.iPredict = OutcomeFail;
    record.strError = reason;
}

XNameKey nameKey(const QString &pathKey)
{
    const XXH128_hash_t h = XXH3_128bits(pathKey.constData(), size_t(pathKey.size()) * sizeof(QChar));
    return {h.low64, h.high64};
}

bool XPrediction::taken(const QString &path, const QString &k) const
{
    const int state = nameState(nameKey(k));
    if (state >= 0)
        return state == 1;
    struct stat sb;
    return onDisk(path, sb);
}

bool XPrediction::holdsSame(const QString &key, const QString &path, const QString &src) const
{
    const XNameKey hashed = nameKey(key);
    if (nameState(hashed) == 1) {
        const auto it = m_claimedFrom.constFind(hashed);
        return it != m_claimedFrom.constEnd() && sameContents(src, it.value());
    }
    return sameContents(src, path);
}

bool XPrediction::onDisk(const QString &path, struct stat &sb) const
{
    const qsizetype slash = path.lastIndexOf(kSlash);
    if (slash > 0) {
        // Nothing is in a folder that is not there (the preview writes none).
        if (!folderWrite(path.left(slash)).bFolder)
            return false;
    }
    return statPath(path, sb);
}

/// What the preview knows of one row on its way to its outcome: the paths, whether its name is
/// taken and by the file itself, the companions that clash and move with it. The named steps of
/// predict hand it on from one to the next.
struct XForecast {
    explicit XForecast(const XFileRecord &record)
        : pRecord(&record), strFolder(destinationFolder(record)),
          strPrefix(strFolder.endsWith(kSlash) ? strFolder : strFolder + kSlash)
    {
    }

    const XFileRecord *pRecord; ///< the row's record
    QString strFolder;          ///< the destination folder, as destinationFolder gives it
    QString strPrefix;          ///< the same, ending in "/"
    QString strDst;             ///< the planned destination path
    QString strSrc;
    QString strDstKey;          ///< pathKey of strDst
    QString strSrcKey;          ///< pathKey of strSrc
    QString strRenamed;         ///< the numbered path the rename option found; empty: strDst
    bool bTaken = false;        ///< the planned name is taken, once the earlier rows are done
    bool bSource = false;       ///< what takes it is the source itself
    XSidecars companions;
    /// The companions' places beside the planned name and their pathKeys, made once for the
    /// clash and for the claim.
    QVarLengthArray<QString, 2> companionPlaces, companionKeys;
    bool bClashAsOne = false;   ///< a name taken by a companion counts as the photo's
    XContentKeys libraryKeys;   ///< the source's content keys, once the library's index read them
};

void XPrediction::predict(XFileRecord &record, int prepareCode)
{
    record.iPredict = OutcomePlain;
    record.strDstFinal = record.strDstName;
    if (settledWithoutDestination(record, prepareCode))
        return;
    XForecast row(record);
    if (!planDestination(record, row) || inLibrary(record, row))
        return;
    findClash(record, row);
    const XOutcome outcome = settleClash(record, row);
    // The file is written into its folder (the one it replaces is first set aside there): a
    // file standing where the folder must be, or a folder that cannot be written, fails it.
    if (outcome == OutcomePlain || outcome == OutcomeRename || outcome == OutcomeOverwrite) {
        if (!foldersWritable(record, row))
            return;
    }
    record.iPredict = outcome;
    if (outcome == OutcomeSkip || outcome == OutcomeFail)
        return;
    claim(record, row);
}

bool XPrediction::settledWithoutDestination(XFileRecord &record, int prepareCode) const
{
    if (prepareCode < 0) {
        record.iPredict = OutcomeUnreadable;
        record.strDstRoot.clear();
        record.strDstSub.clear();
        record.strDstName.clear();
        record.strDstFinal.clear();
        return true;
    }
    if (m_settings.NoOrgTimeOpr == NoCaptureSkip && record.iPhotoFlag == 0) {
        record.iPredict = OutcomeSkip;
        record.strSkipReason = noCaptureTimeReason(record);
        return true;
    }
    // Only the times change: the file stays under its name.
    if (m_settings.OnlyModFileTime) {
        if (const int error = timesWriteError(record.fiSrc.filePath()))
            fail(record, reasonText(error));
        return true;
    }
    return false;
}

bool XPrediction::planDestination(XFileRecord &record, XForecast &row) const
{
    if (const QString problem = destinationTextProblem(row.strPrefix, record.strDstSub, record.strDstName);
        !problem.isEmpty()) {
        fail(record, problem);
        return false;
    }
    row.strDst = row.strPrefix + record.strDstName;
    row.strSrc = record.fiSrc.filePath();
    row.strDstKey = pathKey(row.strDst);
    row.strSrcKey = pathKey(row.strSrc);
    return true;
}

bool XPrediction::inLibrary(XFileRecord &record, XForecast &row)
{
    // Under SkipInLibrary the same bytes anywhere in the library (or going there with an earlier
    // row) skip the row before its name is looked at, as in the tidy.
    if (!m_library)
        return false;
    const QByteArray copy = m_library->findSame(row.strSrc, row.libraryKeys, record.uSrcSize);
    if (copy.isEmpty())
        return false;
    record.iPredict = OutcomeSkip;
    record.strSkipReason = inLibraryReason(copy);
    return true;
}

void XPrediction::findClash(const XFileRecord &record, XForecast &row)
{
    // One status read of the planned name. What an earlier row of this pass takes counts as
    // taken; what an earlier move frees counts as free, as the disk will be when the tidy comes.
    const int state = nameState(nameKey(row.strDstKey));
    row.bTaken = state == 1;
    const bool dstFreed = state == 0;
    // A row whose source is its destination finds itself there whatever earlier rows did.
    row.bSource = row.strSrcKey == row.strDstKey && !dstFreed;
    if (row.bSource)
        row.bTaken = true;
    if (!row.bTaken && !dstFreed) {
        struct stat at;
        if (onDisk(row.strDst, at)) {
            row.bTaken = true;
            row.bSource = uint64_t(at.st_dev) == record.uSrcDev && uint64_t(at.st_ino) == record.uSrcIno;
        }
    }

    // The photo and its companion files clash as one, as in the tidy.
    if (m_settings.MoreFileTypes || m_settings.DateFromExport)
        row.companions.find(row.strSrc, &m_names.companionIndex(), m_settings.MoreFileTypes, m_settings.DateFromExport,
                            record.bTakeoutLooked ? &record.strTakeoutSidecar : nullptr);
    row.bClashAsOne = row.companions.clashAsOne(m_settings.FileExistsOpt);
    // Beside a clean destination, a companion's place is clean too unless its own name adds a
    // folder: its key is then the place itself, with no second look at the whole path.
    const bool cleanPrefix = row.strDstKey == row.strDst;
    for (int i = 0; i < row.companions.size(); ++i) {
        const QString place = row.companions.target(i, row.strPrefix, record.strDstName);
        const QStringView name = QStringView(place).mid(row.strPrefix.size());
        const bool plainName = !name.contains(kSlash) && name != QLatin1String(".") && name != QLatin1String("..");
        row.companionPlaces << place;
        row.companionKeys << (cleanPrefix && plainName && !name.isEmpty() ? place : pathKey(place));
    }
    if (!row.bTaken && companionTaken(row, record.strDstName))
        row.bTaken = true;
}

bool XPrediction::companionTaken(const XForecast &row, const QString &name) const
{
    const bool planned =
        row.pRecord && name == row.pRecord->strDstName && row.companionKeys.size() == row.companions.size();
    for (int i = 0; row.bClashAsOne && i < row.companions.size(); ++i) {
        if (planned ? taken(row.companionPlaces.at(i), row.companionKeys.at(i))
                    : taken(row.companions.target(i, row.strPrefix, name)))
            return true;
    }
    // The first file of a group handled clashes on the names of the others, as the tidy does.
    return row.pRecord && groupNameTaken(row.pRecord->namePlan, m_settings.FileExistsOpt, row.pRecord->strDstName, name,
                                         row.strPrefix, [this](const QString &path) { return taken(path); });
}

XOutcome XPrediction::settleClash(XFileRecord &record, XForecast &row)
{
    // Under the skip-same option the bytes decide, as in the tidy: compared only when the name
    // is taken by another file.
    const bool skipSame = m_settings.FileExistsOpt == FileExistsSkipSame;
    const bool identical = skipSame && row.bTaken && !row.bSource && holdsSame(row.strDstKey, row.strDst, row.strSrc);
    XOutcome outcome = clashOutcome(row.bTaken, row.bSource, m_settings.FileExistsOpt, identical);
    if (outcome == OutcomeSkip)
        record.strSkipReason = clashSkipReason(row.bSource, identical);
    switch (outcome) {
    case OutcomeRename:
        outcome = takeNumberedName(record, row);
        break;
    case OutcomeOverwrite: {
        // The tidy never removes the file being tidied, however its destination is spelt, and
        // never replaces a folder.
        struct stat a, b;
        if (statPath(row.strSrc, a, true) && statPath(row.strDst, b, true) && a.st_dev == b.st_dev
            && a.st_ino == b.st_ino) {
            outcome = OutcomeSkip;
            record.strSkipReason = inPlaceReason();
        } else if (statPath(row.strDst, b) && S_ISDIR(b.st_mode)) {
            outcome = OutcomeFail;
            record.strError = reasonText(EISDIR);
        }
        break;
    }
    case OutcomeFail:
        // No clash option that settles a taken name: the transfer meets the name taken.
        record.strError = reasonText(EEXIST);
        break;
    default:
        break;
    }
    return outcome;
}

XOutcome XPrediction::takeNumberedName(XFileRecord &record, XForecast &row)
{
    // Numbered as the tidy numbers: from where this pass last found a free number for the
    // name (from 1 when the bytes of every taken candidate count), each candidate in turn.
    const bool skipSame = m_settings.FileExistsOpt == FileExistsSkipSame;
    int n = skipSame ? 1 : m_names.renameStart(row.strDst);
    for (int tries = 0;; ++n, ++tries) {
        if (tries >= kRenameTries) {
            record.strError = noFreeNameText();
            return OutcomeFail;
        }
        const QString problem =
            destinationTextProblem(row.strPrefix, record.strDstSub, numberedName(record.strDstName, n), true);
        if (!problem.isEmpty()) {
            record.strError = problem;
            return OutcomeFail;
        }
        const QString candidate = row.strPrefix + numberedName(record.strDstName, n);
        if (skipSame && taken(candidate)) {
            if (holdsSame(pathKey(candidate), candidate, row.strSrc)) {
                record.strSkipReason = sameContentsReason();
                return OutcomeSkip;
            }
            continue;
        }
        if (!taken(candidate) && !companionTaken(row, numberedName(record.strDstName, n))) {
            row.strRenamed = candidate;
            record.strDstFinal = numberedName(record.strDstName, n);
            m_names.renameTaken(row.strDst, n);
            return OutcomeRename;
        }
    }
}

bool XPrediction::foldersWritable(XFileRecord &record, const XForecast &row) const
{
    dev_t device = 0;
    if (const int error = writeError(row.strFolder, &device)) {
        fail(record, reasonText(error));
        return false;
    }
    // A move within one file system takes the name out of the source folder as well, which
    // must then be writable too; across file systems the photo is copied, and a source that
    // cannot be removed stays.
    if (!m_settings.KeepSrcFile && device != 0 && uint64_t(device) == record.uSrcDev) {
        if (const int error = writeError(record.fiSrc.path())) {
            fail(record, reasonText(error));
            return false;
        }
    }
    return true;
}

void XPrediction::claim(const XFileRecord &record, const XForecast &row)
{
    const QString finalPath = row.strRenamed.isEmpty() ? row.strDst : row.strRenamed;
    const QString finalKey = pathKey(finalPath);
    if (m_library)
        m_library->planned(row.strSrc, finalPath, row.libraryKeys);
    const XNameKey hashed = nameKey(finalKey);
    m_nameState.insert(hashed, true);
    // Only "相同则跳过" compares a later row with the bytes an earlier one puts at its name.
    const bool skipSame = m_settings.FileExistsOpt == FileExistsSkipSame;
    if (skipSame)
        m_claimedFrom.insert(hashed, row.strSrc);
    if (!m_settings.KeepSrcFile) {
        const XNameKey source = nameKey(row.strSrcKey);
        m_nameState.insert(source, false);
        if (skipSame)
            m_claimedFrom.remove(source);
    }
    // The companions take their names beside the photo and free theirs when moved.
    const bool planned =
        record.strDstFinal == record.strDstName && row.companionKeys.size() == row.companions.size();
    for (int i = 0; i < row.companions.size(); ++i) {
        const QString companion = planned
                                      ? row.companionKeys.at(i)
                                      : pathKey(row.companions.target(i, row.strPrefix, record.strDstFinal));
        m_nameState.insert(nameKey(companion), true);
        if (!m_settings.KeepSrcFile)
            m_nameState.insert(nameKey(pathKey(row.companions.source(i))), false);
    }
}
