#pragma once
// What the photo time of a record is beyond its capture text: dates that travel beside or inside
// a file that lost its capture time (its XMP packet and the sidecar of a Google Photos export,
// DateFromExport), and the true instant of a capture text with its own UTC offset.

#include <QString>
#include <QtGlobal>
struct XFileRecord;

/// With offset a valid UTC offset ("+09:00"), makes the record's photo time, just taken from its
/// capture text as local time here, the true instant it names, and keeps the wall clock for its
/// folder (bPhotoWall). Anything else leaves the record as it was.
void takeCaptureOffset(XFileRecord &record, const QString &offset);

/// Gives record, which has no usable capture time of its own, the first of these dates it
/// has, as its capture time (iPhotoFlag 1): the date of its XMP packet (with an offset, its true
/// instant, the folder by its wall clock), then photoTakenTime of its Takeout sidecar (UTC, shown
/// in local time). A record with neither is left as it was.
/// takeoutFound and takeoutSeconds: what the read of the file found in its sidecar.
void takeExportDate(XFileRecord &record, bool takeoutFound, qint64 takeoutSeconds);

/// Whether takeExportDate takes the XMP packet's date xmpDate (of a record without a usable
/// capture time): the sidecar's bytes are then not needed, only where it lies.
bool xmpDateTaken(const QString &xmpDate);

/// The reason for the folder time (folderTimeReason) with what more is known of the photo time:
/// its UTC offset ("UTC+09:00") and its clock correction ("已校正 +01:00:00"), in the brackets
/// after the time's name: "拍摄时间（UTC+09:00） Exif.Photo.DateTimeOriginal" (the original
/// capture time's "（原始）" gives way to them). Unchanged without either.
QString photoTimeReason(const QString &reason, const XFileRecord &record);
/// The clock correction of the record's camera (TimeShifts, rules/timeshift.h) applied to its
/// photo time, when it has one of its own (iPhotoFlag 1): its folder time and its instant move by
/// the shift, iTimeShift says by how much. The camera is the one its photo names, or for one that
/// names none "未知相机" and its source folder.
class XPath;
void applyTimeShift(XFileRecord &record, const XPath &settings);
