#pragma once
// Whether two files hold the same bytes: for a clash that skips what the library already has,
// and for an undo settling a move back that was cut short after its copy.

#include <QByteArray>

#include <sys/types.h>

namespace platform {

/// Reads exactly size bytes from fd unless the file ends or fails first (a read interrupted by a
/// signal goes on); the count read, or -1.
ssize_t readFull(int fd, char *buffer, size_t size);

/// The files at a (a link followed) and b (with followB a link followed; without, the entry
/// itself, so that a link there is never the same) are regular files of the same size with the
/// same bytes. Sizes are compared first, so files of different sizes cost two status reads and
/// no read; the contents are read side by side in large sequential blocks and the first
/// difference ends it. Anything unreadable, a folder, or a file that changes size during the
/// compare: false.
bool sameBytes(const QByteArray &a, const QByteArray &b, bool followB);

} // namespace platform
