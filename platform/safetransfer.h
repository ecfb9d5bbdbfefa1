#pragma once
// Safe transfers of files: renames and links that never replace, copies made complete under a
// temporary name before they take their own, their contents and user.* extended attributes,
// symbolic links moved as links, and the flushes that make all of it durable.

#include "platform/diskpath.h"
#include "platform/win32types.h"

#include <QByteArray>
#include <QString>

#include <cerrno>
#include <sys/stat.h>

/// A copy in two steps, so that a pass can make the data of many copies durable with one flush
/// before any of them gets its name: copies the regular file from to a new temporary file beside
/// to (the temporary name of leftovers.h), with what CopyFileW (or, moving, MoveFileExW) keeps, not
/// flushed, and gives its path. 0, or an errno value with nothing left behind.
int copyToTemporary(const QString &from, const QString &to, bool moving, QByteArray &temporary);
/// Flushes the whole file system that holds this folder (syncfs): the end of a pass calls it
/// once per destination file system instead of flushing every copy. 0, or -1 with errno.
int syncFileSystemOf(const QString &path);
/// Puts a file's content and its name in its folder on disk (for a symbolic link, the link's
/// entry), for a replacement that must be durable before the file it replaces goes. 0, or -1
/// with errno.
int flushFile(const QString &path);

namespace platform {

/// Keeps errno intact across clean-up calls made on the way out of a failure.
struct ErrnoGuard {
    int saved = errno;
    ~ErrnoGuard() { errno = saved; }
};

/// ENOTSUP, EOPNOTSUPP or ENOSYS: the file system or the kernel does not offer the call.
bool isUnsupported(int error);
/// Renames (within or between the folders fromDir and toDir, or AT_FDCWD) without ever
/// replacing an existing target. Where the file system cannot promise that for a rename, a hard
/// link (which never replaces) followed by removing the old name does. Where it has no hard links
/// either, errno is why the rename was refused, or noLinksError when that is given. False with
/// errno.
bool moveNoReplaceAt(int fromDir, const char *from, int toDir, const char *to, int noLinksError = 0);
bool moveNoReplace(const char *from, const char *to);
bool linkNoReplace(const char *from, const char *to, bool &fromStillThere);
bool writeAll(int fd, const char *data, size_t size);
bool syncFolder(const QByteArray &folder);

enum class Placement { NoReplace, Replace, Temporary };

bool copyIntoPlace(const QByteArray &from, const QByteArray &to, Placement placement,
                   bool moving, struct stat &copyStat, QByteArray *kept = nullptr);
void takeBack(const QByteArray &to, const struct stat &placed);
bool removeMovedSource(const QByteArray &from, const QByteArray &to, const struct stat &placed);
bool moveLink(const QByteArray &from, const QByteArray &to, const struct stat &linkStat,
              DWORD flags);

/// A symbolic link moved to another file system, made anew beside its destination to under a
/// temporary name (as a copy waits for its name), naming what it named: a relative target is
/// joined to the absolute path of the old link's folder. It keeps the old link's owner (where
/// allowed) and times. 0, or an errno value with nothing left behind.
int linkToTemporary(const QByteArray &from, const QByteArray &to, QByteArray &temporary);

/// What MoveFileExW does, on file-system paths; false with errno on failure.
bool moveFile(const QByteArray &from, const QByteArray &to, DWORD flags);
/// What CopyFileW does, on file-system paths; false with errno on failure.
bool copyFile(const QByteArray &from, const QByteArray &to, bool failIfExists);
/// What nameTemporary does, on file-system paths; false with errno on failure, the temporary
/// copy then left as it was.
bool nameTemporaryFile(const QByteArray &temporary, const QByteArray &to);

} // namespace platform
