#pragma once
// Path text: the joins of destination root, relative folder and name, and the folder of a path.

#include "platform/win32.h"

class QDateTime;
class QString;

/// a and b joined with one backslash, separators trimmed at the seam.
QString joinPath(QString a, QString b);
/// a, b and c joined with backslashes, separators trimmed at the seams.
QString joinPath(QString a, QString b, QString c);
/// The destination folder of root and folder as the user should read it: where the execute step
/// puts the file. Every separator of the join is "/" on disk on Linux, so it is shown that way;
/// Windows keeps the join. Empty when neither piece is set (no destination was worked out).
QString shownFolder(const QString &root, const QString &folder);
/// Text before the last "/" or "\"; a null string when there is none or it is the first character.
QString parentPath(const QString &path);
/// Remove the characters of chars from the start / end / both ends (start first) of s; return count.
int trimLeading(QString &s, const QString &chars);
int trimTrailing(QString &s, const QString &chars);
int trimBoth(QString &s, const QString &chars);
/// Relative destination folder: the UTC time in local time, formatted with format (day and month
/// names from the system locale).
QString relativeFolder(const SYSTEMTIME &time, const QString &format);
/// A local time written with a date format (the letters of QDateTime's formats; day and month
/// names from the system locale), as the folder formats and the file-name rule write it.
QString formatLocalTime(const QDateTime &local, const QString &format);
