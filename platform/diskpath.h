#pragma once
// Paths as the file system takes them: the one place a QString becomes a disk path (a NUL is
// refused there, once), a path made absolute, its folder and its name, whether something stands
// at one, and the folders made on the way to one.

#include <QByteArray>
#include <QString>

#include <functional>
#include <sys/types.h>

/// The file-system form of a path (QFile::encodeName). Fails with errno EINVAL when the path
/// holds a NUL character, which would end it early and name another, shorter path, and with
/// ENOENT when it is empty. Every path this layer builds from a QString goes through it.
bool toLocalPath(const QString &path, QByteArray &local);
/// A file-system path made absolute against the working folder (unchanged when it is absolute
/// already, or when the working folder cannot be had), as journals and trash records keep paths.
QByteArray absoluteLocalPath(const QByteArray &path);

namespace platform {

/// The folder part of a path as the kernel resolves it: "." when there is none, "/" for an
/// entry of the root.
QByteArray parentFolder(const QByteArray &path);
/// The last component of a path (all of it when it has no "/").
QByteArray fileName(const QByteArray &path);
/// Something (a file, a folder, a link, even a dangling one) stands at path.
bool entryExists(const QByteArray &path);

/// What makeFolderTree takes for a folder that is there already.
enum class Existing {
    Folder, ///< only a folder: an existing entry of another kind fails the tree (errno EEXIST)
    Entry,  ///< any entry; a file in the way then fails the next mkdir below it (ENOTDIR)
};
/// Makes the folder path with every missing parent, parents first, each with mode; created hears
/// of each folder made. True when path is there at the end (as existing says). False with errno.
bool makeFolderTree(const QByteArray &path, mode_t mode, Existing existing,
                    const std::function<void(const QByteArray &)> &created = nullptr);

} // namespace platform
