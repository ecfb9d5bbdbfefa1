// The kind of a file told from its first bytes, and the texts of the kinds that are not read.

#include "timesrc/filekind.h"

#include <QtGlobal>

#include <cstring>

#include "timesrc/byteorder.h"

namespace {

bool startsWith(const unsigned char *head, size_t n, const char *magic, size_t length, size_t at = 0)
{
    return n >= at + length && std::memcmp(head + at, magic, length) == 0;
}

} // namespace

bool isQuickTimeLeadBox(const char *type)
{
    for (const char *lead : {"moov", "mdat", "wide", "free", "skip", "pnot"}) {
        if (std::memcmp(type, lead, 4) == 0)
            return true;
    }
    return false;
}

bool isPictureBrand(const char *brand)
{
    static const char *const pictureBrands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm",
                                                "hevs", "mif1", "msf1", "miaf", "avif", "avis", "crx "};
    for (const char *picture : pictureBrands) {
        if (std::memcmp(brand, picture, 4) == 0)
            return true;
    }
    return false;
}

Kind fileKind(const unsigned char *head, size_t n)
{
    if (startsWith(head, n, "\xFF\xD8\xFF", 3))
        return Kind::Jpeg;
    if (startsWith(head, n, "\x89PNG\r\n\x1A\n", 8))
        return Kind::Png;
    if (startsWith(head, n, "II*\0", 4) || startsWith(head, n, "MM\0*", 4))
        return startsWith(head, n, "CR\x02", 3, 8) ? Kind::Cr2 : Kind::Tiff;
    if (startsWith(head, n, "IIRO", 4) || startsWith(head, n, "IIRS", 4) || startsWith(head, n, "MMOR", 4))
        return Kind::Orf;
    if (startsWith(head, n, "IIU\0", 4))
        return Kind::Rw2;
    if (startsWith(head, n, "FUJIFILMCCD-RAW ", 16))
        return Kind::Raf;
    if (startsWith(head, n, "ftyp", 4, 4)) {
        // The major brand, then the compatible ones after the minor version.
        const size_t end = qMin<size_t>(n, qMax<size_t>(8, be32At(head)));
        for (size_t at = 8; at + 4 <= end; at += at == 8 ? 8 : 4) {
            if (isPictureBrand(reinterpret_cast<const char *>(head) + at))
                return Kind::HeifFamily;
        }
        return Kind::IsoMovie;
    }
    if (n >= 8 && isQuickTimeLeadBox(reinterpret_cast<const char *>(head) + 4))
        return Kind::QuickTime;
    if (startsWith(head, n, "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16))
        return Kind::Asf;
    if (startsWith(head, n, "\x1A\x45\xDF\xA3", 4))
        return Kind::Matroska;
    if (startsWith(head, n, "RIFF", 4)) {
        if (startsWith(head, n, "AVI ", 4, 8))
            return Kind::Avi;
        if (startsWith(head, n, "WAVE", 4, 8))
            return Kind::Wave;
        if (startsWith(head, n, "WEBP", 4, 8))
            return Kind::WebP;
        return Kind::Riff;
    }
    if (startsWith(head, n, "GIF87a", 6) || startsWith(head, n, "GIF89a", 6))
        return Kind::Gif;
    if (startsWith(head, n, "BM", 2) && n >= 14 && head[6] == 0 && head[7] == 0 && head[8] == 0 && head[9] == 0)
        return Kind::Bmp;
    return Kind::Unknown;
}

const char *kindName(Kind kind)
{
    switch (kind) {
    case Kind::Jpeg:
        return "JPEG";
    case Kind::Png:
        return "PNG";
    case Kind::Tiff:
        return "TIFF";
    case Kind::Cr2:
        return "CR2";
    case Kind::Orf:
        return "ORF";
    case Kind::Rw2:
        return "RW2";
    case Kind::Raf:
        return "RAF";
    case Kind::HeifFamily:
        return "HEIF";
    default:
        return nullptr;
    }
}

QString refusalText(Kind kind)
{
    switch (kind) {
    case Kind::IsoMovie:
    case Kind::QuickTime:
        return QStringLiteral("文件内容是 MP4/QuickTime 视频，不是图片");
    case Kind::Asf:
        return QStringLiteral("文件内容是 ASF/WMV 视频，不是图片");
    case Kind::Matroska:
        return QStringLiteral("文件内容是 Matroska 视频，不是图片");
    case Kind::Avi:
        return QStringLiteral("文件内容是 AVI 视频，不是图片");
    case Kind::Wave:
        return QStringLiteral("文件内容是 WAV 音频，不是图片");
    case Kind::WebP:
        return QStringLiteral("文件内容是 WebP 图片，不读取这种格式");
    case Kind::Gif:
        return QStringLiteral("文件内容是 GIF 图片，不读取这种格式");
    case Kind::Bmp:
        return QStringLiteral("文件内容是 BMP 图片，不读取这种格式");
    case Kind::Riff:
        return QStringLiteral("文件内容是 RIFF 容器，不是图片");
    default:
        return QStringLiteral("文件内容不是可读取的图片格式");
    }
}

bool hasMovieSuffix(const std::string &path)
{
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos || path.size() - dot != 4)
        return false;
    char suffix[4] = {};
    for (size_t i = 0; i < 3; ++i) {
        const char c = path[dot + 1 + i];
        suffix[i] = c >= 'A' && c <= 'Z' ? char(c + 32) : c;
    }
    for (const char *movie : {"mp4", "mov", "m4v", "3gp"}) {
        if (std::memcmp(suffix, movie, 3) == 0)
            return true;
    }
    return false;
}
