#pragma once
// SIGINT and SIGTERM end a run of kadrelo-cli between two files, or while a file is only being
// read, never inside a move or copy.

namespace StopSignal {

/// Installs the handler for SIGINT and SIGTERM. It only notes the first signal; the pass checks
/// that before each file and while it waits for a file's read. It stays installed, so a second signal cannot kill the process in the
/// middle of a file either. False when the system refused.
bool install();

/// The first stop signal received (SIGINT or SIGTERM), 0 while none has come.
int received();

/// The exit status of a run ended by signal sig, as a shell reports it: 128 + sig.
int exitStatus(int sig);

} // namespace StopSignal
