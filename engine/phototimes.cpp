// What the photo time of a record is beyond its capture text: the export dates of a file that
// lost its own, and the true instant of a capture text with its UTC offset.

#include "engine/phototimes.h"

#include <QDate>
#include <QDateTime>
#include <QStringList>
#include <QTimeZone>

#include <ctime>

#include "engine/xfilerecord.h"
#include "rules/timeshift.h"
#include "rules/xpath.h"
#include "timesrc/capturetime.h"
#include "timesrc/filetimes.h"
#include "timesrc/takeout.h"

namespace {

/// Two digits of value at text.
void twoDigits(char16_t *text, int value)
{
    text[0] = char16_t(u'0' + value / 10 % 10);
    text[1] = char16_t(u'0' + value % 10);
}

/// "+09:00" for 32400 seconds east of UTC.
QString offsetText(int seconds)
{
    const int minutes = (seconds < 0 ? -seconds : seconds) / 60;
    return QStringLiteral("%1%2:%3")
        .arg(seconds < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        .arg(minutes / 60, 2, 10, QLatin1Char('0'))
        .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

/// A photo time as the record takes it: its instant, and with bWall its folder time too.
struct PhotoTime {
    SYSTEMTIME st{};
    FILETIME ft{};
    SYSTEMTIME wall{};
    bool bWall = false;
};

/// The photo time of instant, and with withWall its folder time wall too; false for one that is
/// not a photo's.
bool photoTimeOf(const QDateTime &instant, const QDateTime &wall, bool withWall, PhotoTime &out)
{
    out.st = toSystemTime(instant);
    if (!instant.isValid() || !plausiblePhotoYear(out.st.wYear) || !SystemTimeToFileTime(&out.st, &out.ft))
        return false;
    out.bWall = withWall;
    if (withWall) {
        out.wall = toSystemTime(wall);
        if (!wall.isValid() || !plausiblePhotoYear(out.wall.wYear))
            return false;
    }
    return true;
}

void setPhotoTime(XFileRecord &record, const PhotoTime &time)
{
    if (time.bWall) {
        record.stPhotoWall = time.wall;
        record.bPhotoWall = true;
    }
    record.stPhoto = time.st;
    record.ftPhoto = time.ft;
}

/// The photo time an XMP packet's date gives, with the date and time it reads and its offset.
bool xmpPhotoTime(const QString &text, PhotoTime &out, QDate &date, QTime &time, bool &hasOffset, int &offset)
{
    if (text.isEmpty() || !parseXmpDate(text, date, time, hasOffset, offset) || !plausiblePhotoYear(date.year()))
        return false;
    const QDateTime wall = localDateTime(date, time);
    const QDateTime instant = hasOffset ? QDateTime(date, time, QTimeZone(offset)) : wall;
    return photoTimeOf(instant, wall, hasOffset, out);
}

/// The date of the record's XMP packet as its capture time.
bool takeXmpDate(XFileRecord &record)
{
    PhotoTime photo;
    QDate date;
    QTime time;
    bool hasOffset = false;
    int offset = 0;
    if (!xmpPhotoTime(record.strXmpDate, photo, date, time, hasOffset, offset))
        return false;
    setPhotoTime(record, photo);
    record.iPhotoFlag = 1;
    record.iCaptureTag = CaptureTagXmp;
    record.strPhotoOffset = hasOffset ? offsetText(offset) : QString();
    char16_t text[] = u"0000:00:00 00:00:00";
    twoDigits(text, date.year() / 100);
    twoDigits(text + 2, date.year() % 100);
    twoDigits(text + 5, date.month());
    twoDigits(text + 8, date.day());
    twoDigits(text + 11, time.hour());
    twoDigits(text + 14, time.minute());
    twoDigits(text + 17, time.second());
    record.strPhotoText = QString(reinterpret_cast<const QChar *>(text), 19);
    return true;
}

} // namespace

void takeCaptureOffset(XFileRecord &record, const QString &offset)
{
    int seconds = 0;
    if (!parseUtcOffset(offset, seconds))
        return;
    const QDateTime wall = parseCaptureTime(record.strPhotoText);
    if (!wall.isValid())
        return;
    const QDateTime instant(wall.date(), wall.time(), QTimeZone(seconds));
    PhotoTime photo;
    if (!photoTimeOf(instant, wall, true, photo))
        return;
    setPhotoTime(record, photo);
    record.strPhotoOffset = offset;
}

bool xmpDateTaken(const QString &xmpDate)
{
    PhotoTime photo;
    QDate date;
    QTime time;
    bool hasOffset = false;
    int offset = 0;
    return xmpPhotoTime(xmpDate, photo, date, time, hasOffset, offset);
}

void takeExportDate(XFileRecord &record, bool takeoutFound, qint64 seconds)
{
    if (takeXmpDate(record) || !takeoutFound)
        return;
    // Without a QDateTime and a formatted text per photo: a whole export is dated this way.
    const time_t instant = time_t(seconds);
    struct tm local;
    if (!localtime_r(&instant, &local))
        return;
    const SYSTEMTIME st = utcSystemTime(seconds);
    FILETIME ft;
    if (!plausiblePhotoYear(st.wYear) || !SystemTimeToFileTime(&st, &ft))
        return;
    record.stPhoto = st;
    record.ftPhoto = ft;
    record.iPhotoFlag = 1;
    record.iCaptureTag = CaptureTagTakeout;
    // "yyyy:MM:dd hh:mm:ss" of the local time; the year has four digits (1990 to next year).
    char16_t text[] = u"0000:00:00 00:00:00";
    const int year = local.tm_year + 1900;
    twoDigits(text, year / 100);
    twoDigits(text + 2, year % 100);
    twoDigits(text + 5, local.tm_mon + 1);
    twoDigits(text + 8, local.tm_mday);
    twoDigits(text + 11, local.tm_hour);
    twoDigits(text + 14, local.tm_min);
    twoDigits(text + 17, local.tm_sec);
    record.strPhotoText = QString(reinterpret_cast<const QChar *>(text), 19);
}

QString photoTimeReason(const QString &reason, const XFileRecord &record)
{
    QStringList parts;
    if (!record.strPhotoOffset.isEmpty())
        parts << QStringLiteral("UTC") + record.strPhotoOffset;
    if (record.iTimeShift != 0)
        parts << QStringLiteral("已校正 ") + shiftText(record.iTimeShift);
    if (parts.isEmpty())
        return reason;
    const QString bracket = QStringLiteral("（") + parts.join(QStringLiteral("，")) + QStringLiteral("）");
    const QString original = QStringLiteral("拍摄时间（原始）");
    if (reason.startsWith(original))
        return QStringLiteral("拍摄时间") + bracket + reason.mid(original.size());
    const qsizetype space = reason.indexOf(QLatin1Char(' '));
    return space < 0 ? reason + bracket : reason.left(space) + bracket + reason.mid(space);
}

void applyTimeShift(XFileRecord &record, const XPath &settings)
{
    if (record.iPhotoFlag != 1 || settings.TimeShifts.isEmpty())
        return;
    // Parsed once per thread for the text of a pass, not once per photo.
    thread_local QString parsedText;
    thread_local QList<XTimeShift> shifts;
    if (parsedText != settings.TimeShifts) {
        if (!parseTimeShifts(settings.TimeShifts, shifts))
            shifts.clear();
        parsedText = settings.TimeShifts;
    }
    if (shifts.isEmpty())
        return;
    const qint64 seconds = shiftOf(shifts, cameraKey(record.strCamera, record.fiSrc.absolutePath()));
    if (seconds == 0)
        return;
    const QDateTime instant = fromSystemTime(record.stPhoto).addSecs(seconds);
    QDateTime wall;
    if (record.bPhotoWall) {
        // The wall clock moves by the shift as a clock does, whatever the zone here does meanwhile.
        const QDateTime was = fromSystemTime(record.stPhotoWall);
        const QDateTime moved = QDateTime(was.date(), was.time(), Qt::UTC).addSecs(seconds);
        wall = localDateTime(moved.date(), moved.time());
    }
    PhotoTime photo;
    if (!photoTimeOf(instant, wall, record.bPhotoWall, photo))
        return;
    setPhotoTime(record, photo);
    record.iTimeShift = seconds;
}
