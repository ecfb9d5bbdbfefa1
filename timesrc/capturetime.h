#pragma once
// The capture time of a photo, read from its Exif metadata with Exiv2, and the parser of its text.

#include <string>

#include "platform/win32.h"

class QDateTime;
class QString;

/// Capture text of one image file. 0 when the image was read (text may still be empty), -1 when
/// it could not be read; text is always replaced (empty on failure). Never throws.
int readCaptureTime(const QString &filePath, QString &text);
/// The same on byte strings: path in the file-name encoding, text as stored in the image.
int readExifDateTime(const std::string &path, std::string &text);
/// Removes non-digits from the start, then from the end; returns how many were removed.
int trimNonDigits(std::string &text);
/// Local date-time written in a capture text; the date may be invalid.
QDateTime parseCaptureTime(const QString &text);
/// toSystemTime(parseCaptureTime(text)).
SYSTEMTIME parseCaptureSystemTime(const QString &text);
/// Removes leading characters that are not numeric (Unicode Nd, Nl, No); returns how many.
int removeLeadingNonNumbers(QString &text);
