#pragma once
// The capture time of a photo, read from its Exif metadata with Exiv2, and the parser of its text.

#include <QString>
#include <QtGlobal>

#include <string>

#include "platform/win32.h"

class QDate;
class QDateTime;
class QTime;

/// What a read of a capture time tells besides the text.
struct XCaptureInfo {
    int iTag = 0;         ///< where the text came from (a CaptureTag)
    /// Why the file could not be read, when that is known: a short Chinese text such as
    /// "文件内容是 Matroska 视频，不是图片"; empty otherwise.
    QString strProblem;
    /// The text is the local wall time of a known UTC instant (a movie's creation time): the
    /// instant tells the two occurrences of a repeated hour apart, which the text cannot.
    bool bInstant = false;
    qint64 iInstant = 0;  ///< seconds since 1970-01-01 UTC, when bInstant
    /// The UTC offset the picture gives its capture text (Exif.Photo.OffsetTimeOriginal for the
    /// original time, OffsetTimeDigitized for the digitized one, else OffsetTime), as stored
    /// ("+09:00"); empty when it gives none.
    QString strOffset;
    /// The camera: Exif make and model in one ("Canon EOS 5D"); empty when the picture names none.
    QString strCamera;
    /// Without an Exif capture text, the first date of the picture's XMP packet
    /// (Xmp.exif.DateTimeOriginal, Xmp.photoshop.DateCreated, Xmp.xmp.CreateDate) as stored.
    QString strXmpDate;
};

/// Capture text of one image file. 0 when the image was read (text may still be empty), -1 when
/// it could not be read; text is always replaced (empty on failure). Never throws.
/// Only the kinds of file meant to be read reach the metadata library, told by their first
/// bytes whatever their name: JPEG, PNG, TIFF and the RAW formats built on it (CR2, ORF, RW2,
/// RAF among them), and with moreTypes HEIF, AVIF and CR3 (without it, those and a movie named
/// as one give 0 and no text, as before); each is opened by the reader of its kind, so that none
/// of the library's other readers (its video readers above all) ever runs. Anything else is -1,
/// with the reason where the kind is known.
/// With moreTypes, phone and camera formats are read too: the Exif of HEIF, AVIF and CR3 files,
/// and the creation time of movies named .mp4, .mov, .m4v or .3gp (any case; a movie under
/// another name is left to Exiv2), as local "yyyy:MM:dd hh:mm:ss" text (a
/// creation date written with its own UTC offset as written; a UTC time in local time; none
/// when it is zero, before 1990 or after next year). Without it, those files give no capture
/// text, as before.
/// With tag, it receives where the text came from (a CaptureTag).
int readCaptureTime(const QString &filePath, QString &text, bool moreTypes = false, int *tag = nullptr);
/// The same, with the reason of a failure and the instant of a movie time in info.
int readCaptureTime(const QString &filePath, QString &text, bool moreTypes, XCaptureInfo *info);
/// The same on byte strings: path in the file-name encoding, text as stored in the image.
int readExifDateTime(const std::string &path, std::string &text, bool moreTypes = false, int *tag = nullptr);
int readExifDateTime(const std::string &path, std::string &text, bool moreTypes, XCaptureInfo *info);
/// Where a capture text came from.
enum CaptureTag {
    CaptureTagNone = 0,
    CaptureTagOriginal,
    CaptureTagDigitized,
    CaptureTagImage,
    CaptureTagMovie,
    CaptureTagFileName,     ///< no capture time of its own: date and time from the file name
    CaptureTagFileNameDate, ///< the same, a date alone
    CaptureTagXmp,          ///< no capture time of its own: the date of its XMP packet
    CaptureTagTakeout,      ///< the same: photoTakenTime of its Google Photos export sidecar
};
/// Sets the metadata library up for the reader once (quiet log, keys, the readers of HEIF and
/// similar files). The reader does it on first use; call it first from the main thread to have
/// it done before any other thread starts.
void initCaptureTimeReader();
/// Removes non-digits from the start, then from the end; returns how many were removed.
int trimNonDigits(std::string &text);
/// Local date-time written in a capture text; the date may be invalid.
QDateTime parseCaptureTime(const QString &text);
/// toSystemTime(parseCaptureTime(text)).
SYSTEMTIME parseCaptureSystemTime(const QString &text);
/// Removes leading characters that are not numeric (Unicode Nd, Nl, No); returns how many.
int removeLeadingNonNumbers(QString &text);
/// The seconds east of UTC of an Exif offset text, "+09:00" or "-05:30" (hours up to 14); false
/// for anything else (empty, "Z", "+9", "+25:00").
bool parseUtcOffset(const QString &text, int &seconds);
/// A date of an XMP packet (ISO 8601: "2021-09-01", "2021-09-01T18:00", "2021-09-01T18:00:00",
/// fractions of a second, "Z" or an offset "+09:00" after): its wall-clock date and time
/// (00:00:00 for a date alone) and, when it says one, its offset. False for anything else or an
/// impossible date or time.
bool parseXmpDate(const QString &text, QDate &date, QTime &time, bool &hasOffset, int &offsetSeconds);
