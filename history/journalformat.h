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
/// The UTC calendar fields of a time, and the nanoseconds beyond its second in rest.
tm utcTime(int64_t ns, int64_t &rest);
/// "2026-12-16T06:30:00.123456789Z".
QByteArray isoText(int64_t ns);
/// The inverse of isoText; false for any other text.
bool parseIso(const QByteArray &text, int64_t &ns);

/// Appends bytes to out as a journal field: see XJournal::escape.
void appendEscaped(QByteArray &out, const QByteArray &bytes);

/// Where a key's value goes in an entry, and how it is read.
enum class Field { Mode, Modify, Access, Create, Size, NewModify, Dev, Ino, Intent };

struct KeySpec {
    const char *key;
    Field field;
};

/// What a kind of entry line must carry.
struct KindSpec {
    const char *name;
    XJournalEntry::Kind kind;
    int iVersion;          ///< the first format version that writes it
    int iPaths;            ///< path fields after the kind: baPath, then baTarget
    bool bMayBeRemoved;    ///< the last path may be the word "removed", with no keys after it but n
    const KeySpec *keys;   ///< the keys it must carry, each once
    int iKeys;
    bool bIntent = false;  ///< must carry the intent number n (it may carry it otherwise)
    bool bAction = false;  ///< an action word (move, copy, times) stands before the paths
};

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
