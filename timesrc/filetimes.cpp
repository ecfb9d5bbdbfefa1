// Local date-times to and from UTC system times (with the hour the clocks go back), their text
// form, and the creation time of a file.

#include "timesrc/filetimes.h"

#include <cstdio>
#include <ctime>

#include <QDate>
#include <QDateTime>
#include <QFileInfo>
#include <QString>
#include <QTime>

#include "platform/filetimecalendar.h"

namespace {

/// Offset from UTC, in seconds, of local time at the instant t (seconds since 1970 UTC).
long offsetAt(qint64 t)
{
    const time_t instant = time_t(t);
    struct tm local;
    if (!localtime_r(&instant, &local))
        return 0;
    return local.tm_gmtoff;
}

/// Seconds since 1970 UTC of the wall-clock time wall (seconds since 1970 as if it were UTC).
qint64 resolveLocal(qint64 wall)
{
    // Every instant whose local time is wall lies within a day of it, and so do the offsets in
    // force there: one before a change of offset and one after (no zone changes twice in two
    // days). Each may give an instant whose local time is wall.
    const long before = offsetAt(wall - 86400);
    const long after = offsetAt(wall + 86400);
    const qint64 early = wall - before;
    if (before == after)
        return early;
    const qint64 late = wall - after;
    const bool earlyFits = early + offsetAt(early) == wall;
    const bool lateFits = late + offsetAt(late) == wall;
    if (earlyFits && lateFits)
        return qMin(early, late); // a repeated hour: its first occurrence
    if (lateFits)
        return late;
    // Either early fits alone, or wall lies in a gap: read with the offset before the change,
    // it comes out moved forward by the gap, as mktime with tm_isdst = -1 gives it.
    return early;
}

} // namespace

QDateTime localDateTime(const QDate &date, const QTime &time)
{
    if (!date.isValid() || !time.isValid())
        return QDateTime();
    const qint64 wall = (date.toJulianDay() - QDate(1970, 1, 1).toJulianDay()) * 86400
                      + time.msecsSinceStartOfDay() / 1000;
    return QDateTime::fromMSecsSinceEpoch(resolveLocal(wall) * 1000 + time.msec(), Qt::LocalTime);
}

SYSTEMTIME toSystemTime(const QDateTime &dateTime)
{
    SYSTEMTIME st = {};
    if (!dateTime.isValid()) {
        // Qt leaves a local time in a daylight-saving gap invalid; the system moves it on.
        if (dateTime.timeSpec() == Qt::LocalTime && dateTime.date().isValid() && dateTime.time().isValid()) {
            const QDateTime resolved = localDateTime(dateTime.date(), dateTime.time());
            if (resolved.isValid())
                return toSystemTime(resolved);
        }
        // An invalid date-time gives year 0, which every caller's plausibility check refuses.
        return st;
    }
    const QDateTime utc = dateTime.toUTC();
    const QDate date = utc.date();
    const QTime time = utc.time();
    st.wYear = static_cast<WORD>(date.year());
    st.wMonth = static_cast<WORD>(date.month());
    st.wDayOfWeek = static_cast<WORD>(date.dayOfWeek()); // Monday 1 .. Sunday 7, not Windows' 0..6
    st.wDay = static_cast<WORD>(date.day());
    st.wHour = static_cast<WORD>(time.hour());
    st.wMinute = static_cast<WORD>(time.minute());
    st.wSecond = static_cast<WORD>(time.second());
    st.wMilliseconds = 0;
    return st;
}

QDateTime fromSystemTime(const SYSTEMTIME &time)
{
    const QDate date(time.wYear, time.wMonth, time.wDay);
    const QTime clock(time.wHour, time.wMinute, time.wSecond, 0);
    return QDateTime(date, clock, Qt::UTC).toLocalTime();
}

QString systemTimeText(const SYSTEMTIME &time)
{
    // Written directly: the list shows four of these per row, and the general date formatter
    // costs several times the conversion. Dates it would write differently go to it.
    const QDateTime local = fromSystemTime(time);
    const QDate date = local.date();
    const QTime clock = local.time();
    if (!date.isValid() || date.year() < 1000 || date.year() > 9999)
        return local.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    char text[20];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", date.year(), date.month(), date.day(),
                  clock.hour(), clock.minute(), clock.second());
    return QString::fromLatin1(text, 19);
}

QDateTime fileCreationTime(const QFileInfo &info)
{
    const QDateTime birth = info.birthTime();
    if (birth.isValid())
        return birth.toLocalTime();
    return info.metadataChangeTime().toLocalTime();
}

void cacheLocalTimeZone()
{
    // ":/etc/localtime" is exactly what glibc falls back to without TZ, but read only once; Qt
    // treats this value as "the system's zone" too.
    if (qEnvironmentVariableIsSet("TZ"))
        return;
    qputenv("TZ", QByteArrayLiteral(":/etc/localtime"));
    tzset();
}

int currentLocalYear()
{
    thread_local qint64 quarterKnown = -1;
    thread_local int year = 0;
    const qint64 quarter = qint64(std::time(nullptr)) / 900;
    if (quarter != quarterKnown) {
        year = QDate::currentDate().year();
        quarterKnown = quarter;
    }
    return year;
}

bool plausiblePhotoYear(int year)
{
    return year >= 1990 && year <= currentLocalYear() + 1;
}

SYSTEMTIME utcSystemTime(qint64 seconds)
{
    constexpr qint64 kEpochFrom1601 = 11644473600;
    SYSTEMTIME st = {};
    if (seconds < -kEpochFrom1601)
        return toSystemTime(QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC));
    const FILETIME ft = fileTimeFromTicks(uint64_t(seconds + kEpochFrom1601) * 10000000u);
    if (FileTimeToSystemTime(&ft, &st) && st.wDayOfWeek == 0)
        st.wDayOfWeek = 7;
    return st;
}
