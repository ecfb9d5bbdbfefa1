#include "timesrc/capturetime.h"

#include <exiv2/exiv2.hpp>

#include <QDateTime>
#include <QFile>
#include <QString>
#include <QStringView>

#include "timesrc/filetimes.h"

namespace {

// Exiv2 logs warnings about damaged files to stderr by default; this program keeps no log.
// The keys are parsed once, too: building an ExifKey looks its tag up by name.
struct Exiv2Setup {
    Exiv2Setup()
        : image("Exif.Image.DateTime"),
          original("Exif.Photo.DateTimeOriginal"),
          digitized("Exif.Photo.DateTimeDigitized")
    {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    }
    const Exiv2::ExifKey image;
    const Exiv2::ExifKey original;
    const Exiv2::ExifKey digitized;
};

const Exiv2Setup &exiv2Setup()
{
    static const Exiv2Setup setup; // initialised once, thread-safely
    return setup;
}

std::string exifText(const Exiv2::ExifData &exif, const Exiv2::ExifKey &key)
{
    const auto it = exif.findKey(key);
    // Exifdatum::toString is empty for a tag without a value, where value() would throw.
    return it == exif.end() ? std::string() : it->toString();
}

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

} // namespace

int readExifDateTime(const std::string &path, std::string &text)
{
    text.clear();
    try {
        const Exiv2Setup &setup = exiv2Setup();
        // A NUL would silently cut the name short and read some other file.
        if (path.find('\0') != std::string::npos)
            return -1;
        if (!Exiv2::fileExists(path, true))
            return -1;
        // The path always names a local file: no URL handling of the path text.
        Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(path));
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(std::move(io));
        if (!image.get())
            return -1;
        image->readMetadata();
        const Exiv2::ExifData &exif = image->exifData();
        std::string a = exifText(exif, setup.image);
        std::string o = exifText(exif, setup.original);
        std::string d = exifText(exif, setup.digitized);
        trimNonDigits(a);
        trimNonDigits(o);
        trimNonDigits(d);
        // Byte order of fixed-width date texts is time order: the later of O and D wins,
        // equal texts give D and an empty text loses.
        std::string result = o.compare(d) > 0 ? std::move(o) : std::move(d);
        if (result.size() < 10 && a.size() > 10)
            result = std::move(a);
        text = std::move(result);
        return 0;
    } catch (const Exiv2::AnyError &) {
    } catch (const std::exception &) {
    } catch (...) {
    }
    text.clear();
    return -1;
}

int readCaptureTime(const QString &filePath, QString &text)
{
    text.clear();
    // Exiv2 takes the name as the file system spells it, so any Unicode name is reachable.
    const QByteArray encoded = QFile::encodeName(filePath);
    std::string bytes;
    const int code = readExifDateTime(std::string(encoded.constData(), size_t(encoded.size())), bytes);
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
    return QDateTime(date, time, Qt::LocalTime);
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
