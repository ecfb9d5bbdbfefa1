// The hour a day's folder begins at.

#include "rules/daystart.h"

#include <QDateTime>

#include "timesrc/filetimes.h"

SYSTEMTIME folderTimeForDayStart(const SYSTEMTIME &time, int dayStartHour)
{
    if (dayStartHour <= 0 || dayStartHour > 23)
        return time;
    const QDateTime local = fromSystemTime(time);
    if (!local.isValid() || local.time().hour() >= dayStartHour)
        return time;
    // The wall clock of the day before, resolved as any local time is (a clock change that
    // night moves it as the system would), and back to UTC for the folder's formatting.
    const QDateTime before = localDateTime(local.date().addDays(-1), local.time());
    return before.isValid() ? toSystemTime(before) : time;
}
