// kadrelo-cli's list, preview and tidy over the engine's one pass: the rows of the listed files,
// the progress line on a terminal, and the summary and exit status.

#include "cli/filelist.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "cli/output.h"
#include "cli/stopsignal.h"
#include "engine/listing.h"
#include "engine/rowtexts.h"
#include "engine/xfilerecord.h"
#include "engine/xlistrows.h"
#include "engine/xpassrun.h"
#include "engine/xprediction.h"
#include "engine/xtidypass.h"
#include "history/xjournal.h"
#include "rules/xpath.h"

namespace {

constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;

/// Entries of the source tree the search could not handle and no row can name: each goes to
/// standard error at once, and the count into the summary.
class SearchProblems
{
public:
    void report(const QByteArray &nativePath, const QString &reason)
    {
        ++count;
        writeErr(QStringLiteral("kadrelo-cli: ") + escapeField(reason) + QStringLiteral(": ")
                 + escapeNative(nativePath) + QLatin1Char('\n'));
    }
    int count = 0;
};

/// Redraws "count/total file" on a terminal, at most about ten times a second.
class Progress
{
public:
    Progress() : enabled(isatty(STDERR_FILENO) == 1) { clock.start(); }

    void show(int count, int total, const QString &file)
    {
        if (!enabled || (count != 1 && count != total && clock.elapsed() < 100))
            return;
        clock.restart();
        // Control characters in a name would garble the terminal; show them escaped.
        writeErr(QStringLiteral("\r%1/%2 %3\033[K").arg(count).arg(total).arg(escapeField(file)));
        drawn = true;
    }

    /// The read of file has lasted more than seconds: named even when the line was drawn for
    /// another file last, so a hanging share or disk shows where it hangs.
    void waiting(int count, int total, const QString &file, int seconds)
    {
        if (!enabled)
            return;
        clock.restart();
        writeErr(QStringLiteral("\r%1/%2 %3（读取已超过%4秒）\033[K").arg(count).arg(total).arg(escapeField(file)).arg(seconds));
        drawn = true;
    }

    void clear()
    {
        if (drawn)
            writeErr(QStringLiteral("\r\033[K"));
        drawn = false;
    }

private:
    bool enabled;
    bool drawn = false;
    QElapsedTimer clock;
};

/// Writes each finished row; a closed or failing output ends the pass after the file in hand.
class RowPrinter : public XPassObserver
{
public:
    RowPrinter(Command command, bool why, const QStringList &files, RowWriter &output)
        : m_command(command), m_why(why), m_files(files), m_output(output)
    {
    }

    bool stopRequested() override { return StopSignal::received() != 0 || m_output.failure() != 0; }

    void journalUnavailable(bool bBusy) override
    {
        writeErr(bBusy ? QStringLiteral("kadrelo-cli: %1，不做任何更改\n").arg(destinationBusyText())
                       : QStringLiteral("kadrelo-cli: 无法创建撤销日志（%1），不做任何更改\n")
                             .arg(escapeField(XJournal::folder())));
    }

    void rowStarted(int i) override { m_progress.show(i + 1, int(m_files.size()), m_files.at(i)); }

    void readWaiting(int i) override
    {
        m_progress.waiting(i + 1, int(m_files.size()), m_files.at(i), XPassRun::kSlowReadSeconds);
    }

    void rowFinished(int, XFileRecord *record, int iCode) override
    {
        const bool tidy = m_command == Command::Tidy;
        QStringList columns = sourceColumnTexts(record->fiSrc);
        columns << recordColumnTexts(*record);
        // A row that fails, or is expected to, says why after the time.
        QString whyText = record->strWhy;
        if (!record->strError.isEmpty())
            whyText += (whyText.isEmpty() ? QString() : QStringLiteral("；")) + record->strError;
        // A skipped row says why at the end, unless the time's reason said it already
        // ("没有拍摄时间，跳过").
        if (!record->strSkipReason.isEmpty() && !whyText.contains(record->strSkipReason))
            whyText += (whyText.isEmpty() ? QString() : QStringLiteral("；")) + record->strSkipReason;
        columns << (tidy ? resultText(iCode) : predictionText(record->iPredict));
        if (m_why)
            columns << whyText;
        // Every row that is not a plain success says why, with or without --why.
        if (tidy)
            columns << (iCode < 0 ? record->strError : iCode > 0 ? record->strSkipReason : record->strNote);
        m_output.write(columns);
        ++m_written;
        // Test hook: KADRELO_STOP_AFTER=N stops a tidy after its N-th file as SIGTERM would, at
        // a moment known in advance (with copies of the next batch staged, say).
        static const int stopAfter = qEnvironmentVariableIntValue("KADRELO_STOP_AFTER");
        if (tidy && stopAfter > 0 && m_written == stopAfter)
            std::raise(SIGTERM);
    }

    void clearProgress() { m_progress.clear(); }

private:
    Command m_command;
    bool m_why;
    const QStringList &m_files;
    RowWriter &m_output;
    Progress m_progress;
    int m_written = 0;
};

/// The listing alone: the source columns of every file, the others empty.
XPassSummary listRows(const QStringList &files, bool why, RowWriter &output)
{
    XPassSummary summary;
    const int columnCount = int(fileListHeaders().size());
    for (const QString &file : files) {
        if (output.failure() != 0)
            break;
        if (StopSignal::received() != 0) {
            summary.bStopped = true;
            break;
        }
        QStringList columns = sourceColumnTexts(QFileInfo(file));
        while (columns.size() < columnCount)
            columns << QString();
        if (why)
            columns << QString();
        output.write(columns);
        ++summary.iHandled;
    }
    return summary;
}

/// The problems of the end of a tidy, and the summary; the exit status.
int reportEnd(Command command, const XPassSummary &summary, int total, int listProblems, const RowWriter &output)
{
    if (summary.bJournalFailed) {
        // A journal that could not even be created has no name: its folder is what to look at.
        writeErr(summary.strJournalFile.isEmpty()
                     ? QStringLiteral("kadrelo-cli: 撤销日志未能创建：%1\n").arg(escapeField(XJournal::folder()))
                     : QStringLiteral("kadrelo-cli: 撤销日志未能完整写入：%1\n").arg(escapeField(summary.strJournalFile)));
    }
    if (summary.bFlushFailed)
        writeErr(QStringLiteral("kadrelo-cli: 写入的文件未能全部保存到磁盘，结果不可信\n"));
    // What an interrupted earlier pass left and this one could not put back stays visible.
    for (const QString &report : summary.recoveryReports)
        writeErr(QStringLiteral("kadrelo-cli: ") + escapeField(report) + QLatin1Char('\n'));
    if (output.failure() != 0) {
        writeErr(QStringLiteral("kadrelo-cli: cannot write the file list to standard output (%1); "
                                "stopped after %2 of %3 files\n")
                     .arg(QString::fromLocal8Bit(std::strerror(output.failure())))
                     .arg(summary.iHandled)
                     .arg(total));
    }
    // A failing output ends the pass too, but it is no stop by signal.
    const bool stopped = summary.bStopped && output.failure() == 0;
    const QString problems = listProblems > 0 ? QStringLiteral(" \n未能列出%1").arg(listProblems) : QString();
    const QString counts = QStringLiteral("成功%1 \n失败%2 \n跳过%3").arg(summary.iSuccess).arg(summary.iFail).arg(summary.iIgnore);
    if (stopped && command == Command::Tidy) {
        writeErr(QStringLiteral("整理已停止，已处理%1个（共%2个），其中：\n").arg(summary.iHandled).arg(total) + counts
                 + problems + QLatin1Char('\n'));
    } else if (stopped) {
        writeErr((command == Command::Preview ? QStringLiteral("准备已停止，已处理%1个（共%2个）\n")
                                              : QStringLiteral("列出已停止，已列出%1个（共%2个）\n"))
                     .arg(summary.iHandled)
                     .arg(total));
    } else if (command == Command::Tidy) {
        writeErr(QStringLiteral("整理完成，其中：\n") + counts + problems + QLatin1Char('\n'));
    }
    if (stopped)
        return StopSignal::exitStatus(StopSignal::received());
    return summary.iFail > 0 || summary.bFlushFailed || summary.bJournalFailed || !summary.recoveryReports.isEmpty()
            || listProblems > 0 || output.failure() != 0
        ? ExitFailed
        : ExitOk;
}

} // namespace

int runFileList(Command command, const XPath &settings, bool why)
{
    // The window's search followed by its name filter on a fresh list (column 2 still empty).
    SearchProblems searchProblems;
    // Only the paths are kept: a QFileInfo per file would cost kilobytes on a large tree.
    QStringList files;
    searchImageFolder(
        settings.SrcPath, 1, settings,
        [&](const QFileInfo &info) {
            if (sourceColumnTexts(info).value(1).contains(settings.FilterText, Qt::CaseSensitive))
                files << info.filePath();
        },
        {}, settings.MoreFileTypes,
        [&](const QByteArray &nativePath, const QString &reason) { searchProblems.report(nativePath, reason); });

    // A closed or failing output stops the pass after the file in hand: the files not yet
    // touched stay where they are, and a run whose output a script never saw is not finished
    // blindly. The summary still goes to standard error.
    // A listing or a preview changes nothing on disk: its rows may go out in larger writes.
    RowWriter output(command != Command::Tidy);
    // With --why an eleventh column tells which time named each row's folder.
    QStringList headers = fileListHeaders();
    if (why)
        headers << QStringLiteral("时间来源");
    // A tidy's last column says why a row failed (or what went wrong beside a success), as
    // the window's tooltip does.
    if (command == Command::Tidy)
        headers << QStringLiteral("原因");
    output.write(headers);

    XPassSummary summary;
    if (command == Command::List) {
        summary = listRows(files, why, output);
    } else {
        XListRows rows(files);
        RowPrinter printer(command, why, files, output);
        XPassRun pass(command == Command::Tidy ? XPassRun::Tidy : XPassRun::Preview, settings);
        pass.setLeaveReaders(true);
        summary = pass.run(rows, printer);
        printer.clearProgress();
    }
    output.flush();
    const int status = reportEnd(command, summary, int(files.size()), searchProblems.count, output);
    if (summary.bReadersLeft) {
        // Leaving by exit() would tear down the libraries under a reader still running.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    }
    return status;
}
