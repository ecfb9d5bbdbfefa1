// The capture-time reader: the Exif dates of images and raw files, read through the one loader of
// the metadata library, the dates of movies read from their boxes, and the parser of capture texts.

#include "timesrc/capturetime.h"

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QTime>
#include <QString>
#include <QStringView>

#include <cstring>
#include <string>
#include <vector>

#include "timesrc/exiv2loader.h"
#include "timesrc/filekind.h"
#include "timesrc/filetimes.h"
#include "timesrc/heifexif.h"
#include "timesrc/moviebox.h"

namespace {

bool isAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Length in UTF-16 units of the character at i, and whether it is numeric (Nd, Nl, No).
// A surrogate pair counts as one character, so numbers outside the BMP are numbers too.
int charAt(QStringView text, qsizetype i, bool &numeric)
{
    const QChar c = text[i];
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
        numeric = QChar::isNumber(QChar::surrogateToUcs4(c, text[i + 1]));
        return 2;
    }
    numeric = c.isNumber();
    return 1;
}

// Index just past the leading non-numeric characters of text from start on; counts them.
qsizetype skipNonNumbers(QStringView text, qsizetype start, int &count)
{
    qsizetype i = start;
    while (i < text.size()) {
        bool numeric = false;
        const int length = charAt(text, i, numeric);
        if (numeric)
            break;
        i += length;
        ++count;
    }
    return i;
}

QString trimmedText(const std::string &text)
{
    QString trimmed = QString::fromUtf8(text.data(), qsizetype(text.size()));
    while (!trimmed.isEmpty() && (trimmed.back().isSpace() || trimmed.back() == QChar(0)))
        trimmed.chop(1);
    return trimmed.trimmed();
}

/// The offset that goes with the capture text's tag, the camera and, without a capture text,
/// the XMP date.
void takeExtras(const XCaptureExtras &extras, XCaptureInfo &info, bool noText)
{
    const std::string *offset = nullptr;
    switch (info.iTag) {
    case CaptureTagOriginal:
        offset = extras.offsetOriginal.empty() ? &extras.offset : &extras.offsetOriginal;
        break;
    case CaptureTagDigitized:
        offset = extras.offsetDigitized.empty() ? &extras.offset : &extras.offsetDigitized;
        break;
    case CaptureTagImage:
        offset = &extras.offset;
        break;
    default:
        break;
    }
    if (offset)
        info.strOffset = trimmedText(*offset);
    const QString make = trimmedText(extras.make);
    const QString model = trimmedText(extras.model);
    // Most models name their maker already ("Canon EOS 5D" by "Canon").
    if (model.isEmpty())
        info.strCamera = make;
    else if (make.isEmpty() || model.startsWith(make.section(QLatin1Char(' '), 0, 0), Qt::CaseInsensitive))
        info.strCamera = model;
    else
        info.strCamera = make + QLatin1Char(' ') + model;
    if (noText)
        info.strXmpDate = trimmedText(extras.xmpDate);
}

/// Two ASCII digits at text[i]; -1 when they are not.
int twoDigits(const QString &text, qsizetype i)
{
    if (i + 1 >= text.size())
        return -1;
    const QChar a = text.at(i), b = text.at(i + 1);
    if (a < QLatin1Char('0') || a > QLatin1Char('9') || b < QLatin1Char('0') || b > QLatin1Char('9'))
        return -1;
    return (a.unicode() - '0') * 10 + (b.unicode() - '0');
}

} // namespace

bool parseUtcOffset(const QString &text, int &seconds)
{
    if (text.size() != 6 || (text.at(0) != QLatin1Char('+') && text.at(0) != QLatin1Char('-'))
        || text.at(3) != QLatin1Char(':'))
        return false;
    const int hours = twoDigits(text, 1);
    const int minutes = twoDigits(text, 4);
    if (hours < 0 || hours > 14 || minutes < 0 || minutes > 59)
        return false;
    seconds = (hours * 3600 + minutes * 60) * (text.at(0) == QLatin1Char('-') ? -1 : 1);
    return true;
}

bool parseXmpDate(const QString &text, QDate &date, QTime &time, bool &hasOffset, int &offsetSeconds)
{
    // yyyy-MM-dd, then optionally Thh:mm[:ss[.fraction]] and Z or an offset.
    if (text.size() < 10 || text.at(4) != QLatin1Char('-') || text.at(7) != QLatin1Char('-'))
        return false;
    const int century = twoDigits(text, 0), year = twoDigits(text, 2);
    const int month = twoDigits(text, 5), day = twoDigits(text, 8);
    if (century < 0 || year < 0 || month < 0 || day < 0)
        return false;
    const QDate d(century * 100 + year, month, day);
    if (!d.isValid())
        return false;
    int hour = 0, minute = 0, second = 0;
    bool offset = false;
    int offsetValue = 0;
    qsizetype i = 10;
    if (i < text.size()) {
        if (text.at(i) != QLatin1Char('T') || i + 6 > text.size() || text.at(i + 3) != QLatin1Char(':'))
            return false;
        hour = twoDigits(text, i + 1);
        minute = twoDigits(text, i + 4);
        if (hour < 0 || minute < 0)
            return false;
        i += 6;
        if (i < text.size() && text.at(i) == QLatin1Char(':')) {
            second = twoDigits(text, i + 1);
            if (second < 0)
                return false;
            i += 3;
            if (i < text.size() && text.at(i) == QLatin1Char('.')) {
                ++i;
                const qsizetype digits = i;
                while (i < text.size() && text.at(i) >= QLatin1Char('0') && text.at(i) <= QLatin1Char('9'))
                    ++i;
                if (i == digits)
                    return false;
            }
        }
        if (i < text.size()) {
            if (text.at(i) == QLatin1Char('Z') && i + 1 == text.size()) {
                offset = true;
            } else if (parseUtcOffset(text.mid(i), offsetValue)) {
                offset = true;
            } else {
                return false;
            }
        }
    }
    const QTime t(hour, minute, second);
    if (!t.isValid())
        return false;
    date = d;
    time = t;
    hasOffset = offset;
    offsetSeconds = offset ? offsetValue : 0;
    return true;
}

void initCaptureTimeReader()
{
    XExiv2Loader::setUp();
}

int readExifDateTime(const std::string &path, std::string &text, bool moreTypes, int *tag)
{
    XCaptureInfo info;
    const int code = readExifDateTime(path, text, moreTypes, &info);
    if (tag)
        *tag = info.iTag;
    return code;
}

int readExifDateTime(const std::string &path, std::string &text, bool moreTypes, XCaptureInfo *info)
{
    text.clear();
    XCaptureInfo unused;
    if (!info)
        info = &unused;
    *info = XCaptureInfo();
    try {
        // A NUL would silently cut the name short and read some other file.
        if (path.find('\0') != std::string::npos)
            return -1;
        // Only files named as movies are read as movies: for every other file the look at its
        // first box would cost an open and a read more per photo.
        if (moreTypes && hasMovieSuffix(path)) {
            switch (readMovieTime(path, text, *info)) {
            case MovieRead::Read:
                info->iTag = text.empty() ? CaptureTagNone : CaptureTagMovie;
                return 0;
            case MovieRead::Failed:
                text.clear();
                *info = XCaptureInfo();
                return -1;
            case MovieRead::NotMovie:
                break;
            }
        }
        XExiv2Loader loader;
        std::string a, o, d;
        int code = loader.load(path, moreTypes);
        if (code == 0)
            code = loader.readCaptureDates(a, o, d);
        // The capture text of the three dates: the later of the original and the digitized
        // time, else the image time.
        const auto choose = [&] {
            trimNonDigits(a);
            trimNonDigits(o);
            trimNonDigits(d);
            // Byte order of fixed-width date texts is time order: the later of O and D
            // wins, equal texts give D and an empty text loses.
            const bool original = o.compare(d) > 0;
            std::string result = original ? std::move(o) : std::move(d);
            info->iTag = result.empty() ? CaptureTagNone : original ? CaptureTagOriginal : CaptureTagDigitized;
            if (result.size() < 10 && a.size() > 10) {
                result = std::move(a);
                info->iTag = CaptureTagImage;
            }
            text = std::move(result);
        };
        if (code == 0) {
            choose();
            XCaptureExtras extras;
            if (loader.readCaptureExtras(extras) == 0)
                takeExtras(extras, *info, text.empty());
            // The library's HEIF reader misses the Exif item of some writers (libheif's
            // encoder): without a date, the item is looked for through the boxes.
            std::vector<unsigned char> tiff;
            if (text.empty() && loader.kindName() && std::strcmp(loader.kindName(), "HEIF") == 0
                && heifExifBlock(path, tiff) && loader.readExifBlock(tiff, a, o, d, extras) == 0) {
                const QString xmpDate = info->strXmpDate;
                choose();
                takeExtras(extras, *info, text.empty());
                if (text.empty())
                    info->strXmpDate = xmpDate;
            }
        }
        if (code >= 0)
            return 0;
        text.clear();
        *info = XCaptureInfo();
        info->strProblem = loader.errorMessage();
        return -1;
    } catch (...) {
    }
    text.clear();
    *info = XCaptureInfo();
    return -1;
}

int readCaptureTime(const QString &filePath, QString &text, bool moreTypes, int *tag)
{
    XCaptureInfo info;
    const int code = readCaptureTime(filePath, text, moreTypes, &info);
    if (tag)
        *tag = info.iTag;
    return code;
}

int readCaptureTime(const QString &filePath, QString &text, bool moreTypes, XCaptureInfo *info)
{
    text.clear();
    // Exiv2 takes the name as the file system spells it, so any Unicode name is reachable.
    const QByteArray encoded = QFile::encodeName(filePath);
    std::string bytes;
    const int code = readExifDateTime(std::string(encoded.constData(), size_t(encoded.size())), bytes, moreTypes, info);
    // Exif texts are meant to be ASCII; anything else is taken as UTF-8, the Linux 8-bit text.
    text = QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
    return code;
}

int trimNonDigits(std::string &text)
{
    size_t begin = 0;
    while (begin < text.size() && !isAsciiDigit(text[begin]))
        ++begin;
    size_t end = text.size();
    while (end > begin && !isAsciiDigit(text[end - 1]))
        --end;
    const int removed = int(text.size() - (end - begin));
    if (removed > 0)
        text = text.substr(begin, end - begin);
    return removed;
}

int removeLeadingNonNumbers(QString &text)
{
    int count = 0;
    const qsizetype end = skipNonNumbers(text, 0, count);
    if (end > 0)
        text.remove(0, end);
    return count;
}

QDateTime parseCaptureTime(const QString &text)
{
    // Year of up to four characters, then month, day, hour, minute and second of up to two each;
    // any run of non-numeric characters separates fields, and a full field ends one without
    // a separator, so "20210203040506" reads like "2021:02:03 04:05:06".
    static const int widths[6] = {4, 2, 2, 2, 2, 2};
    int fields[6] = {};
    const QStringView view(text);
    qsizetype pos = 0;
    for (int f = 0; f < 6; ++f) {
        int skipped = 0;
        pos = skipNonNumbers(view, pos, skipped);
        const qsizetype start = pos;
        for (int taken = 0; taken < widths[f] && pos < view.size(); ++taken) {
            bool numeric = false;
            const int length = charAt(view, pos, numeric);
            if (!numeric)
                break;
            pos += length;
        }
        bool ok = false;
        const int value = view.mid(start, pos - start).toInt(&ok);
        fields[f] = ok ? value : 0;
    }
    const QDate date(fields[0], fields[1], fields[2]);
    QTime time(fields[3], fields[4], fields[5], 0);
    // A valid date with an impossible time of day (hour 24, minute 60, ...) means its midnight.
    if (date.isValid() && !time.isValid())
        time = QTime(0, 0);
    if (!date.isValid())
        return QDateTime(date, time, Qt::LocalTime);
    // Resolved as the system resolves local times: a time in a daylight-saving gap moves on by
    // the gap, a time in a repeated hour is its first occurrence.
    return localDateTime(date, time);
}

SYSTEMTIME parseCaptureSystemTime(const QString &text)
{
    const QDateTime dateTime = parseCaptureTime(text);
    // Without a date there is no time to convert; the all-zero system time (year 0) is what
    // every caller's range test refuses.
    if (!dateTime.isValid())
        return SYSTEMTIME{};
    return toSystemTime(dateTime);
}
