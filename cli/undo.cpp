// kadrelo-cli's "undo" and "journals" commands over history/: their arguments, the undo's report
// and summary, and the listing of the journals.

#include "cli/undo.h"

#include <QDateTime>
#include <QFileInfo>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "cli/output.h"
#include "cli/stopsignal.h"
#include "history/xjournal.h"
#include "history/xundo.h"
#include "engine/xfilerecord.h"

namespace {

int usage(const QString &problem)
{
    writeErr(QStringLiteral("kadrelo-cli: ") + escapeField(problem) + QLatin1Char('\n'));
    return 2;
}

QString stepResult(int iCode)
{
    if (iCode == 0)
        return QStringLiteral("成功");
    return iCode < 0 ? QStringLiteral("失败") : QStringLiteral("跳过");
}

/// "撤销完成：成功N个，失败N个。" with the refusals and the folders removed. Files are counted,
/// not the empty folders the pass had created: those are named apart.
QString undoSummary(const XUndo &undo)
{
    QString summary = QStringLiteral("撤销完成：成功%1个，失败%2个。").arg(undo.iUndone).arg(undo.iFailed);
    if (undo.iRefused > 0)
        summary += QStringLiteral("拒绝%1个。").arg(undo.iRefused);
    if (undo.iFolders > 0)
        summary += QStringLiteral("另删除空文件夹%1个。").arg(undo.iFolders);
    return summary;
}

} // namespace

int runUndo(const QStringList &args)
{
    if (args.size() > 1)
        return usage(QStringLiteral("undo takes at most one journal"));
    QString file = args.value(0);
    if (file.isEmpty()) {
        file = XJournal::newestToUndo();
        if (file.isEmpty())
            return usage(QStringLiteral("no journal to undo in %1").arg(XJournal::folder()));
    }
    XUndo undo;
    const int opened = undo.open(file);
    if (opened != 0)
        return usage(QStringLiteral("%1: %2").arg(undo.info(), file));

    RowWriter output;
    output.write({QStringLiteral("操作"), QStringLiteral("路径"), QStringLiteral("来自"), QStringLiteral("状态"),
              QStringLiteral("原因")});
    // A closed output leaves the rest for a later run: an undo checks every step again.
    // SIGINT and SIGTERM end the undo after the step in hand: every step is checked again by
    // the next undo, so nothing is left half done.
    const int code = undo.run(
        [&](const XUndoStep &step) {
            output.write({step.strWhat, step.path(), step.from(), stepResult(step.iCode), step.strInfo});
        },
        [] { return StopSignal::received() != 0; });
    if (output.failure() != 0)
        writeErr(QStringLiteral("kadrelo-cli: cannot write the undo report to standard output\n"));
    // Refused as a whole (another pass or undo holds the journal, a damaged line): nothing was
    // done, and a count of nothing would hide why.
    if (undo.refused()) {
        writeErr(QStringLiteral("kadrelo-cli: %1: %2\n").arg(escapeField(undo.info()), escapeField(file)));
        return 2;
    }
    writeErr(undoSummary(undo) + QLatin1Char('\n'));
    if (!undo.info().isEmpty())
        writeErr(QStringLiteral("kadrelo-cli: ") + escapeField(undo.info()) + QLatin1Char('\n'));
    if (undo.stopped())
        return StopSignal::exitStatus(StopSignal::received());
    return code != 0 || undo.iFailed > 0 || undo.iRefused > 0 || output.failure() != 0 ? 1 : 0;
}

int runJournals(const QStringList &args)
{
    if (!args.isEmpty())
        return usage(QStringLiteral("journals takes no argument"));
    RowWriter output;
    output.write({QStringLiteral("file"), QStringLiteral("start"), QStringLiteral("mode"), QStringLiteral("success"),
              QStringLiteral("fail"), QStringLiteral("skip"), QStringLiteral("entries"), QStringLiteral("undone")});
    const QList<XJournalInfo> journals = XJournal::list();
    for (const XJournalInfo &info : journals) {
        const auto counter = [](int n) { return n < 0 ? QStringLiteral("-") : QString::number(n); };
        output.write({info.strFile, info.strStart, info.strMode, counter(info.iSuccess), counter(info.iFail),
                  counter(info.iIgnore), QString::number(info.entryCount()),
                  info.bUndone ? QStringLiteral("yes") : QStringLiteral("no")});
    }
    if (output.failure() != 0) {
        writeErr(QStringLiteral("kadrelo-cli: cannot write the list of journals to standard output\n"));
        return 1;
    }
    return 0;
}
