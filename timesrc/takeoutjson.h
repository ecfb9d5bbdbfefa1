#pragma once
// The one member of a Google Photos export sidecar that dates its photo, read in place: the
// whole text is checked as strict JSON (RFC 8259, UTF-8) as it is read, and nothing is built.
// What this reading cannot tell for certain is left to Qt's JSON parser (takeout.cpp), so the
// two never disagree: only a plainly valid object with a plainly written timestamp is answered
// here, which is what every export writes.

#include <QtGlobal>

enum class TakeoutScan {
    Found,  ///< a valid object whose photoTakenTime.timestamp is whole digits (1 to 12)
    Absent, ///< a valid object without a usable one (no member, another type, not digits)
    Unsure, ///< anything else: Qt's parser decides (damaged, escapes, fractions, odd UTF-8)
};

/// Reads size bytes at data as a sidecar; with Found, value holds the timestamp's digits read
/// as a number (not yet checked for a plausible year).
TakeoutScan scanTakeoutTimestamp(const char *data, qsizetype size, qint64 &value);
