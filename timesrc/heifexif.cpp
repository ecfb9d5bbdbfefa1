// HEIF item boxes: iinf for the Exif item, iloc for where its bytes lie, iref for the picture it
// describes, and the TIFF block in those bytes.

#include "timesrc/heifexif.h"

#include <QtGlobal>

#include <cstring>
#include <map>

#include "timesrc/byteorder.h"
#include "timesrc/moviebox.h"

namespace {

/// An Exif block larger than this is no Exif block (the JPEG segment that holds one takes 64 KiB).
constexpr quint64 kMaxExif = 4 * 1024 * 1024;

/// Reads a big-endian unsigned integer of size bytes (0, 2, 4 or 8) at pos, moving pos on.
bool readUnsigned(XMovieFile &file, quint64 &pos, quint64 end, int size, quint64 &value)
{
    value = 0;
    if (size == 0)
        return true;
    if ((size != 2 && size != 4 && size != 8) || end < pos || end - pos < quint64(size))
        return false;
    unsigned char bytes[8];
    if (!file.read(pos, bytes, size_t(size)))
        return false;
    for (int i = 0; i < size; ++i)
        value = (value << 8) | bytes[i];
    pos += quint64(size);
    return true;
}

bool isType(const XBox &box, const char *type)
{
    return std::memcmp(box.type, type, 4) == 0;
}

struct Extent {
    quint64 offset;
    quint64 length;
};

struct Location {
    int construction = 0; ///< 0 in the file, 1 in idat
    std::vector<Extent> extents;
};

/// The item IDs of infe entries of type Exif.
bool readItemInfo(XMovieFile &file, const XBox &iinf, std::vector<quint32> &exifItems)
{
    unsigned char head[4];
    if (!file.read(iinf.begin, head, 4))
        return false;
    quint64 pos = iinf.begin + 4;
    quint64 count = 0;
    if (!readUnsigned(file, pos, iinf.end, head[0] == 0 ? 2 : 4, count))
        return false;
    return file.children(pos, iinf.end, [&](const XBox &infe) {
        if (!isType(infe, "infe"))
            return true;
        unsigned char entry[12];
        if (infe.end - infe.begin < 12 || !file.read(infe.begin, entry, 12))
            return true;
        const int version = entry[0];
        if (version == 2 && std::memcmp(entry + 8, "Exif", 4) == 0) {
            exifItems.push_back((quint32(entry[4]) << 8) | entry[5]);
        } else if (version == 3) {
            unsigned char type[4];
            if (infe.end - infe.begin >= 14 && file.read(infe.begin + 10, type, 4) && std::memcmp(type, "Exif", 4) == 0)
                exifItems.push_back(be32At(entry + 4));
        }
        return true;
    });
}

/// Where each item's bytes lie.
bool readLocations(XMovieFile &file, const XBox &iloc, std::map<quint32, Location> &locations)
{
    unsigned char head[6];
    if (iloc.end - iloc.begin < 6 || !file.read(iloc.begin, head, 6))
        return false;
    const int version = head[0];
    if (version > 2)
        return false;
    const int offsetSize = head[4] >> 4, lengthSize = head[4] & 0x0f;
    const int baseSize = head[5] >> 4, indexSize = version > 0 ? head[5] & 0x0f : 0;
    quint64 pos = iloc.begin + 6;
    quint64 count = 0;
    if (!readUnsigned(file, pos, iloc.end, version < 2 ? 2 : 4, count))
        return false;
    for (quint64 i = 0; i < count; ++i) {
        quint64 id = 0, method = 0, reference = 0, base = 0, extents = 0;
        if (!readUnsigned(file, pos, iloc.end, version < 2 ? 2 : 4, id))
            return false;
        if (version > 0 && !readUnsigned(file, pos, iloc.end, 2, method))
            return false;
        if (!readUnsigned(file, pos, iloc.end, 2, reference) || !readUnsigned(file, pos, iloc.end, baseSize, base)
            || !readUnsigned(file, pos, iloc.end, 2, extents))
            return false;
        Location location;
        location.construction = int(method & 0x0f);
        for (quint64 e = 0; e < extents; ++e) {
            quint64 index = 0, offset = 0, length = 0;
            if (!readUnsigned(file, pos, iloc.end, indexSize, index) || !readUnsigned(file, pos, iloc.end, offsetSize, offset)
                || !readUnsigned(file, pos, iloc.end, lengthSize, length))
                return false;
            if (offset > ~quint64(0) - base)
                return false;
            location.extents.push_back({base + offset, length});
        }
        // Only items kept in this file (no data reference to another).
        if (reference == 0)
            locations[quint32(id)] = std::move(location);
    }
    return true;
}

/// The items each item describes (cdsc references), by the describing item.
bool readReferences(XMovieFile &file, const XBox &iref, std::multimap<quint32, quint32> &describes)
{
    unsigned char head[4];
    if (!file.read(iref.begin, head, 4))
        return false;
    const int idSize = head[0] == 0 ? 2 : 4;
    return file.children(iref.begin + 4, iref.end, [&](const XBox &reference) {
        if (!isType(reference, "cdsc"))
            return true;
        quint64 pos = reference.begin, from = 0, count = 0;
        if (!readUnsigned(file, pos, reference.end, idSize, from) || !readUnsigned(file, pos, reference.end, 2, count))
            return true;
        for (quint64 i = 0; i < count; ++i) {
            quint64 to = 0;
            if (!readUnsigned(file, pos, reference.end, idSize, to))
                break;
            describes.emplace(quint32(from), quint32(to));
        }
        return true;
    });
}

/// The TIFF header's position in an Exif item's bytes: after the 4-byte offset that leads them,
/// or after the "Exif\0\0" some writers put there.
bool tiffAt(const std::vector<unsigned char> &item, size_t &start)
{
    const auto tiffHeader = [&item](size_t at) {
        return at + 8 <= item.size()
            && ((item[at] == 'I' && item[at + 1] == 'I' && item[at + 2] == 42 && item[at + 3] == 0)
                || (item[at] == 'M' && item[at + 1] == 'M' && item[at + 2] == 0 && item[at + 3] == 42));
    };
    if (item.size() < 12)
        return false;
    const quint64 offset = be32At(item.data());
    if (offset < item.size() - 4 && tiffHeader(size_t(4 + offset))) {
        start = size_t(4 + offset);
        return true;
    }
    if (std::memcmp(item.data() + 4, "Exif\0\0", 6) == 0 && tiffHeader(10)) {
        start = 10;
        return true;
    }
    if (tiffHeader(4)) {
        start = 4;
        return true;
    }
    return false;
}

} // namespace

bool heifExifBlock(const std::string &path, std::vector<unsigned char> &tiff)
{
    tiff.clear();
    XMovieFile file(path);
    XBox meta = {};
    bool haveMeta = false;
    file.children(0, file.size(), [&](const XBox &box) {
        if (isType(box, "meta")) {
            meta = box;
            haveMeta = true;
            return false;
        }
        return true;
    });
    // meta is a full box: its children follow four bytes of version and flags.
    if (!haveMeta || meta.end - meta.begin < 4)
        return false;
    std::vector<quint32> exifItems;
    std::map<quint32, Location> locations;
    std::multimap<quint32, quint32> describes;
    quint32 primary = 0;
    XBox idat = {};
    bool haveIdat = false;
    const bool whole = file.children(meta.begin + 4, meta.end, [&](const XBox &box) {
        if (isType(box, "iinf"))
            return readItemInfo(file, box, exifItems);
        if (isType(box, "iloc"))
            return readLocations(file, box, locations);
        if (isType(box, "iref"))
            return readReferences(file, box, describes);
        if (isType(box, "pitm")) {
            unsigned char head[4];
            quint64 pos = box.begin + 4, id = 0;
            if (file.read(box.begin, head, 4) && readUnsigned(file, pos, box.end, head[0] == 0 ? 2 : 4, id))
                primary = quint32(id);
            return true;
        }
        if (isType(box, "idat")) {
            idat = box;
            haveIdat = true;
        }
        return true;
    });
    if (!whole || exifItems.empty())
        return false;
    // Of several Exif items, the one that describes the primary picture.
    quint32 chosen = exifItems.front();
    for (const quint32 item : exifItems) {
        const auto range = describes.equal_range(item);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == primary)
                chosen = item;
        }
    }
    const auto found = locations.find(chosen);
    if (found == locations.end() || found->second.construction > 1 || (found->second.construction == 1 && !haveIdat))
        return false;
    std::vector<unsigned char> item;
    for (const Extent &extent : found->second.extents) {
        quint64 begin = extent.offset, length = extent.length;
        quint64 end = file.size();
        if (found->second.construction == 1) {
            if (begin > idat.end - idat.begin)
                return false;
            begin += idat.begin;
            end = idat.end;
        }
        // A length of 0 reaches to the end of where the item lies.
        if (length == 0 && begin <= end)
            length = end - begin;
        if (begin > end || length > end - begin || length > kMaxExif - item.size())
            return false;
        const size_t at = item.size();
        item.resize(at + size_t(length));
        if (!file.read(begin, item.data() + at, size_t(length)))
            return false;
    }
    size_t start = 0;
    if (!tiffAt(item, start))
        return false;
    tiff.assign(item.begin() + qsizetype(start), item.end());
    return true;
}
