#include "programrun.h"

#include <QProcess>

Fixtures::ProgramRun Fixtures::runProgram(const QString &program, const QStringList &args, const QString &workDir,
                                          const std::function<void()> &childSetup, int timeoutMs)
{
    QProcess process;
    if (!workDir.isEmpty())
        process.setWorkingDirectory(workDir);
    if (childSetup)
        process.setChildProcessModifier(childSetup);
    process.start(program, args);
    ProgramRun result;
    if (!process.waitForFinished(timeoutMs) || process.exitStatus() != QProcess::NormalExit)
        return result;
    result.exitCode = process.exitCode();
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}
