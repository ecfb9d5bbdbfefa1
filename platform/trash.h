#pragma once
// The freedesktop trash: a replaced file goes to its volume's trash with a record that names
// where it came from, so that a file manager can restore it.

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

/// Moves a file that a tidy set aside to be replaced (spare) into the freedesktop trash of its
/// volume, with the trash's record naming it as it was before it was set aside (original), so
/// that a file manager restores it under its own name. Returns its path in the trash, or empty
/// when the volume has no trash (the file is then left where it is).
///
/// The record is written whole under a temporary name of this process in the trash's "info"
/// folder and flushed, then given its name (never replacing one), and only then does the file
/// move into "files": a kill at any point leaves either the file where it was, with at most a
/// whole record naming original (and no file of its own), or the file in the trash with its
/// record; never a record half written.
QString moveToTrashAs(const QString &spare, const QString &original);

/// The trashes a file set aside at path may have gone to: the home trash, and the
/// $topdir/.Trash-$uid and $topdir/.Trash/$uid that exist in every folder above it on its file
/// system. Each as the trash folder itself (holding "files" and "info"). The file system is that
/// of path's folder; with nearestFolder, of the nearest folder above it that exists (the folder
/// may be gone since), else only the home trash is given when the folder is gone.
QList<QByteArray> trashesFor(const QByteArray &path, bool nearestFolder = false);
/// The home trash, $XDG_DATA_HOME/Trash (a disk path).
QByteArray homeTrash();
/// The record of a trashed file: files/NAME has info/NAME.trashinfo beside its folder.
QByteArray trashInfoOf(const QByteArray &trashed);

/// Removes from trash (a trash folder) the records a tidy left there half done: temporary
/// records of dead processes, a record whose file is not in the trash and that names one of
/// names (absolute disk paths where files were replaced), and the records the earlier way of
/// writing them left (under the hidden set-aside names, or ".trashinfo.kadrelo-new") without
/// their file. Returns why one of them could not be removed (the first), or an empty text.
QString clearHalfWrittenRecords(const QByteArray &trash, const QSet<QByteArray> &names);
