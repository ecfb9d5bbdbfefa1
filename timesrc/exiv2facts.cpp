// What the loader of the metadata library reads for the picture pane (the orientation, the camera
// model and the embedded picture best suited to a size) and for a pass's names and groups (the
// camera, the sub-second, the file number and the bytes of Apple's maker note).

#include "timesrc/exiv2loader.h"

#include <algorithm>
#include <exiv2/exiv2.hpp>
#include <vector>

#include "timesrc/imagefacts.h"
#include "timesrc/namefacts.h"

namespace {

/// One picture the file carries, as a candidate for the preview.
struct Candidate {
    long width = 0;
    long height = 0;
    const Exiv2::PreviewProperties *properties = nullptr; ///< null: the RAW file's own JPEG
};

void factsOf(Exiv2::Image &image, const std::vector<unsigned char> &embedded, XImageFacts &facts, int iWanted)
{
    const Exiv2::ExifData &exif = image.exifData();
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

    Exiv2::PreviewManager previews(image);
    const Exiv2::PreviewPropertiesList list = previews.getPreviewProperties();
    std::vector<Candidate> candidates;
    // Only what Qt reads without extra plugins.
    for (const Exiv2::PreviewProperties &p : list) {
        if (p.mimeType_ == "image/jpeg" || p.mimeType_ == "image/png")
            candidates.push_back({long(p.width_), long(p.height_), &p});
    }
    // A RAF or RW2 file's own JPEG, which is the picture read here, is its largest preview.
    if (!embedded.empty() && image.pixelWidth() > 0 && image.pixelHeight() > 0)
        candidates.push_back({long(image.pixelWidth()), long(image.pixelHeight()), nullptr});
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate &a, const Candidate &b) {
        return std::max(a.width, a.height) < std::max(b.width, b.height);
    });
    const Candidate *chosen = nullptr;
    for (const Candidate &c : candidates) {
        chosen = &c;
        if (std::max(c.width, c.height) >= long(iWanted))
            break;
    }
    if (!chosen)
        return;
    if (chosen->properties) {
        const Exiv2::PreviewImage picture = previews.getPreviewImage(*chosen->properties);
        facts.baPreview = QByteArray(reinterpret_cast<const char *>(picture.pData()), qsizetype(picture.size()));
        facts.baPreviewFormat = chosen->properties->mimeType_ == "image/png" ? QByteArrayLiteral("png") : QByteArrayLiteral("jpeg");
    } else {
        facts.baPreview = QByteArray(reinterpret_cast<const char *>(embedded.data()), qsizetype(embedded.size()));
        facts.baPreviewFormat = QByteArrayLiteral("jpeg");
    }
    facts.iPreviewWidth = int(chosen->width);
    facts.iPreviewHeight = int(chosen->height);
}

} // namespace

int XExiv2Loader::readFacts(XImageFacts &facts, int iWanted)
{
    if (!m_image)
        return -1;
    return shielded([&] {
        factsOf(*m_image, m_embedded, facts, iWanted);
        return 0;
    });
}

namespace {

/// A text value of the Exif as far as its first NUL, trimmed.
QString exifText(const std::string &text)
{
    QString s = QString::fromUtf8(text.data(), qsizetype(text.size()));
    const qsizetype nul = s.indexOf(QChar(0));
    if (nul >= 0)
        s.truncate(nul);
    return s.trimmed();
}

} // namespace

int XExiv2Loader::readNameFacts(XNameFileFacts &facts)
{
    if (!m_image)
        return -1;
    return shielded([&] {
        const Exiv2::ExifData &exif = m_image->exifData();
        const auto text = [&exif](const char *key) {
            const auto it = exif.findKey(Exiv2::ExifKey(key));
            return it == exif.end() ? QString() : exifText(it->toString());
        };
        facts.strCamera = text("Exif.Image.Model");
        QString sub = text("Exif.Photo.SubSecTimeOriginal");
        if (sub.isEmpty())
            sub = text("Exif.Photo.SubSecTime");
        // "5" is half a second and "05" a twentieth: the digits are a fraction.
        qsizetype digits = 0;
        while (digits < sub.size() && digits < 6 && sub.at(digits).unicode() >= '0' && sub.at(digits).unicode() <= '9')
            ++digits;
        if (digits > 0)
            facts.iSubSec = sub.left(digits).leftJustified(6, QLatin1Char('0')).toInt();
        const auto number = exif.findKey(Exiv2::ExifKey("Exif.Canon.FileNumber"));
        if (number != exif.end() && number->count() > 0)
            facts.iFileNumber = number->toLong();
        const auto note = exif.findKey(Exiv2::ExifKey("Exif.Photo.MakerNote"));
        if (note != exif.end() && note->size() > 0) {
            std::vector<unsigned char> bytes(note->size());
            note->copy(bytes.data(), Exiv2::bigEndian);
            facts.strContentId = appleMakerNoteContentId(bytes.data(), bytes.size());
        }
        return 0;
    });
}
