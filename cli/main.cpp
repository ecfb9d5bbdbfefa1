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
#include <QFileInfo>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <utility>

#include "cli/filelist.h"
#include "cli/library.h"
#include "cli/output.h"
#include "cli/stopsignal.h"
#include "cli/undo.h"
#include "engine/listing.h"
#include "rules/timeshift.h"
#include "rules/xpath.h"
#include "timesrc/capturetime.h"
#include "timesrc/filetimes.h"

namespace {

constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

const char UsageText[] =
    "usage: kadrelo-cli [--config FILE] [--set KEY=VALUE]... [--why] list|preview|tidy\n"
    "       kadrelo-cli [--config FILE] [--set KEY=VALUE]... index|duplicates\n"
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
    "  index     build or refresh the index of DstPath (in $XDG_STATE_HOME/kadrelo/index), which\n"
    "            SkipInLibrary uses; a stopped build goes on where it stopped next time\n"
    "  duplicates  list the groups of identical files already inside DstPath: group, size,\n"
    "            path (read-only: nothing is deleted)\n"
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
    "their lists, PathDepth 0-9999, DayStartHour 0-23; TimeShifts as CAMERA=SHIFT;...), from --set\n"
    "and from the file alike.\n";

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
        if (key == QLatin1String("TimeShifts")) {
            QList<XTimeShift> shifts;
            if (!parseTimeShifts(text, shifts))
                return QStringLiteral("setting \"TimeShifts\" expects CAMERA=SHIFT;... (SHIFT such as +01:00:00 or -1d02:30:00), got \"%1\"").arg(text);
        }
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

/// What the command line asks for.
struct Options {
    QString configFile = QStringLiteral("./Kadrelo.cfg");
    bool configNamed = false;
    QStringList overrides;
    Command command = Command::None;
    bool why = false;
};

/// Reads the options up to the command. Returns -1 to go on with options, or the exit status
/// of a run already over (help, a usage error, or the undo and journals commands).
int parseOptions(const QStringList &args, Options &options)
{
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
            std::fputs(UsageText, stdout);
            return ExitOk;
        }
        if (arg == QLatin1String("--why")) {
            options.why = true;
        } else if (arg == QLatin1String("--config") || arg == QLatin1String("--set")) {
            if (i + 1 >= args.size())
                return fail(QStringLiteral("%1 needs a value").arg(arg));
            if (arg == QLatin1String("--config")) {
                options.configFile = args.at(++i);
                options.configNamed = true;
            } else {
                options.overrides << args.at(++i);
            }
        } else if (arg.startsWith(QLatin1String("--config="))) {
            options.configFile = arg.mid(9);
            options.configNamed = true;
        } else if (arg.startsWith(QLatin1String("--set="))) {
            options.overrides << arg.mid(6);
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
            else if (arg == QLatin1String("index"))
                c = Command::Index;
            else if (arg == QLatin1String("duplicates"))
                c = Command::Duplicates;
            else
                return fail(QStringLiteral("unknown command \"%1\" (list, preview, tidy, index or duplicates)").arg(arg));
            if (options.command != Command::None)
                return fail(QStringLiteral("more than one command given"));
            options.command = c;
        }
    }
    if (options.command == Command::None)
        return fail(QStringLiteral("no command given (list, preview or tidy)"));
    return -1;
}

/// The settings of the run, read as the window reads them, with the overrides applied and
/// checked; why they cannot be used, or empty.
Problem loadSettings(const Options &options, XPath &settings)
{
    // A script must not run on defaults by mistake: only a missing default file means them.
    if (!QFileInfo::exists(options.configFile)) {
        if (options.configNamed)
            return QStringLiteral("configuration file not found: %1").arg(options.configFile);
    } else if (const Problem problem = loadConfig(settings, options.configFile); !problem.isEmpty()) {
        return problem;
    }
    for (const QString &assignment : std::as_const(options.overrides)) {
        if (const Problem problem = applyOverride(settings, assignment); !problem.isEmpty())
            return problem;
    }
    if (const Problem problem = nulInPaths(settings); !problem.isEmpty())
        return problem;
    // What the window's form does with the record before every search and pass.
    if (settings.PathRuleTime != CustomPathRuleTime)
        settings.PathRuleTimeStr = pathRuleFormat(settings.PathRuleTime);
    settings.normalizePaths();
    // The times-only mode writes no destination, but it is refused the same way: a setting that
    // would scatter the photos over the root in the other mode is a mistake either way.
    if (options.command == Command::Tidy) {
        if (const Problem problem = destinationProblem(settings.DstPath); !problem.isEmpty())
            return problem;
    }
    // The library's commands read only the destination.
    if (options.command == Command::Index || options.command == Command::Duplicates)
        return destinationProblem(settings.DstPath);
    return sourceProblem(settings.SrcPath);
}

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

    Options options;
    if (const int status = parseOptions(args, options); status >= 0)
        return status;
    XPath settings;
    if (const Problem problem = loadSettings(options, settings); !problem.isEmpty())
        return fail(problem);
    if (options.command == Command::Index)
        return runIndex(settings);
    if (options.command == Command::Duplicates)
        return runDuplicates(settings);
    return runFileList(options.command, settings, options.why);
}
