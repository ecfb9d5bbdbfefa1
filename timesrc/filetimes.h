#pragma once
// Conversions between local date-times, UTC system times and their text form.

#include <QtGlobal>

#include "platform/win32.h"

class QDate;
class QDateTime;
class QFileInfo;
class QString;
class QTime;

/// UTC system time of dateTime, milliseconds dropped, day of week Monday 1 to Sunday 7. A local
/// date-time that does not exist (in a daylight-saving gap) is taken as localDateTime takes it.
SYSTEMTIME toSystemTime(const QDateTime &dateTime);
/// The local date-time of a wall-clock date and time, resolved as the system's own
/// local-to-UTC conversion does: a time in a daylight-saving gap is moved forward by the gap
/// (02:30 in a gap from 02:00 to 03:00 is 03:30 of the new offset), and a time in a repeated
/// hour is its first occurrence. Invalid when date or time is.
QDateTime localDateTime(const QDate &date, const QTime &time);
/// What toSystemTime gives for this instant in seconds since 1970 UTC (Monday 1 to Sunday 7), by
/// arithmetic rather than through a QDateTime.
SYSTEMTIME utcSystemTime(qint64 seconds);
/// Local date-time of a UTC system time, milliseconds 0; day of week and milliseconds are not read.
QDateTime fromSystemTime(const SYSTEMTIME &time);
/// fromSystemTime(time) as "yyyy-MM-dd hh:mm:ss".
QString systemTimeText(const SYSTEMTIME &time);
/// A file's creation time: its birth time where the file system records one, else its
/// status-change time (what Qt 4 and 5 reported on Unix).
QDateTime fileCreationTime(const QFileInfo &info);
/// Makes the C library read the system time zone once for the whole process. With TZ unset,
/// glibc looks at /etc/localtime again on every local-time conversion, a file-system call per
/// conversion and several per photo. Call at start, before any thread; a set TZ is left alone.
void cacheLocalTimeZone();
/// A year a photo of today's files can have: digital photos begin around 1990, and a clock a
/// little ahead still gives next year at most.
bool plausiblePhotoYear(int year);
/// This year in local time, read again only when it may have changed (every zone's midnight
/// falls on a quarter of an hour of UTC), per thread: asked for every photo of a whole export.
int currentLocalYear();
