#pragma once
// Fixtures for tests and benchmarks: small real image files (written with Qt, tagged with Exiv2).

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>

namespace Fixtures {

/// Exif date texts to store; an empty text leaves its key out.
struct ExifDates {
    QString original;  ///< Exif.Photo.DateTimeOriginal
    QString digitized; ///< Exif.Photo.DateTimeDigitized
    QString image;     ///< Exif.Image.DateTime
};

/// A small real JPEG written by Qt, with the given dates. With padding > 0 an Exif comment of that
/// many bytes is added, so the Exif block has the size of a real camera's. No Exif block at all
/// when every date is empty and padding is 0. Returns false when anything failed.
bool writeJpeg(const QString &path, const ExifDates &dates = {}, int padding = 0);
/// The same for a small PNG (Exif in an eXIf/zTXt chunk as Exiv2 writes it).
bool writePng(const QString &path, const ExifDates &dates = {});
/// A minimal HEIF file (no picture) carrying an Exif item with the dates, built box by box:
/// ftyp with the major brand given (heic, avif, mif1, ...), meta with hdlr, iinf (one 'Exif'
/// item) and iloc pointing into mdat, and mdat holding the Exif payload (a 4-byte offset prefix,
/// then the TIFF header). Returns false when anything failed.
bool writeHeif(const QString &path, const ExifDates &dates, const QByteArray &brand = QByteArrayLiteral("heic"));
/// A minimal DNG: a TIFF of one grey pixel with a DNGVersion tag, built by hand, then given the
/// dates by Exiv2 as a camera would (in IFD0 and its Exif IFD). Returns false when anything failed.
bool writeDng(const QString &path, const ExifDates &dates);

/// What a minimal movie file holds (see writeMovie).
struct MovieTags {
    QByteArray brand = QByteArrayLiteral("isom"); ///< ftyp major brand; empty: no ftyp box at all
    int headerVersion = 0;  ///< mvhd version: 0 (32-bit times) or 1 (64-bit times)
    quint64 creation = 0;   ///< mvhd creation time, seconds since 1904-01-01 UTC
    QByteArray appleDate;   ///< com.apple.quicktime.creationdate in moov/meta (keys, ilst); empty: none
    QByteArray day;         ///< a QuickTime ©day text in moov/udta; empty: none
    /// com.apple.quicktime.content.identifier in moov/meta, as a Live Photo's movie has; empty: none
    QByteArray contentId;
};
/// A minimal movie: ftyp, an mdat of a few bytes, then moov with mvhd (and the tags asked for),
/// built box by box. Returns false when anything failed.
bool writeMovie(const QString &path, const MovieTags &tags);
/// Seconds since 1904-01-01 UTC, the epoch of movie headers, of a UTC date-time.
quint64 movieSeconds(const QDateTime &utc);

/// Sets text tags of an existing picture with Exiv2, each key as Exiv2 names it
/// ("Exif.Photo.OffsetTimeOriginal", "Exif.Image.Make", "Xmp.xmp.CreateDate"; a key by number
/// such as "Exif.Photo.0x9011" works too). Returns false when anything failed.
bool setTags(const QString &path, const QList<QPair<QString, QString>> &tags);

/// Writes bytes as they are (a text file named .jpg, a truncated image, ...).
bool writeBytes(const QString &path, const QByteArray &bytes);
/// Creates an empty file (or, with folder, a folder) under a path given as the bytes the file
/// system takes, so that names that are not valid UTF-8 can be made. false when it failed.
bool createNative(const QByteArray &nativePath, bool folder = false);
/// Sets the last-modification and last-access times of path (local date-times; an invalid
/// accessed means the same as modified). Returns false when it failed.
bool setTimes(const QString &path, const QDateTime &modified, const QDateTime &accessed = {});

} // namespace Fixtures
