// Path text: joins and trims of path parts, the shown folder, and the relative folder a time
// gets from a path rule.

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

QString shownFolder(const QString &root, const QString &folder)
{
#ifdef Q_OS_WIN
    return joinPath(root, folder);
#else
    if (root.isEmpty() && folder.isEmpty())
        return QString();
    // The execute step turns every backslash of root, folder text and joins into "/": showing
    // the join as it is would name a folder with a backslash in its name, which does not exist.
    QString shown = joinPath(root, folder);
    shown.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // A folder text ending in a separator names the same folder; the root "/" stays.
    while (shown.size() > 1 && shown.endsWith(QLatin1Char('/')))
        shown.chop(1);
    return shown;
#endif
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

namespace {

void appendNumber(QString &out, int value, int width)
{
    char digits[4];
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = char('0' + value % 10);
        value /= 10;
    }
    out.append(QLatin1String(digits, width));
}

/// The folder formats of the list, and every custom one made only of yyyy, MM, dd, hh (or HH), mm, ss
/// and characters that are not ASCII letters or quotes, written directly: the locale's general
/// formatter costs about as much as a third of reading a photo's Exif block. Anything else (names,
/// short fields, quoted text, AP) returns false and goes to the locale, which gives the same text
/// for these fields.
bool formatFixedFields(const QDateTime &local, const QString &format, QString &out)
{
    const QDate date = local.date();
    const QTime time = local.time();
    if (!date.isValid() || date.year() < 0 || date.year() > 9999)
        return false;
    out.reserve(format.size() + 8);
    for (qsizetype i = 0; i < format.size();) {
        const char16_t c = format.at(i).unicode();
        const bool asciiLetter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
        if (c == u'\'')
            return false;
        if (!asciiLetter) {
            out.append(format.at(i++));
            continue;
        }
        qsizetype run = 1;
        while (i + run < format.size() && format.at(i + run).unicode() == c)
            ++run;
        int value = 0;
        const int width = c == u'y' ? 4 : 2;
        switch (c) {
        case u'y': value = date.year(); break;
        case u'M': value = date.month(); break;
        case u'd': value = date.day(); break;
        case u'h':
        case u'H': value = time.hour(); break;
        case u'm': value = time.minute(); break;
        case u's': value = time.second(); break;
        default: return false;
        }
        if (run != width)
            return false;
        appendNumber(out, value, width);
        i += run;
    }
    return true;
}

} // namespace

QString formatLocalTime(const QDateTime &local, const QString &format)
{
    QString text;
    if (formatFixedFields(local, format, text))
        return text;
    // QDateTime::toString names days and months in English whatever the locale; custom formats
    // take them from the system locale instead.
    return QLocale::system().toString(local, format);
}

QString relativeFolder(const SYSTEMTIME &time, const QString &format)
{
    return formatLocalTime(fromSystemTime(time), format);
}
