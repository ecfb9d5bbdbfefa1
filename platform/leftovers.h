#pragma once
// The left-overs of a dead pass: the process marks that tell a live pass from one that was
// killed, and the temporary names under which copies wait for their own, so that what a killed
// pass left behind can be recognised and cleared.

#include <QByteArray>

/// Identifies this process on this machine over time: "<pid>.<start time>", the start time in
/// clock ticks since boot, so that a later process given the same pid has another mark.
QByteArray processMark();
/// Whether the process that a mark names still runs. When that cannot be told (no /proc, a
/// process hidden from us, a malformed mark) the answer is true: what might be live is never
/// disturbed.
bool processMarkAlive(const QByteArray &mark);
/// Copies are written under ".kadrelo-tmp-<process mark>-XXXXXX" beside their target and take
/// the final name only when complete. Recognises such a file name (the name alone, no folder) and
/// gives its process mark, so that temporaries that a killed pass left behind can be told from a
/// live pass's and cleared.
bool isTemporaryName(const QByteArray &name, QByteArray *mark);

namespace platform {

QByteArray temporaryTemplate(const QByteArray &to);

} // namespace platform
