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
#include <functional>
#include <memory>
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

    /// The library's index is being walked (SkipInLibrary).
    void walking(qint64 files)
    {
        if (!enabled || clock.elapsed() < 100)
            return;
        clock.restart();
        writeErr(QStringLiteral("\r库索引：已检查%1个文件\033[K").arg(files));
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
    /// iExpected: how many rows the progress line counts to.
    RowPrinter(Command command, bool why, XPassRows &rows, int iExpected, RowWriter &output)
        : m_command(command), m_why(why), m_rows(rows), m_expected(iExpected), m_output(output)
    {
    }

    bool stopRequested() override
    {
        return StopSignal::received() != 0 || m_output.failure() != 0
            || (m_command == Command::Tidy && m_output.readerGone());
    }

    void journalUnavailable(bool bBusy) override
    {
        writeErr(bBusy ? QStringLiteral("kadrelo-cli: %1，不做任何更改\n").arg(destinationBusyText())
                       : QStringLiteral("kadrelo-cli: 无法创建撤销日志（%1），不做任何更改\n")
                             .arg(escapeField(XJournal::folder())));
    }

    bool indexProgress(qint64 files) override
    {
        m_progress.walking(files);
        return stopRequested();
    }

    void indexProblem(const QString &problem) override
    {
        m_progress.clear();
        writeErr(QStringLiteral("kadrelo-cli: ") + escapeField(problem) + QLatin1Char('\n'));
    }

    void rowStarted(int i) override { m_progress.show(i + 1, m_expected, m_rows.path(i)); }

    void readWaiting(int i) override
    {
        m_progress.waiting(i + 1, m_expected, m_rows.path(i), XPassRun::kSlowReadSeconds);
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
    XPassRows &m_rows;
    int m_expected;
    RowWriter &m_output;
    Progress m_progress;
    int m_written = 0;
};

/// The files of the search as the list shows them (the name filter on a fresh list, column 2
/// still empty), each handed to found in list order as the walk finds it; what it cannot list
/// goes to problems.
void listFiles(const XPath &settings, const std::function<void(const XListedFile &)> &found, SearchProblems *problems)
{
    // The filter matches the name column (sourceColumnTexts' second); an empty one matches all.
    const bool filtered = !settings.FilterText.isEmpty();
    searchImageFiles(
        settings.SrcPath, 1, settings,
        [&](const XListedFile &file) {
            if (!filtered || file.name().contains(settings.FilterText, Qt::CaseSensitive))
                found(file);
        },
        {}, settings.MoreFileTypes, [problems](const QByteArray &nativePath, const QString &reason) {
            if (problems)
                problems->report(nativePath, reason);
        });
}

/// The listing alone: the source columns of every file as the walk finds it, the others empty.
/// A stop ends the rows; the walk goes on only to count the files. Returns how many were found.
int listRows(const XPath &settings, bool why, RowWriter &output, SearchProblems &problems, XPassSummary &summary)
{
    // The columns of sourceColumnTexts (the folder and the name), straight from their bytes.
    const int emptyColumns = int(fileListHeaders().size()) - 2 + (why ? 1 : 0);
    int found = 0;
    listFiles(
        settings,
        [&](const XListedFile &file) {
            ++found;
            if (summary.bStopped || output.failure() != 0)
                return;
            if (StopSignal::received() != 0) {
                summary.bStopped = true;
                return;
            }
            output.writeSource(file.nativeFolder(), file.nativeName(), emptyColumns);
            ++summary.iHandled;
        },
        &problems);
    return found;
}

/// How many files the search finds, for the progress line on a terminal: a walk ahead that
/// keeps nothing.
int countFiles(const XPath &settings)
{
    int count = 0;
    listFiles(settings, [&count](const XListedFile &) { ++count; }, nullptr);
    return count;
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
    const QString counts = QStringLiteral("成功%1 \n失败%2 \n跳过%3").arg(summary.iSuccess).arg(summary.iFail).arg(summary.iIgnore)
        + skipBreakdown(summary);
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
    SearchProblems searchProblems;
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

    // Nothing needs more of the list than the files in hand: the rows go out as the walk finds
    // them, and a preview or a tidy takes them from a walk that runs ahead on its own thread.
    XPassSummary summary;
    int total = 0;
    std::unique_ptr<XPassRows> rows;
    XStreamRows *stream = nullptr;
    QStringList paths;
    if (command == Command::List) {
        total = listRows(settings, why, output, searchProblems, summary);
    } else {
        // The progress line counts to the files of the list; a walk ahead counts a streamed one.
        int expected = 0;
        if (XPassRun::wantsWholeList(settings)) {
            // The names and groups of a pass are settled from all its rows: the list comes first.
            listFiles(settings, [&paths](const XListedFile &file) { paths << file.filePath(); }, &searchProblems);
            rows = std::make_unique<XListRows>(paths);
            expected = int(paths.size());
        } else {
            expected = isatty(STDERR_FILENO) == 1 ? countFiles(settings) : 0;
            auto streamed = std::make_unique<XStreamRows>([&settings, &searchProblems](const auto &found) {
                listFiles(settings, [&found](const XListedFile &file) { found(file.filePath()); }, &searchProblems);
            });
            stream = streamed.get();
            rows = std::move(streamed);
        }
        RowPrinter printer(command, why, *rows, expected, output);
        XPassRun pass(command == Command::Tidy ? XPassRun::Tidy : XPassRun::Preview, settings);
        pass.setLeaveReaders(true);
        summary = pass.run(*rows, printer);
        printer.clearProgress();
        // A tidy that stopped because its reader went away says so, as a failed write would.
        if (summary.bStopped)
            output.noteReaderGone();
        total = stream ? stream->total() : int(paths.size());
    }
    output.flush();
    const int status = reportEnd(command, summary, total, searchProblems.count, output);
    if (summary.bReadersLeft) {
        // Leaving by exit() would tear down the libraries under a reader still running, and
        // the rows it may still ask for a path.
        (void)rows.release();
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    }
    return status;
}
