// Linux implementation of the Win32 file and time calls in win32.h.
//
// Errors are kept as errno values (GetLastError hands them back); no call throws.

#include "platform/win32.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QRandomGenerator>
#include <QSet>
#include <QString>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <signal.h>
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

/// A null wide path is what widePath gives for a path holding a NUL: refused like the NUL.
bool wideToLocalPath(LPCWSTR wide, QByteArray &path)
{
    if (!wide) {
        errno = EINVAL;
        return false;
    }
    return toLocalPath(QString::fromUtf16(wide), path);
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

/// Whether a file system's refusal of an extended attribute means it takes none of that kind (or
/// not from us), rather than that something went wrong.
bool attributeRefused(int error)
{
    return error == EPERM || isUnsupported(error);
}

/// Copies the user.* extended attributes of `in` (tags that file managers keep with a file) to
/// `out`. A source without any, or a target whose file system takes none, is no failure; an
/// attribute too large for the target's file system is left behind.
bool copyUserAttributes(int in, int out)
{
    std::vector<char> names;
    for (;;) {
        const ssize_t size = flistxattr(in, nullptr, 0);
        if (size < 0)
            return attributeRefused(errno) || errno == EACCES;
        if (size == 0)
            return true;
        names.resize(static_cast<size_t>(size));
        const ssize_t n = flistxattr(in, names.data(), names.size());
        if (n >= 0) {
            names.resize(static_cast<size_t>(n));
            break;
        }
        if (errno != ERANGE) // ERANGE: the list grew meanwhile; ask again
            return false;
    }

    std::vector<char> value;
    for (size_t at = 0; at < names.size(); at += strlen(names.data() + at) + 1) {
        const char *name = names.data() + at;
        if (strncmp(name, "user.", 5) != 0)
            continue;
        ssize_t n;
        for (;;) {
            n = fgetxattr(in, name, nullptr, 0);
            if (n < 0)
                break;
            value.resize(static_cast<size_t>(n) + 1);
            n = fgetxattr(in, name, value.data(), value.size());
            if (n >= 0 || errno != ERANGE)
                break;
        }
        if (n < 0) {
            if (errno == ENODATA) // removed meanwhile
                continue;
            return false;
        }
        if (fsetxattr(out, name, value.data(), static_cast<size_t>(n), 0) != 0) {
            if (attributeRefused(errno))
                return true; // the target takes none: asking for the others is pointless
            if (errno != E2BIG && errno != ERANGE)
                return false;
        }
    }
    return true;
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

enum class Placement { NoReplace, Replace, Temporary };

/// The name of a temporary file beside `to`, as a mkostemp template: a pass that was killed
/// leaves it behind, and its process mark lets a later pass see that nobody is writing it.
QByteArray temporaryTemplate(const QByteArray &to)
{
    return parentFolder(to) + "/.kadrelo-tmp-" + processMark() + "-XXXXXX";
}

/// Copies a regular file to a new hidden temporary file beside `to`, with the source's
/// permission bits (but set-user-ID and set-group-ID, which a copy must not hand on, as cp does
/// not), its user.* extended attributes and its last-write time, and then puts it under the
/// name `to`. A file being moved is flushed to disk first, since its source goes next; it also
/// keeps its last-access time and, where allowed, its owner. A plain copy is not flushed (its
/// source stays, and Windows does not flush either): a flush per photo made copying thirty times
/// slower, and the end of a pass flushes each destination file system once instead. On failure
/// nothing is left under `to` or the temporary name.
/// `copyStat` receives the status of the copy, so that a caller can recognise it later.
bool copyIntoPlace(const QByteArray &from, const QByteArray &to, Placement placement,
                   bool moving, struct stat &copyStat, QByteArray *kept = nullptr)
{
    struct stat sourceStat;
    // The source was a file when it was listed, but a FIFO or a device may stand there now, and
    // a plain open would wait for a FIFO's writer for ever: open without waiting, and only go on
    // with a regular file.
    const int in = open(from.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
    const int flags = fcntl(in, F_GETFL);
    if (flags < 0 || fcntl(in, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ErrnoGuard guard;
        close(in);
        return false;
    }
    // A cheap early answer; the link below is what really guards against replacing.
    struct stat targetStat;
    if (placement == Placement::NoReplace && lstat(to.constData(), &targetStat) == 0) {
        close(in);
        errno = EEXIST;
        return false;
    }

    QByteArray temp = temporaryTemplate(to);
    const int out = mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) {
        ErrnoGuard guard;
        close(in);
        return false;
    }

    timespec times[2];
    times[0] = moving ? sourceStat.st_atim : timespec{0, UTIME_NOW};
    times[1] = sourceStat.st_mtim;
    bool ok = copyContents(in, out) && copyUserAttributes(in, out);
    if (ok) {
        // Changing the owner only works for root; otherwise the moved file is the mover's.
        if (moving && fchown(out, sourceStat.st_uid, sourceStat.st_gid) != 0) { }
        const mode_t mode = sourceStat.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID);
        ok = fchmod(out, mode) == 0 && futimens(out, times) == 0
                && (!moving || placement == Placement::Temporary || fsync(out) == 0)
                && fstat(out, &copyStat) == 0;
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
    if (ok && placement == Placement::Temporary) {
        *kept = temp;
        return true;
    }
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

/// Removes what was put in place at `to`, but only if the name still holds it.
void takeBack(const QByteArray &to, const struct stat &placed)
{
    ErrnoGuard guard;
    struct stat targetStat;
    if (lstat(to.constData(), &targetStat) == 0 && targetStat.st_dev == placed.st_dev
        && targetStat.st_ino == placed.st_ino)
        unlink(to.constData());
}

/// The last step of a move across file systems, once the new file is in place and flushed:
/// removing the source. A source that its file system or folder will not let go (a read-only
/// card, a locked folder) stays where it is, and the move still counts as made, as on Windows; so
/// does a source that vanished meanwhile, whose only copy may now be ours. On any other failure
/// the new file is taken back out, and the move fails with the source untouched.
bool removeMovedSource(const QByteArray &from, const QByteArray &to, const struct stat &placed)
{
    if (unlink(from.constData()) == 0)
        return true;
    const int error = errno;
    if (error == EROFS || error == EACCES || error == EPERM || error == ENOENT)
        return true;
    takeBack(to, placed);
    errno = error;
    return false;
}

bool readLinkTarget(const QByteArray &path, QByteArray &target)
{
    QByteArray buffer(PATH_MAX, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = readlink(path.constData(), buffer.data(), size_t(buffer.size()));
        if (n < 0)
            return false;
        if (n < buffer.size()) {
            target = buffer.left(n);
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

/// Creates a symbolic link at `to`: never replacing anything there, or, to replace, under a
/// temporary name that is then renamed over `to`.
bool placeLink(const QByteArray &target, const QByteArray &to, Placement placement)
{
    if (placement == Placement::NoReplace)
        return symlink(target.constData(), to.constData()) == 0;
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        QByteArray temp = temporaryTemplate(to);
        for (qsizetype i = temp.size() - 6; i < temp.size(); ++i)
            temp[i] = kLetters[QRandomGenerator::global()->bounded(int(sizeof kLetters - 1))];
        if (symlink(target.constData(), temp.constData()) != 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        if (rename(temp.constData(), to.constData()) == 0)
            return true;
        ErrnoGuard guard;
        unlink(temp.constData());
        return false;
    }
    errno = EEXIST;
    return false;
}

/// Moves a symbolic link as a link, so that it names the same file afterwards. A relative target
/// is read from the link's folder: when the link changes folders, the new link holds the target
/// joined to the old folder's absolute path instead. Across file systems (where allowed) the
/// link is made anew, never a copy of its target's content.
bool moveLink(const QByteArray &from, const QByteArray &to, const struct stat &linkStat,
              DWORD flags)
{
    const Placement placement =
            (flags & MOVEFILE_REPLACE_EXISTING) ? Placement::Replace : Placement::NoReplace;
    QByteArray target;
    struct stat fromFolder, toFolder;
    const QByteArray sourceFolder = parentFolder(from);
    if (!readLinkTarget(from, target) || stat(sourceFolder.constData(), &fromFolder) != 0
        || stat(parentFolder(to).constData(), &toFolder) != 0)
        return false;
    const bool relative = !target.startsWith('/');
    if (!relative
        || (fromFolder.st_dev == toFolder.st_dev && fromFolder.st_ino == toFolder.st_ino)) {
        // The link's text means the same at the new place: a rename will do where it can.
        if (placement == Placement::Replace ? rename(from.constData(), to.constData()) == 0
                                            : moveNoReplace(from.constData(), to.constData()))
            return true;
        if (errno != EXDEV)
            return false;
    } else {
        char *real = realpath(sourceFolder.constData(), nullptr);
        if (!real)
            return false;
        const QByteArray folder(real);
        free(real);
        target = (folder == "/" ? folder : folder + '/') + target;
    }
    const bool across = linkStat.st_dev != toFolder.st_dev;
    if (across && !(flags & MOVEFILE_COPY_ALLOWED)) {
        errno = EXDEV;
        return false;
    }

    struct stat placed;
    if (!placeLink(target, to, placement) || lstat(to.constData(), &placed) != 0)
        return false;
    // The new link is the old one moved: its owner (where allowed) and times stay.
    if (lchown(to.constData(), linkStat.st_uid, linkStat.st_gid) != 0) { }
    const timespec times[2] = {linkStat.st_atim, linkStat.st_mtim};
    if (utimensat(AT_FDCWD, to.constData(), times, AT_SYMLINK_NOFOLLOW) != 0) { }

    if (across) {
        if (!syncFolder(parentFolder(to))) {
            takeBack(to, placed);
            return false;
        }
        return removeMovedSource(from, to, placed);
    }
    if (unlink(from.constData()) != 0) {
        takeBack(to, placed);
        return false;
    }
    return true;
}

/// Reads a process's start time (clock ticks after boot, the 22nd field) from its stat file.
/// The command name, second field, is in parentheses and may hold spaces and ')' itself: the
/// fields are counted after the last ')'.
bool readStartTime(const QByteArray &statPath, uint64_t &start)
{
    const int fd = open(statPath.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    QByteArray text;
    char buffer[512];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, n);
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(fd);
    const qsizetype paren = text.lastIndexOf(')');
    const QList<QByteArray> fields = text.mid(paren + 2).split(' ');
    bool ok = false;
    if (paren >= 0 && fields.size() > 19)
        start = fields.at(19).toULongLong(&ok); // the third field is the first after the name
    return ok;
}

bool allDigits(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

/// "<pid>.<start time>"; a start time of 0 stands for one that could not be read.
bool parseMark(const QByteArray &mark, pid_t &pid, uint64_t &start)
{
    const qsizetype dot = mark.indexOf('.');
    const QByteArray pidText = mark.left(dot);
    const QByteArray startText = mark.mid(dot + 1);
    if (dot < 0 || !allDigits(pidText) || !allDigits(startText))
        return false;
    bool pidOk = false, startOk = false;
    const int number = pidText.toInt(&pidOk);
    start = startText.toULongLong(&startOk);
    pid = number;
    return pidOk && startOk && number > 0;
}

} // namespace

LPCWSTR widePath(const QString &path)
{
    return path.contains(QChar(u'\0')) ? nullptr : reinterpret_cast<LPCWSTR>(path.utf16());
}

bool toLocalPath(const QString &path, QByteArray &local)
{
    if (path.contains(QChar(u'\0'))) {
        errno = EINVAL;
        return false;
    }
    local = QFile::encodeName(path);
    if (local.isEmpty()) {
        errno = ENOENT;
        return false;
    }
    return true;
}

QByteArray processMark()
{
    static std::mutex mutex;
    static pid_t markedPid = 0;
    static QByteArray mark;
    const std::lock_guard<std::mutex> lock(mutex);
    const pid_t pid = getpid();
    // Computed once per process; a forked child is another process and gets a mark of its own.
    if (pid != markedPid) {
        uint64_t start = 0;
        if (!readStartTime(QByteArrayLiteral("/proc/self/stat"), start))
            start = 0;
        mark = QByteArray::number(pid) + '.' + QByteArray::number(start);
        markedPid = pid;
    }
    return mark;
}

bool processMarkAlive(const QByteArray &mark)
{
    ErrnoGuard guard;
    pid_t pid;
    uint64_t start;
    if (!parseMark(mark, pid, start))
        return true;
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return false;
    // The pid is in use (EPERM too means it is): by the same process only if it started at the
    // same moment. Where its status cannot be read (no /proc, hidden pids) it may be ours.
    uint64_t actual = 0;
    if (start == 0 || !readStartTime("/proc/" + QByteArray::number(pid) + "/stat", actual))
        return true;
    return actual == start;
}

bool isTemporaryName(const QByteArray &name, QByteArray *mark)
{
    static const QByteArray prefix = QByteArrayLiteral(".kadrelo-tmp-");
    // The prefix, the mark, "-" and the six letters or digits that mkostemp chose.
    if (!name.startsWith(prefix) || name.size() < prefix.size() + 3 + 7)
        return false;
    const qsizetype dash = name.size() - 7;
    if (name.at(dash) != '-')
        return false;
    for (qsizetype i = dash + 1; i < name.size(); ++i) {
        const char c = name.at(i);
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    }
    const QByteArray found = name.mid(prefix.size(), dash - prefix.size());
    pid_t pid;
    uint64_t start;
    if (!parseMark(found, pid, start))
        return false;
    if (mark)
        *mark = found;
    return true;
}

int syncFileSystemOf(const QString &path)
{
    QByteArray local;
    if (!toLocalPath(path, local))
        return -1;
    const int fd = open(local.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int result = syncfs(fd);
    ErrnoGuard guard;
    close(fd);
    return result == 0 ? 0 : -1;
}

int flushFile(const QString &path)
{
    QByteArray local;
    struct stat st;
    if (!toLocalPath(path, local) || lstat(local.constData(), &st) != 0)
        return -1;
    // A link's content is its entry; a file's is flushed first, without following a link put
    // there meanwhile or waiting on a FIFO.
    if (!S_ISLNK(st.st_mode)) {
        const int fd =
                open(local.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0)
            return -1;
        const bool ok = fsync(fd) == 0 || isUnsupported(errno);
        ErrnoGuard guard;
        close(fd);
        if (!ok)
            return -1;
    }
    return syncFolder(parentFolder(local)) ? 0 : -1;
}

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
    // A link moved by a plain rename would keep a relative target that means another file in
    // its new folder.
    struct stat sourceStat;
    if (lstat(from.constData(), &sourceStat) == 0 && S_ISLNK(sourceStat.st_mode))
        return moveLink(from, to, sourceStat, dwFlags) ? succeed() : failWith(errno);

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
    if (!syncFolder(parentFolder(to))) {
        takeBack(to, copyStat);
        return failWith(errno);
    }
    if (!removeMovedSource(from, to, copyStat))
        return failWith(errno);
    return succeed();
}

BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists)
{
    QByteArray from, to;
    if (!wideToLocalPath(lpExistingFileName, from) || !wideToLocalPath(lpNewFileName, to))
        return failWith(errno);
    // Like Windows, the copy is accessed now; its last-write time is the source's.
    struct stat copyStat;
    if (!copyIntoPlace(from, to, bFailIfExists ? Placement::NoReplace : Placement::Replace, false,
                       copyStat))
        return failWith(errno);
    return succeed();
}

int copyToTemporary(const QString &from, const QString &to, bool moving, QByteArray &temporary)
{
    QByteArray source, target;
    if (!toLocalPath(from, source) || !toLocalPath(to, target))
        return errno;
    struct stat copyStat;
    temporary.clear();
    return copyIntoPlace(source, target, Placement::Temporary, moving, copyStat, &temporary) ? 0 : errno;
}

BOOL nameTemporary(const QByteArray &temporary, const QString &to)
{
    QByteArray target;
    if (!toLocalPath(to, target))
        return failWith(errno);
    bool stillThere = true;
    if (!linkNoReplace(temporary.constData(), target.constData(), stillThere))
        return failWith(errno);
    if (stillThere)
        unlink(temporary.constData());
    return succeed();
}

void SetLastError(DWORD dwErrCode)
{
    t_lastError = dwErrCode;
}

DWORD GetLastError()
{
    return t_lastError;
}
