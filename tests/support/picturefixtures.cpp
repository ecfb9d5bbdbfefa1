// Picture pane fixtures: JPEG and DNG files whose orientation, camera and embedded preview are
// set, with a picture that shows which way up it is.

#include "picturefixtures.h"

#include <exiv2/exiv2.hpp>

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QPainter>

#include "fixtures.h"

namespace Fixtures {

namespace {

bool tag(const QString &path, int orientation, const QString &model, const QImage &thumbnail)
{
    try {
        const QByteArray name = QFile::encodeName(path);
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(std::string(name.constData(), size_t(name.size())));
        image->readMetadata();
        Exiv2::ExifData &exif = image->exifData();
        if (orientation > 0)
            exif["Exif.Image.Orientation"] = uint16_t(orientation);
        if (!model.isEmpty())
            exif["Exif.Image.Model"] = model.toStdString();
        if (!thumbnail.isNull()) {
            QByteArray jpeg;
            QBuffer buffer(&jpeg);
            buffer.open(QIODevice::WriteOnly);
            if (!thumbnail.save(&buffer, "JPEG", 95))
                return false;
            Exiv2::ExifThumb thumb(exif);
            thumb.setJpegThumbnail(reinterpret_cast<const Exiv2::byte *>(jpeg.constData()), long(jpeg.size()));
        }
        image->writeMetadata();
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace

QImage halvesImage(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(0, 0, width / 2, height, Qt::red);
    painter.fillRect(width / 2, 0, width - width / 2, height, Qt::blue);
    return image;
}

bool writeTaggedJpeg(const QString &path, const QImage &image, int orientation, const QString &model,
                     const QImage &thumbnail)
{
    if (!image.save(path, "JPEG", 95))
        return false;
    if (orientation == 0 && model.isEmpty() && thumbnail.isNull())
        return true;
    return tag(path, orientation, model, thumbnail);
}

bool writeDngWithPreview(const QString &path, const QImage &preview, int orientation)
{
    return writeDng(path, ExifDates{QStringLiteral("2021:02:03 04:05:06"), {}, {}})
           && tag(path, orientation, QStringLiteral("Test RAW"), preview);
}

bool writeRafWithJpeg(const QString &path, const QImage &image, int orientation)
{
    const QString jpegPath = path + QStringLiteral(".inner.jpg");
    if (!writeTaggedJpeg(jpegPath, image, orientation, QStringLiteral("Test RAF")))
        return false;
    QFile in(jpegPath);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    const QByteArray jpeg = in.readAll();
    in.close();
    QFile::remove(jpegPath);
    const auto be32 = [](quint32 v) {
        QByteArray b(4, '\0');
        for (int i = 0; i < 4; ++i)
            b[i] = char(v >> (24 - 8 * i));
        return b;
    };
    // The fixed header: magic and version, then at byte 84 where the JPEG lies and its length.
    QByteArray bytes = QByteArray("FUJIFILMCCD-RAW 0201FF383501") + QByteArray(84 - 28, ' ');
    bytes += be32(100) + be32(quint32(jpeg.size())) + QByteArray(8, '\0');
    bytes += jpeg;
    return writeBytes(path, bytes);
}

} // namespace Fixtures
