#include "rules/pathtext.h"

#include "timesrc/filetimes.h"

#include <QDateTime>
#include <QLocale>
#include <QString>

static const QString kBackslash = QStringLiteral("\\");
static const QString kSlash = QStringLiteral("/");

// Each pass strips one kind of separator only, so a mixed run such as "\/" at a seam keeps what
// the earlier pass could not reach; the joins rely on exactly this order.
QString joinPath(QString a, QString b)
{
    trimTrailing(a, kBackslash);
    trimTrailing(a, kSlash);
    trimLeading(b, kBackslash);
    trimLeading(b, kSlash);
    return a + QLatin1Char('\\') + b;
}

QString joinPath(QString a, QString b, QString c)
{
    trimTrailing(a, kBackslash);
    trimTrailing(a, kSlash);
    trimBoth(b, kBackslash);
    trimBoth(b, kSlash);
    trimLeading(c, kBackslash);
    trimLeading(c, kSlash);
    return a + QLatin1Char('\\') + b + QLatin1Char('\\') + c;
}

QString parentPath(const QString &path)
{
    const qsizetype pos = qMax(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    // A separator in front ("/a.jpg") leaves no folder text worth creating.
    if (pos <= 0)
        return QString();
    return path.left(pos);
}

int trimLeading(QString &s, const QString &chars)
{
    qsizetype n = 0;
    while (n < s.size() && chars.contains(s.at(n)))
        ++n;
    s.remove(0, n);
    return int(n);
}

int trimTrailing(QString &s, const QString &chars)
{
    qsizetype n = 0;
    while (n < s.size() && chars.contains(s.at(s.size() - 1 - n)))
        ++n;
    s.chop(n);
    return int(n);
}

int trimBoth(QString &s, const QString &chars)
{
    const int leading = trimLeading(s, chars);
    return leading + trimTrailing(s, chars);
}

QString relativeFolder(const SYSTEMTIME &time, const QString &format)
{
    // QDateTime::toString names days and months in English whatever the locale; custom formats
    // take them from the system locale instead.
    return QLocale::system().toString(fromSystemTime(time), format);
}
