// Test fixtures: small images written with Qt and tagged with Exiv2, hand-built HEIF, DNG and
// movie files with their dates, and files with chosen names and times.

#include "fixtures.h"

#include <exiv2/exiv2.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QColor>
#include <QList>
#include <QPair>
#include <QFile>
#include <QImage>

namespace Fixtures {

namespace {

// Exiv2 reports oddities of the files it writes on stderr; tests must stay quiet.
void muteExiv2()
{
    static const bool muted = [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        return true;
    }();
    (void)muted;
}

bool hasExif(const ExifDates &dates, int padding)
{
    return !dates.original.isEmpty() || !dates.digitized.isEmpty() || !dates.image.isEmpty()
           || padding > 0;
}

// A small picture with some structure, so the encoders produce ordinary files.
QImage smallImage()
{
    QImage image(16, 12, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb(x * 15, y * 20, 128));
    return image;
}

// Writes the dates that are given into exif; an empty date is left out.
void setDates(Exiv2::ExifData &exif, const ExifDates &dates)
{
    const auto set = [&exif](const char *key, const QString &value) {
        if (!value.isEmpty())
            exif[key] = std::string(value.toUtf8().constData());
    };
    set("Exif.Photo.DateTimeOriginal", dates.original);
    set("Exif.Photo.DateTimeDigitized", dates.digitized);
    set("Exif.Image.DateTime", dates.image);
}

// Adds the dates (and the padding comment) to the Exif block of an existing image file.
bool tagImage(const QString &path, const ExifDates &dates, int padding)
{
    muteExiv2();
    try {
        auto image = Exiv2::ImageFactory::open(std::string(QFile::encodeName(path).constData()));
        if (!image.get())
            return false;
        image->readMetadata();
        Exiv2::ExifData &exif = image->exifData();
        setDates(exif, dates);
        if (padding > 0) {
            // The comment value carries an 8-byte character-set header of its own.
            const int textSize = padding > 8 ? padding - 8 : 1;
            exif["Exif.Photo.UserComment"] = "charset=Ascii " + std::string(size_t(textSize), 'x');
        }
        image->writeMetadata();
        return true;
    } catch (const Exiv2::AnyError &) {
        return false;
    } catch (const std::exception &) {
        return false;
    }
}

bool writeImage(const QString &path, const char *format, const ExifDates &dates, int padding)
{
    if (!smallImage().save(path, format))
        return false;
    return hasExif(dates, padding) ? tagImage(path, dates, padding) : true;
}

timespec toTimespec(const QDateTime &time)
{
    const qint64 ms = time.toMSecsSinceEpoch();
    timespec result{};
    result.tv_sec = time_t(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
    result.tv_nsec = long((ms - qint64(result.tv_sec) * 1000) * 1000000);
    return result;
}

QByteArray be16(quint32 v)
{
    QByteArray out;
    out.append(char(v >> 8)).append(char(v));
    return out;
}

QByteArray be32(quint32 v)
{
    return be16(v >> 16) + be16(v & 0xFFFF);
}

QByteArray be64(quint64 v)
{
    return be32(quint32(v >> 32)) + be32(quint32(v));
}

QByteArray box(const char *type, const QByteArray &payload)
{
    return be32(quint32(8 + payload.size())) + QByteArray(type, 4) + payload;
}

QByteArray fullBox(const char *type, int version, const QByteArray &payload)
{
    return box(type, QByteArray(1, char(version)) + QByteArray(3, '\0') + payload);
}

/// The TIFF block (header and IFDs) of the Exif data for dates, little-endian.
bool exifTiff(const ExifDates &dates, QByteArray &tiff)
{
    muteExiv2();
    try {
        Exiv2::ExifData exif;
        setDates(exif, dates);
        Exiv2::Blob blob;
        Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, exif);
        tiff = QByteArray(reinterpret_cast<const char *>(blob.data()), qsizetype(blob.size()));
        return !tiff.isEmpty();
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace

bool writeHeif(const QString &path, const ExifDates &dates, const QByteArray &brand)
{
    QByteArray tiff;
    if (brand.size() != 4 || !exifTiff(dates, tiff))
        return false;
    const QByteArray ftyp = box("ftyp", brand + be32(0) + "mif1" + brand);
    const QByteArray hdlr = fullBox("hdlr", 0, be32(0) + "pict" + QByteArray(12, '\0') + QByteArray(1, '\0'));
    const QByteArray infe = fullBox("infe", 2, be16(1) + be16(0) + "Exif" + QByteArray(1, '\0'));
    const QByteArray iinf = fullBox("iinf", 0, be16(1) + infe);
    // The Exif payload: the offset of the TIFF header after these four bytes, then the header.
    const QByteArray payload = be32(0) + tiff;
    const auto iloc = [&](quint32 offset) {
        // offset and length sizes 4, no base offset; one item with one extent.
        return fullBox("iloc", 0, be16(0x4400) + be16(1) + be16(1) + be16(0) + be16(1) + be32(offset)
                                      + be32(quint32(payload.size())));
    };
    const qsizetype metaSize = fullBox("meta", 0, hdlr + iinf + iloc(0)).size();
    const QByteArray meta = fullBox("meta", 0, hdlr + iinf + iloc(quint32(ftyp.size() + metaSize + 8)));
    return writeBytes(path, ftyp + meta + box("mdat", payload));
}

bool writeDng(const QString &path, const ExifDates &dates)
{
    const auto le16 = [](quint32 v) { return QByteArray(1, char(v)) + QByteArray(1, char(v >> 8)); };
    const auto le32 = [&le16](quint32 v) { return le16(v & 0xFFFF) + le16(v >> 16); };
    enum { Byte = 1, Short = 3, Long = 4 };
    struct Entry {
        quint32 tag, type, count, value;
    };
    const quint32 entries = 11;
    const quint32 pixelAt = 8 + 2 + entries * 12 + 4;
    const Entry ifd[entries] = {
        {254, Long, 1, 0},        // NewSubfileType: the main image
        {256, Short, 1, 1},       // ImageWidth
        {257, Short, 1, 1},       // ImageLength
        {258, Short, 1, 8},       // BitsPerSample
        {259, Short, 1, 1},       // Compression: none
        {262, Short, 1, 1},       // PhotometricInterpretation: black is zero
        {273, Long, 1, pixelAt},  // StripOffsets
        {277, Short, 1, 1},       // SamplesPerPixel
        {278, Short, 1, 1},       // RowsPerStrip
        {279, Long, 1, 1},        // StripByteCounts
        {50706, Byte, 4, 0x0401}, // DNGVersion 1.4.0.0, inline
    };
    QByteArray file = QByteArray("II") + le16(42) + le32(8) + le16(entries);
    for (const Entry &e : ifd) {
        file += le16(e.tag) + le16(e.type) + le32(e.count);
        file += e.type == Short ? le16(e.value) + le16(0) : le32(e.value);
    }
    file += le32(0) + QByteArray(1, char(0x80));
    if (!writeBytes(path, file))
        return false;
    return hasExif(dates, 0) ? tagImage(path, dates, 0) : true;
}

quint64 movieSeconds(const QDateTime &utc)
{
    return quint64(utc.toSecsSinceEpoch() + 2082844800);
}

bool writeMovie(const QString &path, const MovieTags &tags)
{
    QByteArray file;
    if (!tags.brand.isEmpty())
        file += box("ftyp", tags.brand + be32(0x200) + tags.brand + "mp41");
    file += box("mdat", QByteArray(32, '\x5a'));

    QByteArray mvhd;
    if (tags.headerVersion == 1)
        mvhd = be64(tags.creation) + be64(tags.creation) + be32(1000) + be64(2000);
    else
        mvhd = be32(quint32(tags.creation)) + be32(quint32(tags.creation)) + be32(1000) + be32(2000);
    // Rate 1.0, volume 1.0, reserved, unity matrix, pre-defined, next track.
    mvhd += be32(0x00010000) + be16(0x0100) + QByteArray(10, '\0');
    for (const quint32 m : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u})
        mvhd += be32(m);
    mvhd += QByteArray(24, '\0') + be32(2);
    QByteArray moov = fullBox("mvhd", tags.headerVersion, mvhd);

    if (!tags.appleDate.isEmpty() || !tags.contentId.isEmpty()) {
        // QuickTime metadata as phones write it: meta without version and flags, a handler,
        // the keys, and ilst items named by the key's index.
        const QByteArray hdlr = fullBox("hdlr", 0, be32(0) + "mdta" + QByteArray(12, '\0') + QByteArray(1, '\0'));
        QList<QPair<QByteArray, QByteArray>> entries{{"mdtacom.apple.quicktime.make", "Apple"}};
        if (!tags.appleDate.isEmpty())
            entries.append({"mdtacom.apple.quicktime.creationdate", tags.appleDate});
        if (!tags.contentId.isEmpty())
            entries.append({"mdtacom.apple.quicktime.content.identifier", tags.contentId});
        QByteArray keyList = be32(quint32(entries.size()));
        QByteArray items;
        for (int i = 0; i < entries.size(); ++i) {
            keyList += be32(quint32(4 + entries.at(i).first.size())) + entries.at(i).first;
            const QByteArray &text = entries.at(i).second;
            items += be32(quint32(8 + 16 + text.size())) + be32(quint32(i + 1)) + box("data", be32(1) + be32(0) + text);
        }
        moov += box("meta", hdlr + fullBox("keys", 0, keyList) + box("ilst", items));
    }
    if (!tags.day.isEmpty()) {
        const QByteArray text = be16(quint32(tags.day.size())) + be16(0x55c4) + tags.day;
        moov += box("udta", box("\xa9" "day", text));
    }
    file += box("moov", moov);
    return writeBytes(path, file);
}

bool writeJpeg(const QString &path, const ExifDates &dates, int padding)
{
    return writeImage(path, "JPEG", dates, padding);
}

bool writePng(const QString &path, const ExifDates &dates)
{
    return writeImage(path, "PNG", dates, 0);
}

bool setTags(const QString &path, const QList<QPair<QString, QString>> &tags)
{
    muteExiv2();
    try {
        auto image = Exiv2::ImageFactory::open(std::string(QFile::encodeName(path).constData()));
        if (!image.get())
            return false;
        image->readMetadata();
        for (const auto &tag : tags) {
            const std::string key(tag.first.toUtf8().constData());
            const std::string value(tag.second.toUtf8().constData());
            if (tag.first.startsWith(QStringLiteral("Xmp."))) {
                image->xmpData()[key] = value;
            } else {
                Exiv2::ExifKey exifKey(key);
                Exiv2::Value::AutoPtr text = Exiv2::Value::create(Exiv2::asciiString);
                text->read(value);
                image->exifData().add(exifKey, text.get());
            }
        }
        image->writeMetadata();
        return true;
    } catch (const Exiv2::AnyError &) {
        return false;
    } catch (const std::exception &) {
        return false;
    }
}

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(bytes) == bytes.size() && file.flush();
}

bool createNative(const QByteArray &nativePath, bool folder)
{
    if (folder)
        return ::mkdir(nativePath.constData(), 0755) == 0;
    const int fd = ::open(nativePath.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    return fd >= 0 && ::close(fd) == 0;
}

bool setTimes(const QString &path, const QDateTime &modified, const QDateTime &accessed)
{
    if (!modified.isValid())
        return false;
    const timespec times[2] = {toTimespec(accessed.isValid() ? accessed : modified),
                               toTimespec(modified)};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

} // namespace Fixtures
