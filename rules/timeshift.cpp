// Clock corrections of cameras: their text form and the shift of one camera.

#include "rules/timeshift.h"

#include <QStringList>

namespace {

constexpr qint64 kMaxShift = 36500LL * 86400;

/// Splits text at the separators not escaped with "\", and takes the escapes out of each part.
QStringList splitEscaped(const QString &text, QChar separator, bool &ok)
{
    QStringList parts;
    QString part;
    ok = true;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\\')) {
            if (i + 1 >= text.size()) {
                ok = false;
                return {};
            }
            part += text.at(++i);
        } else if (c == separator) {
            parts << part;
            part.clear();
        } else {
            part += c;
        }
    }
    parts << part;
    return parts;
}

QString escaped(const QString &camera)
{
    QString out;
    for (const QChar c : camera) {
        if (c == QLatin1Char('\\') || c == QLatin1Char(';') || c == QLatin1Char('='))
            out += QLatin1Char('\\');
        out += c;
    }
    return out;
}

/// "+1d02:30:00" as seconds.
bool parseShift(const QString &text, qint64 &seconds)
{
    if (text.size() < 9 || (text.at(0) != QLatin1Char('+') && text.at(0) != QLatin1Char('-')))
        return false;
    QString rest = text.mid(1);
    qint64 days = 0;
    const qsizetype d = rest.indexOf(QLatin1Char('d'));
    if (d >= 0) {
        bool ok = false;
        const QString dayText = rest.left(d);
        days = dayText.toLongLong(&ok);
        if (!ok || dayText.isEmpty() || dayText.size() > 5 || !dayText.at(0).isDigit())
            return false;
        rest = rest.mid(d + 1);
    }
    const QStringList clock = rest.split(QLatin1Char(':'));
    if (clock.size() != 3)
        return false;
    int fields[3] = {};
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        if (clock.at(i).size() != 2 || !clock.at(i).at(0).isDigit() || !clock.at(i).at(1).isDigit())
            return false;
        fields[i] = clock.at(i).toInt(&ok);
        if (!ok)
            return false;
    }
    if (fields[0] > 23 || fields[1] > 59 || fields[2] > 59)
        return false;
    const qint64 total = days * 86400 + fields[0] * 3600 + fields[1] * 60 + fields[2];
    if (total > kMaxShift)
        return false;
    seconds = text.at(0) == QLatin1Char('-') ? -total : total;
    return true;
}

} // namespace

bool parseTimeShifts(const QString &text, QList<XTimeShift> &list)
{
    list.clear();
    if (text.isEmpty())
        return true;
    // The entries first, keeping the escapes for the split of each at its "=".
    QStringList entries;
    QString entry;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\\') && i + 1 < text.size()) {
            entry += c;
            entry += text.at(++i);
        } else if (c == QLatin1Char(';')) {
            entries << entry;
            entry.clear();
        } else {
            entry += c;
        }
    }
    entries << entry;
    QList<XTimeShift> parsed;
    for (const QString &one : entries) {
        bool ok = false;
        const QStringList parts = splitEscaped(one, QLatin1Char('='), ok);
        XTimeShift shift;
        if (!ok || parts.size() != 2 || parts.at(0).isEmpty() || !parseShift(parts.at(1), shift.iSeconds))
            return false;
        shift.strCamera = parts.at(0);
        for (const XTimeShift &earlier : parsed) {
            if (earlier.strCamera == shift.strCamera)
                return false;
        }
        parsed << shift;
    }
    list = parsed;
    return true;
}

QString shiftText(qint64 seconds)
{
    const QLatin1Char sign(seconds < 0 ? '-' : '+');
    qint64 rest = seconds < 0 ? -seconds : seconds;
    const qint64 days = rest / 86400;
    rest %= 86400;
    const QString clock = QStringLiteral("%1:%2:%3")
                              .arg(rest / 3600, 2, 10, QLatin1Char('0'))
                              .arg(rest % 3600 / 60, 2, 10, QLatin1Char('0'))
                              .arg(rest % 60, 2, 10, QLatin1Char('0'));
    return days ? QStringLiteral("%1%2d%3").arg(sign).arg(days).arg(clock) : sign + clock;
}

QString timeShiftsText(const QList<XTimeShift> &list)
{
    QStringList entries;
    for (const XTimeShift &shift : list) {
        if (shift.iSeconds != 0 && !shift.strCamera.isEmpty())
            entries << escaped(shift.strCamera) + QLatin1Char('=') + shiftText(shift.iSeconds);
    }
    return entries.join(QLatin1Char(';'));
}

QString cameraKey(const QString &camera, const QString &sourceFolder)
{
    return camera.isEmpty() ? QStringLiteral("未知相机 ") + sourceFolder : camera;
}

qint64 shiftOf(const QList<XTimeShift> &list, const QString &camera)
{
    for (const XTimeShift &shift : list) {
        if (shift.strCamera == camera)
            return shift.iSeconds;
    }
    return 0;
}
