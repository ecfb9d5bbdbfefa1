#pragma once
// The capture time of a photo, read from its Exif metadata with Exiv2, and the parser of its text.

#include <string>

#include "platform/win32.h"

class QDateTime;
class QString;

/// Capture text of one image file. 0 when the image was read (text may still be empty), -1 when
/// it could not be read; text is always replaced (empty on failure). Never throws.
/// With moreTypes, phone and camera formats are read too: the Exif of HEIF, AVIF and CR3 files,
/// and the creation time of movies named .mp4, .mov, .m4v or .3gp (any case; a movie under
/// another name is left to Exiv2), as local "yyyy:MM:dd hh:mm:ss" text (a
/// creation date written with its own UTC offset as written; a UTC time in local time; none
/// when it is zero or before 1990). Without it, those files give no capture text, as before.
/// With tag, it receives where the text came from (a CaptureTag).
int readCaptureTime(const QString &filePath, QString &text, bool moreTypes = false, int *tag = nullptr);
/// The same on byte strings: path in the file-name encoding, text as stored in the image.
int readExifDateTime(const std::string &path, std::string &text, bool moreTypes = false, int *tag = nullptr);
/// Where a capture text came from.
enum CaptureTag {
    CaptureTagNone = 0,
    CaptureTagOriginal,
    CaptureTagDigitized,
    CaptureTagImage,
    CaptureTagMovie,
    CaptureTagFileName,     ///< no capture time of its own: date and time from the file name
    CaptureTagFileNameDate, ///< the same, a date alone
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
