#pragma once
// The calendar arithmetic of file times: 100-nanosecond ticks since 1601 (FILETIME) against the
// proleptic Gregorian civil date and against the Unix epoch, exact over the whole Win32 range.

#include "platform/win32types.h"

#include <ctime>

uint64_t fileTimeTicks(const FILETIME &ft);
FILETIME fileTimeFromTicks(uint64_t ticks);

namespace platform {

constexpr uint64_t kTicksPerSecond = 10000000ull;
constexpr uint64_t kTicksPerMillisecond = 10000ull;
constexpr uint64_t kTicksPerDay = 86400ull * kTicksPerSecond;
/// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochSeconds = 11644473600ll;

bool isLeapYear(int64_t year);
int daysInMonth(int64_t year, int month);
int64_t daysFrom1601(int64_t year, int month, int day);
void civilFrom1601(int64_t days, int64_t &year, int &month, int &day);
timespec timespecFromTicks(uint64_t ticks);

/// The current UTC time in ticks.
uint64_t currentTicks();
/// The ticks of a civil UTC time; false for what Windows refuses (a year outside 1601..30827, a
/// bad month, a day beyond the month, hour >= 24, minute or second >= 60, milliseconds >= 1000).
/// The day of week is ignored.
bool ticksFromSystemTime(const SYSTEMTIME &st, uint64_t &ticks);
/// The civil UTC time of ticks, with the Windows day of week (Sunday 0); false for ticks of
/// 0x8000000000000000 and above, which Windows refuses.
bool systemTimeFromTicks(uint64_t ticks, SYSTEMTIME &st);

} // namespace platform
