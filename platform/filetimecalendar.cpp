// The calendar arithmetic of file times declared in filetimecalendar.h.

#include "platform/filetimecalendar.h"

#include <ctime>

namespace platform {

// Centuries are leap years only when 400 divides them: 2000 is one, 1900 is not.
bool isLeapYear(int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// month must already be 1 to 12: it indexes the table unchecked, and the table's 28 for February
// is overridden in leap years.
int daysInMonth(int64_t year, int month)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// Civil calendar <-> day count, proleptic Gregorian, counted from 1601-01-01 (a Monday).
// The 400-year cycle makes the arithmetic exact without tables.
int64_t daysFrom1601(int64_t year, int month, int day)
{
    // January and February count as the end of the previous year, so a leap day falls last and
    // shifts no other month. The shifted year must not be negative, because the division below
    // truncates toward zero.
    year -= month <= 2;
    const int64_t era = year / 400;
    const int64_t yoe = year - era * 400;
    const int64_t mp = (month + 9) % 12;
    // Days before the month, counted from March: April has mp 1 and gives (153 + 2) / 5 = 31. For
    // 1601-01-01, mp is 10 and doy 306, so 4 * 146097 + 306 - 584694 = 0.
    const int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 584694 days lie between 0000-03-01 and 1601-01-01.
    return era * 146097 + doe - 584694;
}

void civilFrom1601(int64_t days, int64_t &year, int &month, int &day)
{
    days += 584694;
    const int64_t era = days / 146097;
    const int64_t doe = days - era * 146097;
    // The terms take out the leap days so that 365 divides evenly. The last one matters on the
    // cycle's final day: doe 146096 gives 145999 / 365 = 399, where 146000 would give year 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = yoe + era * 400 + (month <= 2);
}

/// Ticks since 1601 to a timespec since 1970; the nanoseconds stay non-negative before 1970.
timespec timespecFromTicks(uint64_t ticks)
{
    // The division comes before the epoch is subtracted, so it rounds down: one tick before 1970
    // becomes -1 second and 999999900 nanoseconds.
    const int64_t seconds = static_cast<int64_t>(ticks / kTicksPerSecond) - kUnixEpochSeconds;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>(ticks % kTicksPerSecond) * 100;
    return ts;
}

uint64_t currentTicks()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec + kUnixEpochSeconds) * kTicksPerSecond
            + static_cast<uint64_t>(now.tv_nsec / 100);
}

bool ticksFromSystemTime(const SYSTEMTIME &st, uint64_t &ticks)
{
    // The month is tested before the day because daysInMonth relies on it. On refusal ticks keeps
    // its old value.
    if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1
        || st.wDay > daysInMonth(st.wYear, st.wMonth) || st.wHour >= 24 || st.wMinute >= 60
        || st.wSecond >= 60 || st.wMilliseconds >= 1000)
        return false;
    const uint64_t days = static_cast<uint64_t>(daysFrom1601(st.wYear, st.wMonth, st.wDay));
    const uint64_t seconds = days * 86400ull + st.wHour * 3600ull + st.wMinute * 60ull + st.wSecond;
    ticks = seconds * kTicksPerSecond + st.wMilliseconds * kTicksPerMillisecond;
    return true;
}

bool systemTimeFromTicks(uint64_t ticks, SYSTEMTIME &st)
{
    // The accepted range reaches into year 30828, which ticksFromSystemTime refuses, so the latest
    // results cannot be converted back.
    if (ticks >= 0x8000000000000000ull)
        return false;
    const int64_t days = static_cast<int64_t>(ticks / kTicksPerDay);
    const uint64_t inDay = ticks % kTicksPerDay;
    int64_t year;
    int month, day;
    civilFrom1601(days, year, month, day);
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    st.wDay = static_cast<WORD>(day);
    // 1601-01-01 was a Monday; Windows counts Sunday as 0.
    st.wDayOfWeek = static_cast<WORD>((days + 1) % 7);
    const uint64_t seconds = inDay / kTicksPerSecond;
    st.wHour = static_cast<WORD>(seconds / 3600);
    st.wMinute = static_cast<WORD>(seconds / 60 % 60);
    st.wSecond = static_cast<WORD>(seconds % 60);
    // Ticks below a millisecond are dropped, so a round trip through SYSTEMTIME can lose up to
    // 9999 ticks.
    st.wMilliseconds = static_cast<WORD>(inDay % kTicksPerSecond / kTicksPerMillisecond);
    return true;
}

} // namespace platform

uint64_t fileTimeTicks(const FILETIME &ft)
{
    // The high half is widened first, since shifting a 32-bit value by 32 is undefined.
    return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME fileTimeFromTicks(uint64_t ticks)
{
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ft;
}
