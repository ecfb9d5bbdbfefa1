#pragma once
// The freedesktop trash: a replaced file goes to its volume's trash with a record that names
// where it came from, so that a file manager can restore it.

#include <QString>

/// Moves a file that a tidy set aside to be replaced (spare) into the freedesktop trash of its
/// volume, with the trash's record naming it as it was before it was set aside (original), so
/// that a file manager restores it under its own name. Returns its path in the trash, or empty
/// when the volume has no trash (the file is then left where it is).
QString moveToTrashAs(const QString &spare, const QString &original);
