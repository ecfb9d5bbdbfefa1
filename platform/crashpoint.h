#pragma once
// The kill points of the crash tests: every step of a pass or an undo that a crash may cut
// short calls the hook, from the journal down to the transfers and the trash.

/// Test hook: with KADRELO_CRASH_AT=N in the environment, the N-th call in this process kills
/// the process at once (SIGKILL), so that tests can cut a pass or an undo at every step.
void journalCrashPoint();
