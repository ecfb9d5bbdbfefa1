// Linux implementation of the Win32 file and time calls in win32.h: paths, last errors, handles
// and the file attributes and times, mapped onto the platform files of one concern each.
//
// Errors are kept as errno values (GetLastError hands them back); no call throws.

#include "platform/win32.h"
#include "platform/filetimecalendar.h"
#include "platform/leftovers.h"
#include "platform/safetransfer.h"

#include <QByteArray>
#include <QFile>
#include <QSet>
#include <QString>

#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <climits>
#include <unistd.h>

using namespace platform;

namespace {

thread_local DWORD t_lastError = 0;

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

/// A null wide path is what widePath gives for a path holding a NUL: refused like the NUL.
bool wideToLocalPath(LPCWSTR wide, QByteArray &path)
{
    if (!wide) {
        errno = EINVAL;
        return false;
    }
    return toLocalPath(QString::fromUtf16(wide), path);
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
    bool link = false; // the handle is a symbolic link itself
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

LPCWSTR widePath(const QString &path)
{
    return path.contains(QChar(u'\0')) ? nullptr : reinterpret_cast<LPCWSTR>(path.utf16());
}

void GetSystemTime(SYSTEMTIME *lpSystemTime)
{
    if (!lpSystemTime)
        return;
    const FILETIME ft = fileTimeFromTicks(currentTicks());
    FileTimeToSystemTime(&ft, lpSystemTime);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME *lpSystemTime, FILETIME *lpFileTime)
{
    if (!lpSystemTime || !lpFileTime)
        return failWith(EINVAL);
    uint64_t ticks;
    if (!ticksFromSystemTime(*lpSystemTime, ticks))
        return failWith(EINVAL);
    *lpFileTime = fileTimeFromTicks(ticks);
    return succeed();
}

BOOL FileTimeToSystemTime(const FILETIME *lpFileTime, SYSTEMTIME *lpSystemTime)
{
    if (!lpFileTime || !lpSystemTime)
        return failWith(EINVAL);
    if (!systemTimeFromTicks(fileTimeTicks(*lpFileTime), *lpSystemTime))
        return failWith(EINVAL);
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
    if (!wideToLocalPath(lpFileName, path) || stat(path.constData(), &st) != 0) {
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
    if (!wideToLocalPath(lpFileName, path) || stat(path.constData(), &st) != 0)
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
    if (!wideToLocalPath(lpFileName, path)) {
        failWith(errno);
        return INVALID_HANDLE_VALUE;
    }
    // O_PATH needs no read or write permission, so read-only files and folders open as well,
    // and the handle keeps meaning the same file if its name changes meanwhile. A symbolic link
    // is not followed: the handle is the link, whose target may lie anywhere.
    const int fd = open(path.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        failWith(errno);
        if (fd >= 0)
            close(fd);
        return INVALID_HANDLE_VALUE;
    }
    FileHandle *handle = new FileHandle;
    handle->fd = fd;
    handle->link = S_ISLNK(st.st_mode);
    handle->path = path;
    succeed();
    return handle;
}

bool statusOfHandle(HANDLE hFile, struct statx *status)
{
    FileHandle *handle = fileHandle(hFile);
    if (!handle || handle->link || !status)
        return false;
    struct statx sx;
    if (statx(handle->fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return false;
    *status = sx;
    return true;
}

BOOL SetFileTime(HANDLE hFile, const FILETIME *lpCreationTime, const FILETIME *lpLastAccessTime,
                 const FILETIME *lpLastWriteTime)
{
    FileHandle *handle = fileHandle(hFile);
    if (!handle)
        return failWith(EBADF);
    // An O_PATH descriptor cannot be used for futimens or fsetxattr; its /proc link can. A link
    // is reached through its path without following it instead.
    static const bool procUsable = access("/proc/self/fd", F_OK) == 0;
    const QByteArray target = procUsable && !handle->link
            ? "/proc/self/fd/" + QByteArray::number(handle->fd)
            : handle->path;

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
        const int set = handle->link
                ? lsetxattr(target.constData(), "system.ntfs_crtime", value, sizeof value, 0)
                : setxattr(target.constData(), "system.ntfs_crtime", value, sizeof value, 0);
        if (set != 0) {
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
    if (handle->link) {
        // The descriptor itself names the link; kernels that cannot take it that way are given
        // the path, not followed.
        if (utimensat(handle->fd, "", times, AT_EMPTY_PATH) == 0)
            return succeed();
        if (errno != EINVAL
            || utimensat(AT_FDCWD, handle->path.constData(), times, AT_SYMLINK_NOFOLLOW) != 0)
            return failWith(errno);
        return succeed();
    }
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
    if (!wideToLocalPath(lpExistingFileName, from) || !wideToLocalPath(lpNewFileName, to))
        return failWith(errno);
    return moveFile(from, to, dwFlags) ? succeed() : failWith(errno);
}

BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists)
{
    QByteArray from, to;
    if (!wideToLocalPath(lpExistingFileName, from) || !wideToLocalPath(lpNewFileName, to))
        return failWith(errno);
    return copyFile(from, to, bFailIfExists) ? succeed() : failWith(errno);
}

BOOL nameTemporary(const QByteArray &temporary, const QString &to)
{
    QByteArray target;
    if (!toLocalPath(to, target))
        return failWith(errno);
    return nameTemporaryFile(temporary, target) ? succeed() : failWith(errno);
}

void SetLastError(DWORD dwErrCode)
{
    t_lastError = dwErrCode;
}

DWORD GetLastError()
{
    return t_lastError;
}
