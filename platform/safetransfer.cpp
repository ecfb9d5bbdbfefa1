// Safe transfers of files declared in safetransfer.h. Errors are kept in errno; nothing throws.

#include "platform/safetransfer.h"
#include "platform/crashpoint.h"
#include "platform/leftovers.h"

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>
#include <QString>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace platform {

bool isUnsupported(int error)
{
    return error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS;
}

int renameNoReplace(int fromDir, const char *from, int toDir, const char *to)
{
    return static_cast<int>(syscall(SYS_renameat2, fromDir, from, toDir, to, 1u /* RENAME_NOREPLACE */));
}

bool moveNoReplaceAt(int fromDir, const char *from, int toDir, const char *to, int noLinksError)
{
    if (renameNoReplace(fromDir, from, toDir, to) == 0)
        return true;
    if (errno != EINVAL && !isUnsupported(errno))
        return false;
    const int renameError = errno;
    if (linkat(fromDir, from, toDir, to, 0) != 0) {
        // No hard links either (or a folder): report why the rename was refused.
        if (errno == EPERM || isUnsupported(errno) || (noLinksError != 0 && errno == EINVAL))
            errno = noLinksError != 0 ? noLinksError : renameError;
        return false;
    }
    if (unlinkat(fromDir, from, 0) != 0) {
        ErrnoGuard guard;
        unlinkat(toDir, to, 0);
        return false;
    }
    return true;
}

bool moveNoReplace(const char *from, const char *to)
{
    return moveNoReplaceAt(AT_FDCWD, from, AT_FDCWD, to);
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
    if (renameNoReplace(AT_FDCWD, from, AT_FDCWD, to) != 0)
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
                   bool moving, struct stat &copyStat, QByteArray *kept)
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
    // A kill here leaves the whole copy under its temporary name (a test cuts it here).
    if (ok)
        journalCrashPoint();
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

/// A symbolic link to target under a fresh temporary name beside `to` (the temporary name of
/// leftovers.h, its last six characters chosen here as mkostemp would); false with errno.
bool symlinkTemporary(const QByteArray &target, const QByteArray &to, QByteArray &temp)
{
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = temporaryTemplate(to);
        for (qsizetype i = temp.size() - 6; i < temp.size(); ++i)
            temp[i] = kLetters[QRandomGenerator::global()->bounded(int(sizeof kLetters - 1))];
        if (symlink(target.constData(), temp.constData()) == 0)
            return true;
        if (errno != EEXIST)
            return false;
    }
    errno = EEXIST;
    return false;
}

/// Creates a symbolic link at `to`: never replacing anything there, or, to replace, under a
/// temporary name that is then renamed over `to`.
bool placeLink(const QByteArray &target, const QByteArray &to, Placement placement)
{
    if (placement == Placement::NoReplace)
        return symlink(target.constData(), to.constData()) == 0;
    QByteArray temp;
    if (!symlinkTemporary(target, to, temp))
        return false;
    if (rename(temp.constData(), to.constData()) == 0)
        return true;
    ErrnoGuard guard;
    unlink(temp.constData());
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

int linkToTemporary(const QByteArray &from, const QByteArray &to, QByteArray &temporary)
{
    struct stat ls;
    if (lstat(from.constData(), &ls) != 0)
        return errno;
    if (!S_ISLNK(ls.st_mode))
        return EINVAL;
    QByteArray target(PATH_MAX + 1, Qt::Uninitialized);
    const ssize_t n = readlink(from.constData(), target.data(), size_t(target.size()));
    if (n < 0)
        return errno;
    if (n >= target.size())
        return ENAMETOOLONG;
    target.truncate(n);
    if (!target.startsWith('/')) {
        const qsizetype slash = from.lastIndexOf('/');
        char *real = realpath(slash <= 0 ? "/" : from.left(slash).constData(), nullptr);
        if (!real)
            return errno;
        const QByteArray folder(real);
        free(real);
        target = (folder == "/" ? folder : folder + '/') + target;
    }
    QByteArray name;
    if (!symlinkTemporary(target, to, name))
        return errno;
    if (lchown(name.constData(), ls.st_uid, ls.st_gid) != 0) { }
    const timespec times[2] = {ls.st_atim, ls.st_mtim};
    if (utimensat(AT_FDCWD, name.constData(), times, AT_SYMLINK_NOFOLLOW) != 0) { }
    temporary = name;
    return 0;
}

bool moveFile(const QByteArray &from, const QByteArray &to, DWORD flags)
{
    // A link moved by a plain rename would keep a relative target that means another file in
    // its new folder.
    struct stat sourceStat;
    if (lstat(from.constData(), &sourceStat) == 0 && S_ISLNK(sourceStat.st_mode))
        return moveLink(from, to, sourceStat, flags);

    const bool replace = flags & MOVEFILE_REPLACE_EXISTING;
    if (replace ? rename(from.constData(), to.constData()) == 0
                : moveNoReplace(from.constData(), to.constData()))
        return true;
    if (errno != EXDEV || !(flags & MOVEFILE_COPY_ALLOWED))
        return false;

    // Another file system: a complete, flushed copy goes into place first, and only then does
    // the source go. A crash in between leaves both files, never neither.
    struct stat copyStat;
    if (!copyIntoPlace(from, to, replace ? Placement::Replace : Placement::NoReplace, true,
                       copyStat))
        return false;
    if (!syncFolder(parentFolder(to))) {
        takeBack(to, copyStat);
        return false;
    }
    return removeMovedSource(from, to, copyStat);
}

bool copyFile(const QByteArray &from, const QByteArray &to, bool failIfExists)
{
    // Like Windows, the copy is accessed now; its last-write time is the source's.
    struct stat copyStat;
    return copyIntoPlace(from, to, failIfExists ? Placement::NoReplace : Placement::Replace, false,
                         copyStat);
}

bool nameTemporaryFile(const QByteArray &temporary, const QByteArray &to)
{
    bool stillThere = true;
    if (!linkNoReplace(temporary.constData(), to.constData(), stillThere))
        return false;
    if (stillThere)
        unlink(temporary.constData());
    return true;
}

} // namespace platform

using namespace platform;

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

int copyToTemporary(const QString &from, const QString &to, bool moving, QByteArray &temporary)
{
    QByteArray source, target;
    if (!toLocalPath(from, source) || !toLocalPath(to, target))
        return errno;
    struct stat copyStat;
    temporary.clear();
    return copyIntoPlace(source, target, Placement::Temporary, moving, copyStat, &temporary) ? 0 : errno;
}
