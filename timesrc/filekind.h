#pragma once
// What the first bytes of a file say it is, whatever its name, and the texts that say why a file
// of a kind that is not read gives no capture time. No metadata library here.

#include <QString>

#include <cstddef>
#include <string>

// ---- The kind of a file, from its first bytes ----
//
// Exiv2 picks its reader by the content of a file, whatever its name, and Debian's 0.27 brings
// video readers (ASF, Matroska, QuickTime, RIFF) that crash on small damaged files. So the kind
// is told here, and the loader of the metadata library (exiv2loader.h) gives Exiv2 only the kinds
// meant to be read, each through the reader of its own kind, which checks the kind again and
// reads nothing else.

enum class Kind {
    Unknown, Jpeg, Png, Tiff, Cr2, Orf, Rw2, Raf, HeifFamily,
    // Not read: told apart only to say what the file is.
    IsoMovie, QuickTime, Asf, Matroska, Avi, Wave, WebP, Riff, Gif, Bmp
};

/// The kind that the first n bytes of a file (those there are, up to 512) name.
Kind fileKind(const unsigned char *head, size_t n);
/// The four characters at type name a box that QuickTime files from before the file-type box
/// begin with.
bool isQuickTimeLeadBox(const char *type);
/// The four characters at brand name a brand of pictures in ISO media boxes (HEIF, AVIF, CR3),
/// as the file-type box of such a picture names it.
bool isPictureBrand(const char *brand);
/// The name of a kind that is read, for the text of a damaged file.
const char *kindName(Kind kind);
/// Why a file of a kind that is not read gives no capture time.
QString refusalText(Kind kind);
/// The name in path ends in .mp4, .mov, .m4v or .3gp, in any case.
bool hasMovieSuffix(const std::string &path);
