// What the loader of the metadata library reads for the picture pane: the orientation, the camera
// model and the embedded picture best suited to a size.

#include "timesrc/exiv2loader.h"

#include <algorithm>
#include <exiv2/exiv2.hpp>
#include <vector>

#include "timesrc/imagefacts.h"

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
