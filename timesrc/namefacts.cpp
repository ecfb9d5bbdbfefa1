// The facts a pass names and groups files by, read with bounds-checked code of our own where the
// metadata library does not decode them (Apple's maker note, QuickTime's metadata keys).

#include "timesrc/namefacts.h"

#include <QFile>

#include <cstring>
#include <vector>

#include "timesrc/exiv2loader.h"

namespace {

const char kContentIdKey[] = "com.apple.quicktime.content.identifier";
/// The most of a movie's moov atom read: a short clip's is some kilobytes, a long film's a few
/// megabytes; more is no phone's Live Photo.
constexpr qint64 kMaxMoov = 8 * 1024 * 1024;

uint32_t be32(const unsigned char *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

uint64_t be64(const unsigned char *p)
{
    return uint64_t(be32(p)) << 32 | be32(p + 4);
}

QString trimmedText(const std::string &text)
{
    QString s = QString::fromUtf8(text.data(), qsizetype(text.size()));
    const qsizetype nul = s.indexOf(QChar(0));
    if (nul >= 0)
        s.truncate(nul);
    return s.trimmed();
}

/// The atoms directly inside data[from, to): each with its type and body, sizes checked.
template <typename F>
void forEachAtom(const unsigned char *data, size_t from, size_t to, F &&f)
{
    size_t at = from;
    while (at + 8 <= to) {
        uint64_t size = be32(data + at);
        size_t header = 8;
        if (size == 1) {
            if (at + 16 > to)
                return;
            size = be64(data + at + 8);
            header = 16;
        } else if (size == 0) {
            size = to - at;
        }
        if (size < header || size > to - at)
            return;
        if (!f(data + at + 4, at + header, size_t(at + size)))
            return;
        at += size_t(size);
    }
}

bool isType(const unsigned char *type, const char *name)
{
    return std::memcmp(type, name, 4) == 0;
}

/// The content identifier in a meta atom's body [from, to) (a QuickTime meta: hdlr, keys, ilst).
QString metaContentId(const unsigned char *d, size_t from, size_t to)
{
    // An ISO meta has a version and flags before its children; QuickTime's has none.
    if (to - from >= 8 && be32(d + from) == 0 && !isType(d + from + 4, "hdlr"))
        from += 4;
    uint32_t wanted = 0;
    QString id;
    forEachAtom(d, from, to, [&](const unsigned char *type, size_t body, size_t end) {
        if (isType(type, "keys") && end - body >= 8) {
            const uint32_t count = be32(d + body + 4);
            size_t at = body + 8;
            for (uint32_t i = 1; i <= count && at + 8 <= end; ++i) {
                const uint32_t size = be32(d + at);
                if (size < 8 || size > end - at)
                    break;
                const size_t nameLength = size - 8;
                if (nameLength == sizeof(kContentIdKey) - 1 && std::memcmp(d + at + 8, kContentIdKey, nameLength) == 0)
                    wanted = i;
                at += size;
            }
        } else if (isType(type, "ilst") && wanted != 0) {
            forEachAtom(d, body, end, [&](const unsigned char *item, size_t itemBody, size_t itemEnd) {
                if (be32(item) != wanted)
                    return true;
                forEachAtom(d, itemBody, itemEnd, [&](const unsigned char *dataType, size_t valueAt, size_t valueEnd) {
                    // data: a type (1: UTF-8) and a locale, then the text.
                    if (isType(dataType, "data") && valueEnd - valueAt >= 8 && be32(d + valueAt) == 1)
                        id = trimmedText(std::string(reinterpret_cast<const char *>(d + valueAt + 8), valueEnd - valueAt - 8));
                    return id.isEmpty();
                });
                return id.isEmpty();
            });
        }
        return id.isEmpty();
    });
    return id;
}

bool isMovieName(const QString &path)
{
    const QString lower = path.toLower();
    return lower.endsWith(QLatin1String(".mov")) || lower.endsWith(QLatin1String(".mp4"))
        || lower.endsWith(QLatin1String(".m4v")) || lower.endsWith(QLatin1String(".3gp"));
}

} // namespace

QString appleMakerNoteContentId(const unsigned char *data, size_t size)
{
    static const char header[] = "Apple iOS";
    if (!data || size < 16 || std::memcmp(data, header, sizeof(header)) != 0)
        return QString();
    const bool big = data[12] == 'M' && data[13] == 'M';
    if (!big && !(data[12] == 'I' && data[13] == 'I'))
        return QString();
    const auto u16 = [&](size_t at) { return big ? uint32_t(data[at]) << 8 | data[at + 1] : uint32_t(data[at + 1]) << 8 | data[at]; };
    const auto u32 = [&](size_t at) { return big ? u16(at) << 16 | u16(at + 2) : u16(at + 2) << 16 | u16(at); };
    const size_t ifd = 14;
    const uint32_t count = u16(ifd);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t entry = ifd + 2 + size_t(i) * 12;
        if (entry + 12 > size)
            break;
        if (u16(entry) != 0x0011 || u16(entry + 2) != 2)
            continue;
        const uint32_t length = u32(entry + 4);
        // Offsets count from the start of the note; four bytes or fewer stand in the entry.
        const size_t at = length <= 4 ? entry + 8 : size_t(u32(entry + 8));
        if (length == 0 || at > size || length > size - at)
            return QString();
        return trimmedText(std::string(reinterpret_cast<const char *>(data + at), length));
    }
    return QString();
}

QString quickTimeContentId(const QString &filePath)
{
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const qint64 fileSize = file.size();
    qint64 at = 0;
    // The top level is walked by reading each atom's header alone: the movie's data comes first
    // in some files and may be gigabytes.
    while (at + 8 <= fileSize) {
        unsigned char head[16];
        if (!file.seek(at) || file.read(reinterpret_cast<char *>(head), 16) < 8)
            return QString();
        uint64_t size = be32(head);
        qint64 header = 8;
        if (size == 1) {
            size = be64(head + 8);
            header = 16;
        } else if (size == 0) {
            size = uint64_t(fileSize - at);
        }
        if (size < uint64_t(header) || size > uint64_t(fileSize - at))
            return QString();
        if (isType(head + 4, "moov")) {
            if (qint64(size) - header > kMaxMoov)
                return QString();
            if (!file.seek(at + header))
                return QString();
            const QByteArray moov = file.read(qint64(size) - header);
            const auto *d = reinterpret_cast<const unsigned char *>(moov.constData());
            QString id;
            forEachAtom(d, 0, size_t(moov.size()), [&](const unsigned char *type, size_t body, size_t end) {
                if (isType(type, "meta"))
                    id = metaContentId(d, body, end);
                return id.isEmpty();
            });
            return id;
        }
        at += qint64(size);
    }
    return QString();
}

XNameFileFacts readNameFacts(const QString &filePath, bool moreTypes)
{
    XNameFileFacts facts;
    facts.bRead = true;
    if (isMovieName(filePath)) {
        facts.strContentId = quickTimeContentId(filePath);
        return facts;
    }
    XExiv2Loader loader;
    if (loader.load(QFile::encodeName(filePath).toStdString(), moreTypes) == 0)
        loader.readNameFacts(facts);
    return facts;
}
