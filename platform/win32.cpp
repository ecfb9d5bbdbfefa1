// Linux implementation of the Win32 file and time calls in win32.h.
//
// Errors are kept as errno values (GetLastError hands them back); no call throws.

#include "platform/win32.h"

#include <QByteArray>
#include <QFile>
#include <QSet>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

thread_local DWORD t_lastError = 0;

constexpr uint64_t kTicksPerSecond = 10000000ull;
constexpr uint64_t kTicksPerMillisecond = 10000ull;
constexpr uint64_t kTicksPerDay = 86400ull * kTicksPerSecond;
/// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochSeconds = 11644473600ll;

BOOL succeed()
{
    t_lastError = 0;
    return TRUE;
}

BOOL failWith(int error)
{
    t_lastError = static_cast<DWORD>(error);
    errno = error;
    return FALSE;
}

/// Keeps errno intact across clean-up calls made on the way out of a failure.
struct ErrnoGuard {
    int saved = errno;
    ~ErrnoGuard() { errno = saved; }
};

bool isLeapYear(int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int daysInMonth(int64_t year, int month)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// Civil calendar <-> day count, proleptic Gregorian, counted from 1601-01-01 (a Monday).
// The 400-year cycle makes the arithmetic exact without tables.
int64_t daysFrom1601(int64_t year, int month, int day)
{
    year -= month <= 2;
    const int64_t era = year / 400;
    const int64_t yoe = year - era * 400;
    const int64_t mp = (month + 9) % 12;
    const int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 584694 days lie between 0000-03-01 and 1601-01-01.
    return era * 146097 + doe - 584694;
}

void civilFrom1601(int64_t days, int64_t &year, int &month, int &day)
{
    days += 584694;
    const int64_t era = days / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = yoe + era * 400 + (month <= 2);
}

bool toLocalPath(LPCWSTR wide, QByteArray &path)
{
    if (!wide) {
        errno = EINVAL;
        return false;
    }
    path = QFile::encodeName(QString::fromUtf16(wide));
    if (path.isEmpty()) {
        errno = ENOENT;
        return false;
    }
    return true;
}

/// The folder part of a path as the kernel resolves it: "." when there is none.
QByteArray parentFolder(const QByteArray &path)
{
    const int slash = path.lastIndexOf('/');
    if (slash < 0)
        return QByteArrayLiteral(".");
    if (slash == 0)
        return QByteArrayLiteral("/");
    return path.left(slash);
}

/// Ticks since 1601 to a timespec since 1970; the nanoseconds stay non-negative before 1970.
timespec timespecFromTicks(uint64_t ticks)
{
    const int64_t seconds = static_cast<int64_t>(ticks / kTicksPerSecond) - kUnixEpochSeconds;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>(ticks % kTicksPerSecond) * 100;
    return ts;
}

// Windows leaves a time alone for a null pointer and also for the values 0 and all bits set.
timespec timespecArgument(const FILETIME *ft)
{
    if (ft) {
        const uint64_t ticks = fileTimeTicks(*ft);
        if (ticks != 0 && ticks != ~uint64_t(0))
            return timespecFromTicks(ticks);
    }
    timespec omit;
    omit.tv_sec = 0;
    omit.tv_nsec = UTIME_OMIT;
    return omit;
}

bool isUnsupported(int error)
{
    return error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS;
}

int renameNoReplace(const char *from, const char *to)
{
    return static_cast<int>(
            syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 1u /* RENAME_NOREPLACE */));
}

/// Renames without ever replacing an existing target. Where the file system cannot promise
/// that for a rename, a hard link (which never replaces) followed by removing the old name does.
bool moveNoReplace(const char *from, const char *to)
{
    if (renameNoReplace(from, to) == 0)
        return true;
    if (errno != EINVAL && !isUnsupported(errno))
        return false;
    const int renameError = errno;
    if (link(from, to) != 0) {
        // No hard links either (or a folder): report why the rename was refused.
        if (errno == EPERM || isUnsupported(errno))
            errno = renameError;
        return false;
    }
    if (unlink(from) != 0) {
        ErrnoGuard guard;
        unlink(to);
        return false;
    }
    return true;
}

/// Gives an existing file a second name without replacing anything there; falls back to a
/// non-replacing rename on file systems without hard links (the first name is then gone).
bool linkNoReplace(const char *from, const char *to, bool &fromStillThere)
{
    fromStillThere = true;
    if (link(from, to) == 0)
        return true;
    if (errno != EPERM && errno != EMLINK && !isUnsupported(errno))
        return false;
    if (renameNoReplace(from, to) != 0)
        return false;
    fromStillThere = false;
    return true;
}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

/// Copies the rest of `in` to `out` from their current positions. copy_file_range lets the
/// kernel (or the file system, by sharing blocks) do the work; where it is not available for
/// this pair of files, a plain read/write loop carries on from the same positions.
bool copyContents(int in, int out)
{
    for (;;) {
        const ssize_t n = copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
        if (n > 0)
            continue;
        if (n == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno == EXDEV || errno == EINVAL || errno == EBADF || errno == EPERM
            || isUnsupported(errno))
            break;
        return false;
    }
    std::vector<char> buffer(size_t(1) << 20);
    for (;;) {
        const ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        if (!writeAll(out, buffer.data(), static_cast<size_t>(n)))
            return false;
    }
}

bool syncFolder(const QByteArray &folder)
{
    const int fd = open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = fsync(fd) == 0 || errno == EINVAL || isUnsupported(errno);
    ErrnoGuard guard;
    close(fd);
    return ok;
}

enum class Placement { NoReplace, Replace };

/// Copies a regular file to a new hidden temporary file beside `to`, with the source's
/// permission bits and last-write time, and then puts it under the name `to`. A file being moved
/// is flushed to disk first, since its source goes next; it also keeps its last-access time and,
/// where allowed, its owner. A plain copy is not flushed (its source stays, and Windows does not
/// flush either): a flush per photo made copying thirty times slower. On failure nothing is left
/// under `to` or the temporary name.
/// `copyStat` receives the status of the copy, so that a caller can recognise it later.
bool copyIntoPlace(const QByteArray &from, const QByteArray &to, Placement placement,
                   bool moving, struct stat &copyStat)
{
    struct stat sourceStat;
    const int in = open(from.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    if (fstat(in, &sourceStat) != 0) {
        ErrnoGuard guard;
        close(in);
        return false;
    }
    if (!S_ISREG(sourceStat.st_mode)) {
        close(in);
        errno = S_ISDIR(sourceStat.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    // A cheap early answer; the link below is what really guards against replacing.
    struct stat targetStat;
    if (placement == Placement::NoReplace && lstat(to.constData(), &targetStat) == 0) {
        close(in);
        errno = EEXIST;
        return false;
    }

    QByteArray temp = parentFolder(to) + "/.kadrelo-XXXXXX";
    const int out = mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) {
        ErrnoGuard guard;
        close(in);
        return false;
    }

    timespec times[2];
    times[0] = moving ? sourceStat.st_atim : timespec{0, UTIME_NOW};
    times[1] = sourceStat.st_mtim;
    bool ok = copyContents(in, out);
    if (ok) {
        // Changing the owner only works for root; otherwise the moved file is the mover's.
        if (moving && fchown(out, sourceStat.st_uid, sourceStat.st_gid) != 0) { }
        ok = fchmod(out, sourceStat.st_mode & 07777) == 0 && futimens(out, times) == 0
                && (!moving || fsync(out) == 0) && fstat(out, &copyStat) == 0;
    }
    {
        ErrnoGuard guard;
        if (close(out) != 0 && ok) {
            ok = false;
            guard.saved = errno;
        }
        close(in);
    }

    bool tempStillThere = true;
    if (ok) {
        if (placement == Placement::NoReplace) {
            ok = linkNoReplace(temp.constData(), to.constData(), tempStillThere);
        } else {
            ok = rename(temp.constData(), to.constData()) == 0;
            tempStillThere = !ok;
        }
    }
    if (tempStillThere) {
        ErrnoGuard guard;
        unlink(temp.constData());
    }
    return ok;
}

/// Folders whose file system refused the creation time, so that a tidy into one folder asks
/// once rather than once per file. Kept per thread and small: a miss only costs one more try.
QSet<QByteArray> &creationTimeRefusedFolders()
{
    thread_local QSet<QByteArray> folders;
    return folders;
}

bool creationTimeRefused(const QByteArray &path)
{
    return creationTimeRefusedFolders().contains(parentFolder(path));
}

void rememberCreationTimeRefused(const QByteArray &path)
{
    QSet<QByteArray> &folders = creationTimeRefusedFolders();
    if (folders.size() >= 256)
        folders.clear();
    folders.insert(parentFolder(path));
}

struct FileHandle {
    static constexpr uint32_t kMagic = 0x4b44464cu;
    uint32_t magic = kMagic;
    int fd = -1;
    QByteArray path;
};

FileHandle *fileHandle(HANDLE handle)
{
    if (!handle || handle == INVALID_HANDLE_VALUE)
        return nullptr;
    FileHandle *h = static_cast<FileHandle *>(handle);
    return h->magic == FileHandle::kMagic ? h : nullptr;
}

} // namespace

uint64_t fileTimeTicks(const FILETIME &ft)
{
    return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME fileTimeFromTicks(uint64_t ticks)
{
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ft;
}

void GetSystemTime(SYSTEMTIME *lpSystemTime)
{
    if (!lpSystemTime)
        return;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t ticks = static_cast<uint64_t>(now.tv_sec + kUnixEpochSeconds) * kTicksPerSecond
            + static_cast<uint64_t>(now.tv_nsec / 100);
    const FILETIME ft = fileTimeFromTicks(ticks);
    FileTimeToSystemTime(&ft, lpSystemTime);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME *lpSystemTime, FILETIME *lpFileTime)
{
    if (!lpSystemTime || !lpFileTime)
        return failWith(EINVAL);
    const SYSTEMTIME &st = *lpSystemTime;
    if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1
        || st.wDay > daysInMonth(st.wYear, st.wMonth) || st.wHour >= 24 || st.wMinute >= 60
        || st.wSecond >= 60 || st.wMilliseconds >= 1000)
        return failWith(EINVAL);
    const uint64_t days = static_cast<uint64_t>(daysFrom1601(st.wYear, st.wMonth, st.wDay));
    const uint64_t seconds = days * 86400ull + st.wHour * 3600ull + st.wMinute * 60ull + st.wSecond;
    *lpFileTime = fileTimeFromTicks(seconds * kTicksPerSecond
                                    + st.wMilliseconds * kTicksPerMillisecond);
    return succeed();
}

BOOL FileTimeToSystemTime(const FILETIME *lpFileTime, SYSTEMTIME *lpSystemTime)
{
    if (!lpFileTime || !lpSystemTime)
        return failWith(EINVAL);
    const uint64_t ticks = fileTimeTicks(*lpFileTime);
    if (ticks >= 0x8000000000000000ull)
        return failWith(EINVAL);
    const int64_t days = static_cast<int64_t>(ticks / kTicksPerDay);
    const uint64_t inDay = ticks % kTicksPerDay;
    int64_t year;
    int month, day;
    civilFrom1601(days, year, month, day);
    SYSTEMTIME &st = *lpSystemTime;
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    st.wDay = static_cast<WORD>(day);
    // 1601-01-01 was a Monday; Windows counts Sunday as 0.
    st.wDayOfWeek = static_cast<WORD>((days + 1) % 7);
    const uint64_t seconds = inDay / kTicksPerSecond;
    st.wHour = static_cast<WORD>(seconds / 3600);
    st.wMinute = static_cast<WORD>(seconds / 60 % 60);
    st.wSecond = static_cast<WORD>(seconds % 60);
    st.wMilliseconds = static_cast<WORD>(inDay % kTicksPerSecond / kTicksPerMillisecond);
    return succeed();
}

LONG CompareFileTime(const FILETIME *lpFileTime1, const FILETIME *lpFileTime2)
{
    if (!lpFileTime1 || !lpFileTime2)
        return 0;
    const uint64_t a = fileTimeTicks(*lpFileTime1);
    const uint64_t b = fileTimeTicks(*lpFileTime2);
    return a < b ? -1 : (a > b ? 1 : 0);
}

DWORD fileAttributesOf(uint32_t mode, const char *path)
{
    DWORD attributes = 0;
    if (S_ISDIR(mode))
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    else if (S_ISREG(mode))
        attributes |= FILE_ATTRIBUTE_ARCHIVE;
    if ((mode & 0222) == 0)
        attributes |= FILE_ATTRIBUTE_READONLY;

    // The name is the last non-empty piece; "." and ".." name folders, not hidden entries.
    const QByteArray full(path);
    int end = full.size();
    while (end > 1 && full.at(end - 1) == '/')
        --end;
    const QByteArray name = full.left(end).mid(full.lastIndexOf('/', end - 1) + 1);
    if (name.startsWith('.') && name != "." && name != "..")
        attributes |= FILE_ATTRIBUTE_HIDDEN;
    return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

DWORD GetFileAttributesW(LPCWSTR lpFileName)
{
    QByteArray path;
    struct stat st;
    if (!toLocalPath(lpFileName, path) || stat(path.constData(), &st) != 0) {
        failWith(errno);
        return INVALID_FILE_ATTRIBUTES;
    }
    succeed();
    return fileAttributesOf(st.st_mode, path.constData());
}

BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes)
{
    // All bits set is what a failed GetFileAttributesW returns, never a wish to set them.
    if (dwFileAttributes == INVALID_FILE_ATTRIBUTES)
        return failWith(EINVAL);
    QByteArray path;
    struct stat st;
    if (!toLocalPath(lpFileName, path) || stat(path.constData(), &st) != 0)
        return failWith(errno);
    mode_t mode = st.st_mode & 07777;
    if (dwFileAttributes & FILE_ATTRIBUTE_READONLY)
        mode &= ~mode_t(0222);
    else if ((mode & 0222) == 0)
        mode |= S_IWUSR;
    if (mode != (st.st_mode & 07777) && chmod(path.constData(), mode) != 0)
        return failWith(errno);
    return succeed();
}

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    (void)dwDesiredAccess;
    (void)dwShareMode;
    (void)lpSecurityAttributes;
    (void)dwFlagsAndAttributes;
    (void)hTemplateFile;
    if (dwCreationDisposition != OPEN_EXISTING) {
        failWith(EINVAL);
        return INVALID_HANDLE_VALUE;
    }
    QByteArray path;
    if (!toLocalPath(lpFileName, path)) {
        failWith(errno);
        return INVALID_HANDLE_VALUE;
    }
    // O_PATH needs no read or write permission, so read-only files and folders open as well,
    // and the handle keeps meaning the same file if its name changes meanwhile.
    const int fd = open(path.constData(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
        failWith(errno);
        return INVALID_HANDLE_VALUE;
    }
    FileHandle *handle = new FileHandle;
    handle->fd = fd;
    handle->path = path;
    succeed();
    return handle;
}

BOOL SetFileTime(HANDLE hFile, const FILETIME *lpCreationTime, const FILETIME *lpLastAccessTime,
                 const FILETIME *lpLastWriteTime)
{
    FileHandle *handle = fileHandle(hFile);
    if (!handle)
        return failWith(EBADF);
    // An O_PATH descriptor cannot be used for futimens or fsetxattr; its /proc link can.
    static const bool procUsable = access("/proc/self/fd", F_OK) == 0;
    const QByteArray target =
            procUsable ? "/proc/self/fd/" + QByteArray::number(handle->fd) : handle->path;

    const timespec creation = timespecArgument(lpCreationTime);
    if (creation.tv_nsec != UTIME_OMIT && !creationTimeRefused(handle->path)) {
        // NTFS (ntfs-3g) keeps the creation time in this attribute as a little-endian FILETIME.
        // Elsewhere Linux has no way to set it, which is not a failure.
        uint64_t ticks = fileTimeTicks(*lpCreationTime);
        unsigned char value[8];
        for (unsigned char &byte : value) {
            byte = static_cast<unsigned char>(ticks & 0xFF);
            ticks >>= 8;
        }
        if (setxattr(target.constData(), "system.ntfs_crtime", value, sizeof value, 0) != 0) {
            if (isUnsupported(errno))
                rememberCreationTimeRefused(handle->path);
            else if (errno != EINVAL && errno != EPERM && errno != ENODATA)
                return failWith(errno);
        }
    }

    const timespec times[2] = {timespecArgument(lpLastAccessTime),
                               timespecArgument(lpLastWriteTime)};
    if (times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT)
        return succeed();
    if (utimensat(AT_FDCWD, target.constData(), times, 0) != 0)
        return failWith(errno);
    return succeed();
}

BOOL CloseHandle(HANDLE hObject)
{
    FileHandle *handle = fileHandle(hObject);
    if (!handle)
        return failWith(EBADF);
    close(handle->fd);
    handle->magic = 0;
    delete handle;
    return succeed();
}

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags)
{
    QByteArray from, to;
    if (!toLocalPath(lpExistingFileName, from) || !toLocalPath(lpNewFileName, to))
        return failWith(errno);
    const bool replace = dwFlags & MOVEFILE_REPLACE_EXISTING;
    if (replace ? rename(from.constData(), to.constData()) == 0
                : moveNoReplace(from.constData(), to.constData()))
        return succeed();
    if (errno != EXDEV || !(dwFlags & MOVEFILE_COPY_ALLOWED))
        return failWith(errno);

    // Another file system: a complete, flushed copy goes into place first, and only then does
    // the source go. A crash in between leaves both files, never neither.
    struct stat copyStat;
    if (!copyIntoPlace(from, to, replace ? Placement::Replace : Placement::NoReplace, true,
                       copyStat))
        return failWith(errno);
    if (!syncFolder(parentFolder(to)) || unlink(from.constData()) != 0) {
        const int error = errno;
        // Take the copy back out, but only if the name still holds our copy.
        struct stat targetStat;
        if (lstat(to.constData(), &targetStat) == 0 && targetStat.st_dev == copyStat.st_dev
            && targetStat.st_ino == copyStat.st_ino)
            unlink(to.constData());
        return failWith(error);
    }
    return succeed();
}

BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists)
{
    QByteArray from, to;
    if (!toLocalPath(lpExistingFileName, from) || !toLocalPath(lpNewFileName, to))
        return failWith(errno);
    // Like Windows, the copy is accessed now; its last-write time is the source's.
    struct stat copyStat;
    if (!copyIntoPlace(from, to, bFailIfExists ? Placement::NoReplace : Placement::Replace, false,
                       copyStat))
        return failWith(errno);
    return succeed();
}

DWORD GetLastError()
{
    return t_lastError;
}
