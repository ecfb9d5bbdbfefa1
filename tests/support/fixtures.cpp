#include "fixtures.h"

#include <exiv2/exiv2.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QColor>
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
        const auto set = [&exif](const char *key, const QString &value) {
            if (!value.isEmpty())
                exif[key] = std::string(value.toUtf8().constData());
        };
        set("Exif.Photo.DateTimeOriginal", dates.original);
        set("Exif.Photo.DateTimeDigitized", dates.digitized);
        set("Exif.Image.DateTime", dates.image);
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

} // namespace

bool writeJpeg(const QString &path, const ExifDates &dates, int padding)
{
    return writeImage(path, "JPEG", dates, padding);
}

bool writePng(const QString &path, const ExifDates &dates)
{
    return writeImage(path, "PNG", dates, 0);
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
