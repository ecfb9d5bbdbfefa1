#include "timesrc/filetimes.h"

#include <cstdio>
#include <ctime>

#include <QDate>
#include <QDateTime>
#include <QFileInfo>
#include <QString>
#include <QTime>

SYSTEMTIME toSystemTime(const QDateTime &dateTime)
{
    SYSTEMTIME st = {};
    // An invalid date-time gives year 0, which every caller's plausibility check refuses.
    if (!dateTime.isValid())
        return st;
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
