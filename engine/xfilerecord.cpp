#include "engine/xfilerecord.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "rules/pathtext.h"
#include "rules/xpath.h"
#include "timesrc/capturetime.h"
#include "timesrc/filetimes.h"

namespace {

const QLatin1Char kBackslash('\\');
const QLatin1Char kSlash('/');

LPCWSTR wide(const QString &s)
{
    return reinterpret_cast<LPCWSTR>(s.utf16());
}

/// Year, month and day inside the range a photo time must lie in.
bool plausibleDate(const SYSTEMTIME &st)
{
    return st.wYear >= 1990 && st.wYear <= 3000 && st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1
        && st.wDay <= 31;
}

/// Something (file, folder or a link, even a dangling one) occupies path.
bool pathTaken(const QString &path)
{
    struct stat sb;
    return ::lstat(QFile::encodeName(path).constData(), &sb) == 0;
}

/// The two paths name the same file (same device and inode), whatever their spelling.
bool sameFile(const QString &a, const QString &b)
{
    struct stat sa, sb;
    if (::stat(QFile::encodeName(a).constData(), &sa) != 0 || ::stat(QFile::encodeName(b).constData(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

/// What toSystemTime gives for this instant (whole seconds, Monday 1 to Sunday 7), by arithmetic.
SYSTEMTIME utcSystemTime(const struct statx_timestamp &t)
{
    constexpr int64_t kEpochFrom1601 = 11644473600;
    SYSTEMTIME st = {};
    if (t.tv_sec < -kEpochFrom1601)
        return toSystemTime(QDateTime::fromSecsSinceEpoch(t.tv_sec, Qt::UTC));
    const FILETIME ft = fileTimeFromTicks(uint64_t(t.tv_sec + kEpochFrom1601) * 10000000u);
    if (FileTimeToSystemTime(&ft, &st) && st.wDayOfWeek == 0)
        st.wDayOfWeek = 7;
    return st;
}

bool isFolder(const QString &path)
{
    struct stat sb;
    return ::lstat(QFile::encodeName(path).constData(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

/// "-n" before the last "." of the name, else at its end.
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

/// Moves the file at dst aside under a fresh hidden name in its folder (folder ends in "/"); the
/// new name, or empty when it could not be moved.
QString setAside(const QString &folder, const QString &name)
{
    const QString dst = folder + name;
    for (int n = 0; n < 1000; ++n) {
        const QString spare = folder + QLatin1Char('.') + name + QStringLiteral(".kadrelo-old")
            + (n ? QString::number(n) : QString());
        if (pathTaken(spare))
            continue;
        // Without the replace flag an occupied name is refused, so a race cannot clobber a file.
        if (MoveFileExW(wide(dst), wide(spare), 0))
            return spare;
        if (!pathTaken(spare))
            return QString();
    }
    return QString();
}

} // namespace

XFileRecord::XFileRecord()
    : iPhotoFlag(-1), ftPhoto(), stPhoto(), ftCreate(), ftModify(), ftAccess(), stCreate(), stModify(),
      stAccess(), ftNewCreate(), ftNewModify(), ftNewAccess(), stNewCreate(), stNewModify(), stNewAccess(),
      dwAttributes(0)
{
}

int XFileRecord::collectTimes(int option)
{
    // The listing may be old: fiSrc forgets what it read then.
    fiSrc.refresh();
    const QString path = fiSrc.filePath();

    // The attributes and the three times from one status read, in UTC: going through QFileInfo's
    // local date-times costs a time-zone lookup per conversion, and a second status read for
    // GetFileAttributesW a file-system call per photo. The creation time is chosen as
    // fileCreationTime() chooses it: the birth time where recorded, else the status-change time.
    const QByteArray localPath = QFile::encodeName(path);
    struct statx sx;
    if (::statx(AT_FDCWD, localPath.constData(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
                &sx) == 0) {
        dwAttributes = fileAttributesOf(sx.stx_mode, localPath.constData());
        stCreate = utcSystemTime((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime);
        stModify = utcSystemTime(sx.stx_mtime);
        stAccess = utcSystemTime(sx.stx_atime);
    } else {
        dwAttributes = INVALID_FILE_ATTRIBUTES;
        stCreate = stModify = stAccess = SYSTEMTIME();
        ftCreate = ftModify = ftAccess = FILETIME();
    }
    SystemTimeToFileTime(&stCreate, &ftCreate);
    SystemTimeToFileTime(&stModify, &ftModify);
    SystemTimeToFileTime(&stAccess, &ftAccess);

    iPhotoFlag = 0;
    const int code = readCaptureTime(path, strPhotoText);
    if (code < 0)
        return code;

    if (strPhotoText.size() >= 10) {
        const SYSTEMTIME st = parseCaptureSystemTime(strPhotoText);
        FILETIME ft;
        if (plausibleDate(st) && SystemTimeToFileTime(&st, &ft)) {
            stPhoto = st;
            ftPhoto = ft;
            iPhotoFlag = 1;
        }
    }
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

int XFileRecord::makeDestination(const QString &root, int source, const QString &format)
{
    SYSTEMTIME t = {};
    switch (source) {
    case TimeSourcePhoto:
        t = stPhoto;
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
    strDstRoot = root;
    strDstSub = relativeFolder(t, format);
    strDstName = fiSrc.fileName();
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
                                const FILETIME *write)
{
    HANDLE h = CreateFileW(wide(path), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    const BOOL ok = SetFileTime(h, create, access, write);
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
    return settings ? execute(*settings) : -1;
}

int XFileRecord::prepare(const XPath &settings)
{
    if (collectTimes(settings.NoOrgTimeOpr) < 0)
        return -1;
    makeDestination(settings.DstPath, settings.PathRuleTimeSrc, settings.PathRuleTimeStr);
    makeNewTimes(settings.FileCreateTimeSrc, settings.FileModTimeSrc, settings.FileModTimeSrc);
    return 0;
}

int XFileRecord::execute(const XPath &settings)
{
    if (prepare(settings) < 0)
        return -1;
    if (settings.NoOrgTimeOpr == NoCaptureSkip && iPhotoFlag == 0)
        return 1;

    const QString src = fiSrc.filePath();
    if (settings.OnlyModFileTime)
        return applyFileTimes(src, &ftNewCreate, &ftNewAccess, &ftNewModify);

    // The displayed destination joins with backslashes; on disk every separator of the root, the
    // folder text and the joins is "/", while the file name keeps its own characters.
    QString name = strDstName;
    trimLeading(name, QString(kBackslash));
    trimLeading(name, QString(kSlash));
    const QString shown = joinPath(strDstRoot, strDstSub, strDstName);
    QString folder = shown.left(shown.size() - name.size() - 1);
    folder.replace(kBackslash, kSlash);
    const QString folderPrefix = folder.endsWith(kSlash) ? folder : folder + kSlash;

    QString dst = folderPrefix + strDstName;
    const auto transfer = [&]() {
        return settings.KeepSrcFile ? CopyFileW(wide(src), wide(dst), TRUE)
                                    : MoveFileExW(wide(src), wide(dst), MOVEFILE_COPY_ALLOWED);
    };
    const auto taken = [] { return GetLastError() == EEXIST; };

    // The transfer goes first and a name clash is settled when it refuses the taken name: the
    // transfer never replaces, so asking first would only add a file-system call per photo and
    // a window in which another program could take the name. The folders are created when the
    // transfer finds them missing; after the first photo of a day they exist.
    BOOL moved = transfer();
    if (!moved && GetLastError() == ENOENT && !QFileInfo::exists(folder)) {
        if (!QDir().mkpath(folder))
            return -1;
        moved = transfer();
    }
    if (!moved && taken()) {
        switch (settings.FileExistsOpt) {
        case FileExistsSkip:
            return 1;
        case FileExistsRename:
            for (int n = 1; !moved && taken(); ++n) {
                dst = folderPrefix + numberedName(strDstName, n);
                if (pathTaken(dst))
                    continue;
                moved = transfer();
            }
            break;
        case FileExistsOverwrite: {
            // Never remove the file being tidied, however its destination is spelt.
            if (sameFile(src, dst))
                return 1;
            if (isFolder(dst))
                return -1;
            // The file being replaced is only set aside, so a failed transfer can put it back.
            const QString spare = setAside(folderPrefix, strDstName);
            if (spare.isEmpty())
                return -1;
            moved = transfer();
            if (moved)
                QFile::remove(spare);
            else
                MoveFileExW(wide(spare), wide(dst), 0);
            break;
        }
        default:
            return -1;
        }
    }
    if (!moved)
        return -1;

    if (settings.ReserveAttribute && dwAttributes != INVALID_FILE_ATTRIBUTES)
        SetFileAttributesW(wide(dst), dwAttributes);
    applyFileTimes(dst, &ftNewCreate, &ftNewAccess, &ftNewModify);
    return 0;
}

QString XFileRecord::dstRoot() const
{
    return strDstRoot;
}

QString XFileRecord::dstSub() const
{
    return strDstSub;
}

QString XFileRecord::dstName() const
{
    return strDstName;
}

QString XFileRecord::photoText() const
{
    return strPhotoText;
}

QString XFileRecord::newCreateText() const
{
    return systemTimeText(stNewCreate);
}

QString XFileRecord::newModifyText() const
{
    return systemTimeText(stNewModify);
}

QString resultText(int iCode)
{
    if (iCode == 0)
        return QStringLiteral("成功");
    return iCode < 0 ? QStringLiteral("失败") : QStringLiteral("跳过");
}

QStringList fileListHeaders()
{
    return {QStringLiteral("原目录"),     QStringLiteral("原文件"),     QStringLiteral("新目录"),
            QStringLiteral("新文件"),     QStringLiteral("原修改时间"), QStringLiteral("原创建时间"),
            QStringLiteral("照片拍摄时间"), QStringLiteral("新修改时间"), QStringLiteral("新创建时间"),
            QStringLiteral("状态")};
}

QStringList sourceColumnTexts(const QFileInfo &info)
{
    return {info.path(), info.fileName()};
}

QStringList recordColumnTexts(const XFileRecord &record)
{
    // Once collected, the source's times are those the record read, which stay readable after
    // the file has been moved away; they are the same whole seconds fiSrc would give.
    const bool collected = record.iPhotoFlag >= 0;
    const QString format = QStringLiteral("yyyy-MM-dd hh:mm:ss");
    return {shownFolder(record.strDstRoot, record.strDstSub),
            record.strDstName,
            collected ? systemTimeText(record.stModify) : record.fiSrc.lastModified().toString(format),
            collected ? systemTimeText(record.stCreate) : fileCreationTime(record.fiSrc).toString(format),
            record.strPhotoText,
            record.newModifyText(),
            record.newCreateText()};
}
