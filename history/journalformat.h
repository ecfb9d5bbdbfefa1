#pragma once
// The journal's format, shared by its writer (xjournal.cpp) and its reader (journalreader.cpp):
// the escaping of paths and values, the UTC time texts, the table of entry kinds and the strict
// parsing of a line. The layout of the lines is described in xjournal.h. Internal to history/.

#include <QByteArray>

#include <cstdint>
#include <ctime>

#include "history/xjournal.h"

namespace journalformat {

/// Nanoseconds since 1970 as whole seconds and a non-negative rest (floor division).
void splitNs(int64_t ns, time_t &seconds, int64_t &rest);
/// "2026-12-16T06:30:00.123456789Z".
QByteArray isoText(int64_t ns);
/// The inverse of isoText; false for any other text.
bool parseIso(const QByteArray &text, int64_t &ns);

/// Appends bytes to out as a journal field: see XJournal::escape.
void appendEscaped(QByteArray &out, const QByteArray &bytes);

/// What a kind of entry line must carry.
struct KindSpec;
/// The kind named name as a journal of version iVersion writes it, or null.
const KindSpec *kindSpec(const QByteArray &name, int iVersion);

/// One complete entry line (without its newline) of a journal of version iVersion; false with
/// e.strProblem when it is damaged.
bool parseEntry(const QByteArray &line, XJournalEntry &e, int iVersion);
/// Reads the header line into info; false with info.strError when it is no journal of a
/// version this reads.
bool parseHeader(const QByteArray &line, XJournalInfo &info);
/// Reads an end line's counters into info; false when it is no readable end line.
bool parseEnd(const QByteArray &line, XJournalInfo &info);

} // namespace journalformat
