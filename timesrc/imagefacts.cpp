// The image facts the picture pane shows, read with Exiv2; every Exiv2 error ends as a result.

#include "timesrc/imagefacts.h"

#include <QFile>

#include <algorithm>
#include <exiv2/exiv2.hpp>

#include "timesrc/capturetime.h"

int readImageFacts(const QString &filePath, XImageFacts &facts, int iWanted)
{
    facts = XImageFacts();
    const QByteArray encoded = QFile::encodeName(filePath);
    // A NUL would silently cut the name short and read some other file.
    if (encoded.isEmpty() || encoded.contains('\0'))
        return -1;
    // The same quiet log and file-type readers as the capture time reader.
    initCaptureTimeReader();
    try {
        // The path always names a local file: no URL handling of the path text.
        Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(std::string(encoded.constData(), size_t(encoded.size()))));
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(std::move(io));
        if (!image.get())
            return -1;
        image->readMetadata();
        const Exiv2::ExifData &exif = image->exifData();
        const auto orientation = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
        if (orientation != exif.end() && orientation->count() > 0) {
            const long value = orientation->toLong();
            if (value >= 1 && value <= 8)
                facts.iOrientation = int(value);
        }
        const auto model = exif.findKey(Exiv2::ExifKey("Exif.Image.Model"));
        if (model != exif.end()) {
            const std::string text = model->toString();
            facts.strModel = QString::fromUtf8(text.data(), qsizetype(text.size())).trimmed();
            // Some cameras pad the field with NULs.
            const qsizetype nul = facts.strModel.indexOf(QChar(0));
            if (nul >= 0)
                facts.strModel = facts.strModel.left(nul).trimmed();
        }

        Exiv2::PreviewManager previews(*image);
        Exiv2::PreviewPropertiesList list = previews.getPreviewProperties();
        // Only what Qt reads without extra plugins; the list comes smallest first.
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [](const Exiv2::PreviewProperties &p) {
                                      return p.mimeType_ != "image/jpeg" && p.mimeType_ != "image/png";
                                  }),
                   list.end());
        std::stable_sort(list.begin(), list.end(), [](const Exiv2::PreviewProperties &a, const Exiv2::PreviewProperties &b) {
            return std::max(a.width_, a.height_) < std::max(b.width_, b.height_);
        });
        const Exiv2::PreviewProperties *chosen = nullptr;
        for (const Exiv2::PreviewProperties &p : list) {
            chosen = &p;
            if (int(std::max(p.width_, p.height_)) >= iWanted)
                break;
        }
        if (chosen) {
            const Exiv2::PreviewImage picture = previews.getPreviewImage(*chosen);
            facts.baPreview = QByteArray(reinterpret_cast<const char *>(picture.pData()), qsizetype(picture.size()));
            facts.iPreviewWidth = int(chosen->width_);
            facts.iPreviewHeight = int(chosen->height_);
        }
        return 0;
    } catch (const Exiv2::AnyError &) {
    } catch (const std::exception &) {
    } catch (...) {
    }
    facts = XImageFacts();
    return -1;
}
