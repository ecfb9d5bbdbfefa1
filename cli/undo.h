#pragma once
// kadrelo-cli's journal commands: "undo [JOURNAL]" and "journals".

#include <QStringList>

/// Undoes JOURNAL (args: nothing, or one journal file; default the newest not undone yet).
/// Writes a TSV header and one row per step to standard output, the summary to standard error.
/// 0 everything undone; 1 a step failed or was refused, or the output failed; 2 usage or the
/// journal refused as a whole with nothing done (no journal to undo, an unreadable or damaged
/// journal, one that a pass or another undo still holds).
int runUndo(const QStringList &args);
/// Lists the journals, newest first, as TSV. 0, or 1 when the output failed, 2 usage.
int runJournals(const QStringList &args);
