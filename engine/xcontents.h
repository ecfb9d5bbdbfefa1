#pragma once
// Whether two files hold the same bytes: asked when a destination name is taken and the clash
// option skips what the library already has.

#include <QString>

/// The files at a (a link followed) and b (the entry itself: a link there is never the same) are
/// regular files of the same size with the same bytes.
/// Sizes are compared first, so files of different sizes cost two status reads and no read; the
/// contents are read side by side in large sequential blocks and the first difference ends it.
/// Anything unreadable, a folder, or a file that changes size during the compare: false.
bool sameContents(const QString &a, const QString &b);
