#pragma once
// The date and time that phones, cameras, chat apps and screenshot tools write into the names of
// the files they make, for files that carry no capture time of their own.

#include <QList>

class QDateTime;
class QString;

/// What a file name told.
enum FileNameDateKind {
    FileNameDateNone = 0, ///< nothing usable: no known name, or one whose date cannot be
    FileNameDateTime,     ///< a date and a time of day
    FileNameDateOnly,     ///< a date alone (the time is 00:00:00)
};

/// One known name: what it looks like, an example, and what it gives. The parser and the README
/// take their names from this one table, so a new app is one row.
struct XFileNamePattern {
    const char *pattern; ///< regular expression on the file name (case ignored), fields captured
    const char *example;
    const char *gives;   ///< in words
};

/// Every known name, in the order they are tried.
const QList<XFileNamePattern> &fileNamePatterns();

/// The local date-time written in fileName (the name alone, no folder), with its kind. A name
/// that only looks dated gives FileNameDateNone and leaves local as it was: a counter, an
/// impossible date or time, a year before 1990 or after next year, or a digit run that is part
/// of a longer one. Milliseconds since 1970 (WeChat) are converted from UTC to local time.
/// Safe on any thread.
int dateFromFileName(const QString &fileName, QDateTime &local);
