#pragma once
// The baseline the engine benchmarks measure against: a bare Exiv2 read of one file, as a
// program that only wants the capture time would make it.

#include <exiv2/exiv2.hpp>

#include <string>
#include <vector>

/// Opens path with Exiv2, reads its metadata and looks up the three date keys; text is the
/// first one found. false when Exiv2 cannot read the file.
inline bool bareRead(const std::string &path, std::string &text)
{
    static const std::vector<Exiv2::ExifKey> keys{Exiv2::ExifKey("Exif.Photo.DateTimeOriginal"),
                                                  Exiv2::ExifKey("Exif.Photo.DateTimeDigitized"),
                                                  Exiv2::ExifKey("Exif.Image.DateTime")};
    text.clear();
    try {
        auto image = Exiv2::ImageFactory::open(path);
        if (!image.get())
            return false;
        image->readMetadata();
        Exiv2::ExifData &exif = image->exifData();
        for (const Exiv2::ExifKey &key : keys) {
            const auto it = exif.findKey(key);
            if (it != exif.end() && text.empty())
                text = it->toString();
        }
        return true;
    } catch (...) {
        return false;
    }
}
