#pragma once
// Dates that travel beside or inside a file that lost its capture time: its XMP packet and the
// sidecar of a Google Photos export (DateFromExport).

struct XFileRecord;

/// Gives record, which has no usable capture time of its own, the first of these dates it
/// has, as its capture time (iPhotoFlag 1): the date of its XMP packet, then photoTakenTime of
/// its Takeout sidecar (UTC, shown in local time). A record with neither is left as it was.
void takeExportDate(XFileRecord &record);
