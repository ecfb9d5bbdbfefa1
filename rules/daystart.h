#pragma once
// The hour a day's folder begins at: a night that runs past midnight stays in one folder.

#include "platform/win32.h"

/// The time that names the folder of a photo taken at time (UTC) when days begin at
/// dayStartHour o'clock local time: before that hour the same wall-clock time of the day before,
/// else time itself. Only the date of the folder moves; the hour, minutes and seconds are kept, so
/// a format with a time of day still shows the photo's own. dayStartHour 0 (or outside 1 to 23)
/// leaves every time as it is.
SYSTEMTIME folderTimeForDayStart(const SYSTEMTIME &time, int dayStartHour);
