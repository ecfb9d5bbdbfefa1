// kadrelo-cli: the tidy engine without a window, for scripts and machines without a display.
//
//   kadrelo-cli [--config FILE] [--set KEY=VALUE]... list|preview|tidy
//
// It reads the settings as the window does, lists the source folder with the window's search and
// name filter, and runs the very same per-file prepare and execute steps. Standard output gets
// the file list as tab-separated columns, one row as soon as its file is settled; standard error
// gets the problems, the summary and, on a terminal, a progress line. SIGINT and SIGTERM stop a
// run after the file in hand; a file that is still only being read is left at once. Names are
// escaped everywhere (escapeField), ranged settings checked (SettingRanges).

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <unistd.h>
#include <utility>
#include <vector>

#include "cli/output.h"
#include "cli/stopsignal.h"
#include "cli/undo.h"
#include "engine/listing.h"
#include "engine/xfilerecord.h"
#include "engine/xprediction.h"
#include "engine/xreadahead.h"
#include "engine/xtidypass.h"
#include "rules/xpath.h"
#include "timesrc/capturetime.h"
#include "timesrc/filetimes.h"

namespace {

constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
/// A read that lasts longer names its file on the progress line.
constexpr int SlowReadSeconds = 3;

const char UsageText[] =
    "usage: kadrelo-cli [--config FILE] [--set KEY=VALUE]... [--why] list|preview|tidy\n"
    "       kadrelo-cli undo [JOURNAL]\n"
    "       kadrelo-cli journals\n"
    "\n"
    "  list      list the image files of SrcPath (columns 0-1)\n"
    "  preview   also compute destinations, times and the expected outcome (columns 0-9)\n"
    "  tidy      move or copy the files (all columns); summary on standard error; every change\n"
    "            is journalled in $XDG_STATE_HOME/kadrelo/journal (the last 50 passes kept)\n"
    "  undo      undo a tidy from its journal (default: the newest not undone yet), newest\n"
    "            change first; one row per step; exit 1 when a step failed or was refused,\n"
    "            2 when the journal was refused as a whole (damaged, or held by a running pass)\n"
    "  journals  list the journals: file, start, mode, counts, entries, undone\n"
    "\n"
    "  --config FILE     settings file (default ./Kadrelo.cfg; never written)\n"
    "  --set KEY=VALUE   override one setting by its configuration key\n"
    "  --why             add column 10: which time named the folder, and why; and why a\n"
    "                    row fails or is skipped, or is expected to\n"
    "  (tidy adds a last column 原因: why a row failed or was skipped, or a note beside a\n"
    "  success; a skipped row's column 2 is \"—\")\n"
    "\n"
    "Exit status: 0 all good; 1 some file failed, an entry could not be listed or the output\n"
    "failed; 2 usage or configuration error (nothing was done); 130 or 143 stopped by SIGINT or\n"
    "SIGTERM (a move or copy under way is finished first, a file still being read is left at once;\n"
    "the rest untouched).\n"
    "\n"
    "Names in rows and messages: control bytes (below 0x20, 0x7f), bytes that are not valid UTF-8\n"
    "(C1 controls included) and the backslash are written as \\xHH. Enumerated settings must lie\n"
    "within their range (time sources 0-3, PathRuleTime 0-14, FileExistsOpt and NoOrgTimeOpr by\n"
    "their lists, PathDepth 0-9999), from --set and from the file alike.\n";

enum class Command { None, List, Preview, Tidy };

/// What went wrong with the command line or the settings; empty when all went well.
using Problem = QString;

/// One line naming the problem; scripts read the exit status, people read this. The problem
/// quotes what the user gave (names, values), escaped here as a whole.
int fail(const QString &problem)
{
    writeErr(QStringLiteral("kadrelo-cli: ") + escapeField(problem) + QLatin1Char('\n'));
    return ExitUsage;
}


/// A whole decimal number that fits in an int: optional sign, ASCII digits only.
bool parseWholeNumber(const QString &text, int &value)
{
    int start = 0;
    if (!text.isEmpty() && (text.at(0) == QLatin1Char('+') || text.at(0) == QLatin1Char('-')))
        start = 1;
    if (text.size() == start)
        return false;
    for (int i = start; i < text.size(); ++i) {
        if (text.at(i) < QLatin1Char('0') || text.at(i) > QLatin1Char('9'))
            return false;
    }
    bool ok = false;
    const QString digits = text.at(0) == QLatin1Char('+') ? text.mid(1) : text;
    value = digits.toInt(&ok, 10);
    return ok;
}

/// Applies one KEY=VALUE override. The record's own JSON form tells which keys exist and what
/// type each has, so the overrides follow the configuration file without a second list of keys.
Problem applyOverride(XPath &settings, const QString &assignment)
{
    const int eq = assignment.indexOf(QLatin1Char('='));
    if (eq <= 0)
        return QStringLiteral("--set expects KEY=VALUE, got \"%1\"").arg(assignment);
    const QString key = assignment.left(eq);
    const QString text = assignment.mid(eq + 1);

    // Every member the file can hold, also those written only while set.
    const QJsonObject model = XPath::allMembers();
    if (!model.contains(key))
        return QStringLiteral("unknown setting \"%1\"").arg(key);
    QJsonObject object;
    settings.toJson(object);

    switch (model.value(key).type()) {
    case QJsonValue::String:
        object.insert(key, text);
        break;
    case QJsonValue::Bool:
        if (text == QLatin1String("true"))
            object.insert(key, true);
        else if (text == QLatin1String("false"))
            object.insert(key, false);
        else
            return QStringLiteral("setting \"%1\" expects true or false, got \"%2\"").arg(key, text);
        break;
    case QJsonValue::Double: {
        int value = 0;
        if (!parseWholeNumber(text, value))
            return QStringLiteral("setting \"%1\" expects a whole number, got \"%2\"").arg(key, text);
        // Out of its range, a choice would be none of the choices: refused as a wrong type is.
        if (const XSettingRange *range = settingRange(key);
            range && (value < range->iLowest || value > range->iHighest))
            return QStringLiteral("setting \"%1\" expects %2 to %3, got %4")
                .arg(key)
                .arg(range->iLowest)
                .arg(range->iHighest)
                .arg(value);
        object.insert(key, value);
        break;
    }
    default:
        return QStringLiteral("setting \"%1\" cannot be set").arg(key);
    }
    settings.fromJson(object);
    return {};
}

/// Reads the configuration file for a script: beyond what the window checks, every setting must
/// be there with its type. The window's rule of reading a missing or mistyped member as empty,
/// false or 0 would quietly turn a hand-written copy into a move.
Problem loadConfig(XPath &settings, const QString &configFile)
{
    QJsonObject object;
    QString why;
    if (XPath::readConfigFile(configFile, object, &why) != 0)
        return QStringLiteral("cannot read configuration file %1: %2").arg(configFile, why);
    const QStringList wrong = XPath::memberProblems(object) + XPath::rangeProblems(object);
    if (!wrong.isEmpty())
        return QStringLiteral("configuration file %1 refused: %2").arg(configFile, wrong.join(QStringLiteral(", ")));
    settings.fromJson(object);
    return {};
}

/// A NUL cannot be part of a path: the file system would see only the text before it, and a
/// tidy would go to another folder than the one named. A config can hold one (as \u0000).
Problem nulInPaths(const XPath &settings)
{
    const std::pair<const char *, const QString *> paths[] = {
        {"SrcPath", &settings.SrcPath},
        {"DstPath", &settings.DstPath},
        {"PathRuleTimeStr", &settings.PathRuleTimeStr},
    };
    for (const auto &[key, value] : paths) {
        if (value->contains(QChar(0)))
            return QStringLiteral("setting \"%1\" holds a NUL character").arg(QLatin1String(key));
    }
    return {};
}

/// Why a tidy may not write below dstPath, or empty when it may.
Problem destinationProblem(const QString &dstPath)
{
    switch (checkDestination(dstPath)) {
    case DestinationCheck::Empty:
        return QStringLiteral("no destination folder (DstPath is empty): a tidy would write into the "
                              "root of the file system");
    case DestinationCheck::FileSystemRoot:
        return QStringLiteral("destination folder is the root of the file system: %1").arg(dstPath);
    case DestinationCheck::Usable:
        break;
    }
    return {};
}

/// Why the source folder cannot be searched, or empty when it can: a folder that is missing or
/// cannot be read would otherwise look like a folder without photos.
Problem sourceProblem(const QString &folder)
{
    QString reason;
    if (searchableFolder(folder, &reason))
        return {};
    if (folder.isEmpty())
        return reason + QStringLiteral(" (SrcPath is empty)");
    return reason + QStringLiteral(": ") + folder;
}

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

} // namespace

int main(int argc, char *argv[])
{
    // A closed output is an error to report, not a reason to die half-way through a tidy.
    std::signal(SIGPIPE, SIG_IGN);
    StopSignal::install();
    cacheLocalTimeZone();
    // The metadata library's one-time set-up, before anything could read a file.
    initCaptureTimeReader();
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();

    QString configFile = QStringLiteral("./Kadrelo.cfg");
    bool configNamed = false;
    QStringList overrides;
    Command command = Command::None;
    bool why = false;

    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
            std::fputs(UsageText, stdout);
            return ExitOk;
        }
        if (arg == QLatin1String("--why")) {
            why = true;
        } else if (arg == QLatin1String("--config") || arg == QLatin1String("--set")) {
            if (i + 1 >= args.size())
                return fail(QStringLiteral("%1 needs a value").arg(arg));
            if (arg == QLatin1String("--config")) {
                configFile = args.at(++i);
                configNamed = true;
            } else {
                overrides << args.at(++i);
            }
        } else if (arg.startsWith(QLatin1String("--config="))) {
            configFile = arg.mid(9);
            configNamed = true;
        } else if (arg.startsWith(QLatin1String("--set="))) {
            overrides << arg.mid(6);
        } else if (arg.startsWith(QLatin1Char('-'))) {
            return fail(QStringLiteral("unknown option \"%1\" (see --help)").arg(arg));
        } else if (arg == QLatin1String("undo")) {
            return runUndo(args.mid(i + 1));
        } else if (arg == QLatin1String("journals")) {
            return runJournals(args.mid(i + 1));
        } else {
            Command c = Command::None;
            if (arg == QLatin1String("list"))
                c = Command::List;
            else if (arg == QLatin1String("preview"))
                c = Command::Preview;
            else if (arg == QLatin1String("tidy"))
                c = Command::Tidy;
            else
                return fail(QStringLiteral("unknown command \"%1\" (list, preview or tidy)").arg(arg));
            if (command != Command::None)
                return fail(QStringLiteral("more than one command given"));
            command = c;
        }
    }
    if (command == Command::None)
        return fail(QStringLiteral("no command given (list, preview or tidy)"));

    // Read as the window reads it, but a script must not run on defaults by mistake: only a
    // missing default file means the defaults.
    XPath settings;
    if (!QFileInfo::exists(configFile)) {
        if (configNamed)
            return fail(QStringLiteral("configuration file not found: %1").arg(configFile));
    } else {
        const Problem problem = loadConfig(settings, configFile);
        if (!problem.isEmpty())
            return fail(problem);
    }
    for (const QString &assignment : std::as_const(overrides)) {
        const Problem problem = applyOverride(settings, assignment);
        if (!problem.isEmpty())
            return fail(problem);
    }
    if (const Problem problem = nulInPaths(settings); !problem.isEmpty())
        return fail(problem);
    // What the window's form does with the record before every search and pass.
    if (settings.PathRuleTime != CustomPathRuleTime)
        settings.PathRuleTimeStr = pathRuleFormat(settings.PathRuleTime);
    settings.normalizePaths();
    // The times-only mode writes no destination, but it is refused the same way: a setting that
    // would scatter the photos over the root in the other mode is a mistake either way.
    if (command == Command::Tidy) {
        if (const Problem problem = destinationProblem(settings.DstPath); !problem.isEmpty())
            return fail(problem);
    }
    if (const Problem problem = sourceProblem(settings.SrcPath); !problem.isEmpty())
        return fail(problem);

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
    const int total = int(files.size());
    const int columnCount = int(fileListHeaders().size());
    int iSuccess = 0, iFail = 0, iIgnore = 0;
    int handled = 0;
    Progress progress;
    XTidyPass pass;
    XPrediction prediction(settings);
    // Without its journal a tidy could not be undone: every file then fails and none is touched.
    if (command == Command::Tidy && pass.openJournal(settings) != 0)
        writeErr(pass.destinationBusy()
                     ? QStringLiteral("kadrelo-cli: %1，不做任何更改\n").arg(destinationBusyText())
                     : QStringLiteral("kadrelo-cli: 无法创建撤销日志（%1），不做任何更改\n").arg(escapeField(XJournal::folder())));
    int stoppedAt = -1; // files handled before a stop signal ended the run, -1 when none did
    bool readAbandoned = false; // a stop came while the pass waited for a file's read
    std::unique_ptr<XReadAhead> ahead;
    if (command != Command::List && XReadAhead::configuredPoolSize() > 0)
        ahead = std::make_unique<XReadAhead>(files, XReadAhead::configuredPoolSize(), 0,
                                             [] { return StopSignal::received() != 0; }, settings.MoreFileTypes,
                                             command == Command::Tidy);
    // Records of the rows from heldStart on that were read or declared ahead of their turn.
    std::deque<std::unique_ptr<XFileRecord>> held;
    int heldStart = 0, declaredEnd = 0, readsEnd = 0;
    for (int i = 0; i < total && output.failure() == 0; ++i) {
        if (StopSignal::received() != 0) {
            stoppedAt = i;
            break;
        }
        const QFileInfo info(files.at(i));
        QStringList columns = sourceColumnTexts(info);
        QString whyText;
        QString reasonText;
        if (command != Command::List) {
            progress.show(i + 1, total, info.filePath());
            // Only a read is under way (no transfer started): a stop ends the pass at once.
            const auto takeRead = [&](int j) {
                return ahead->takeUnlessStopped(j, readAbandoned, [&] {
                    progress.waiting(j + 1, total, QFileInfo(files.at(j)).filePath(), SlowReadSeconds);
                }, SlowReadSeconds * 1000);
            };
            while (!held.empty() && heldStart < i) {
                held.pop_front();
                ++heldStart;
            }
            if (held.empty())
                heldStart = i;
            // A tidy declares the intents of a batch of files in its journal with one flush
            // before it changes the first of them, and declares the next batch while the last
            // files of this one are still to come, so that its flush runs meanwhile.
            if (command == Command::Tidy && declaredEnd - i < XTidyPass::kDeclareAhead && declaredEnd < total
                && pass.journal()->isOpen()) {
                // Records that the last batch's time limit left undeclared are kept, with the
                // reads taken for them.
                const int from = std::max(declaredEnd, i);
                QList<XFileRecord *> records;
                for (int j = from; j < total && j - from < XTidyPass::kBatchFiles; ++j) {
                    if (j - heldStart >= int(held.size())) {
                        auto record = std::make_unique<XFileRecord>();
                        record->fiSrc = QFileInfo(files.at(j));
                        if (ahead && j >= readsEnd) {
                            record->preRead = takeRead(j);
                            if (readAbandoned)
                                break;
                        }
                        held.push_back(std::move(record));
                    }
                    records.append(held.at(size_t(j - heldStart)).get());
                }
                // Stopped while reading ahead: nothing of this batch was declared or touched.
                if (readAbandoned) {
                    stoppedAt = i;
                    break;
                }
                declaredEnd = from + pass.declare(records, settings);
                readsEnd = std::max(readsEnd, heldStart + int(held.size()));
            }
            std::unique_ptr<XFileRecord> own;
            XFileRecord *taken = i - heldStart < int(held.size()) ? held.front().get() : nullptr;
            if (!taken) {
                own = std::make_unique<XFileRecord>();
                own->fiSrc = info;
                if (ahead && i >= readsEnd) {
                    own->preRead = takeRead(i);
                    if (readAbandoned) {
                        stoppedAt = i;
                        break;
                    }
                }
                taken = own.get();
            }
            XFileRecord &record = *taken;
            const int iCode = command == Command::Tidy ? record.execute(settings, &pass)
                                                       : record.prepare(settings);
            if (command != Command::Tidy)
                prediction.predict(record, iCode);
            columns << recordColumnTexts(record);
            whyText = record.strWhy;
            // A row that fails, or is expected to, says why after the time.
            if (!record.strError.isEmpty()) {
                if (!whyText.isEmpty())
                    whyText += QStringLiteral("；");
                whyText += record.strError;
            }
            // A skipped row says why at the end, unless the time's reason said it already
            // ("没有拍摄时间，跳过").
            if (!record.strSkipReason.isEmpty() && !whyText.contains(record.strSkipReason))
                whyText += (whyText.isEmpty() ? QString() : QStringLiteral("；")) + record.strSkipReason;
            // Every row that is not a plain success says why, with or without --why.
            reasonText = iCode < 0 ? record.strError : iCode > 0 ? record.strSkipReason : record.strNote;
            columns << (command == Command::Tidy ? resultText(iCode) : predictionText(record.iPredict));
            if (iCode < 0)
                ++iFail;
            else if (iCode > 0)
                ++iIgnore;
            else
                ++iSuccess;
        }
        while (columns.size() < columnCount)
            columns << QString();
        if (why)
            columns << whyText;
        if (command == Command::Tidy)
            columns << reasonText;
        output.write(columns);
        ++handled;
        // Test hook: KADRELO_STOP_AFTER=N stops a tidy after its N-th file as SIGTERM would, at
        // a moment known in advance (with copies of the next batch staged, say).
        static const int stopAfter = qEnvironmentVariableIntValue("KADRELO_STOP_AFTER");
        if (command == Command::Tidy && stopAfter > 0 && handled == stopAfter)
            std::raise(SIGTERM);
    }
    progress.clear();
    if (command == Command::Tidy) {
        // Intents declared for files a stop left alone are closed as given up.
        QList<XFileRecord *> notReached;
        for (int j = std::max(handled, heldStart); j < declaredEnd && j - heldStart < int(held.size()); ++j)
            notReached.append(held.at(size_t(j - heldStart)).get());
        pass.abandon(notReached);
    }
    // A pass ended early may leave a reader in a read that never ends (a dead share, a failing
    // disk; the stop may have come just before its row's turn): the readers are left behind,
    // and the process ends without waiting for them. A pass that took every row joins them.
    const bool readersLeft = ahead && handled < total;
    if (readersLeft)
        ahead.release()->abandon(); // its threads still use it: never deleted
    ahead.reset();
    output.flush();

    // The summary and the exit status speak for what is on disk only once it is flushed.
    const bool flushFailed = command == Command::Tidy && pass.flush() != 0;
    const bool journalFailed = command == Command::Tidy
        && (pass.journalFailed() || (pass.journal()->isOpen() && pass.journal()->finish(iSuccess, iFail, iIgnore) != 0));
    if (journalFailed) {
        // A journal that could not even be created has no name: its folder is what to look at.
        const QString journalName = pass.journal()->fileName();
        writeErr(journalName.isEmpty()
                     ? QStringLiteral("kadrelo-cli: 撤销日志未能创建：%1\n").arg(escapeField(XJournal::folder()))
                     : QStringLiteral("kadrelo-cli: 撤销日志未能完整写入：%1\n").arg(escapeField(journalName)));
    }
    if (flushFailed)
        writeErr(QStringLiteral("kadrelo-cli: 写入的文件未能全部保存到磁盘，结果不可信\n"));
    // What an interrupted earlier pass left and this one could not put back stays visible.
    const QStringList recoveryReports = pass.recoveryReports();
    for (const QString &report : recoveryReports)
        writeErr(QStringLiteral("kadrelo-cli: ") + escapeField(report) + QLatin1Char('\n'));
    if (output.failure() != 0) {
        writeErr(QStringLiteral("kadrelo-cli: cannot write the file list to standard output (%1); "
                                "stopped after %2 of %3 files\n")
                     .arg(QString::fromLocal8Bit(std::strerror(output.failure())))
                     .arg(handled)
                     .arg(total));
    }
    const QString listProblems =
        searchProblems.count > 0 ? QStringLiteral(" \n未能列出%1").arg(searchProblems.count) : QString();
    if (stoppedAt >= 0 && command == Command::Tidy) {
        writeErr(QStringLiteral("整理已停止，已处理%1个（共%2个），其中：\n成功%3 \n失败%4 \n跳过%5")
                     .arg(stoppedAt)
                     .arg(total)
                     .arg(iSuccess)
                     .arg(iFail)
                     .arg(iIgnore)
                 + listProblems + QLatin1Char('\n'));
    } else if (stoppedAt >= 0) {
        writeErr((command == Command::Preview ? QStringLiteral("准备已停止，已处理%1个（共%2个）\n")
                                              : QStringLiteral("列出已停止，已列出%1个（共%2个）\n"))
                     .arg(stoppedAt)
                     .arg(total));
    } else if (command == Command::Tidy) {
        writeErr(QStringLiteral("整理完成，其中：\n成功%1 \n失败%2 \n跳过%3")
                     .arg(iSuccess)
                     .arg(iFail)
                     .arg(iIgnore)
                 + listProblems + QLatin1Char('\n'));
    }
    int status = iFail > 0 || flushFailed || journalFailed || !recoveryReports.isEmpty() || searchProblems.count > 0 || output.failure() != 0 ? ExitFailed : ExitOk;
    if (stoppedAt >= 0)
        status = StopSignal::exitStatus(StopSignal::received());
    if (readersLeft) {
        // Leaving by exit() would tear down the libraries under a reader still running.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    }
    return status;
}
