#pragma once
// Running the real command-line program from a test: its exit status and both outputs.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

namespace Fixtures {

struct ProgramRun {
    int exitCode = -1; ///< -1 when the program did not end normally in time
    QByteArray out;
    QByteArray err;
};

/// Runs program with args in workDir (empty: the test's own), childSetup run in the child just
/// before the program starts (none when empty), waiting up to timeoutMs for it to end.
ProgramRun runProgram(const QString &program, const QStringList &args, const QString &workDir = {},
                      const std::function<void()> &childSetup = {}, int timeoutMs = 60000);

} // namespace Fixtures
