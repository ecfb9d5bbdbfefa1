// kadrelo-cli: the tidy engine without a window, for scripts and machines without a display.
//
//   kadrelo-cli [--config FILE] [--set KEY=VALUE]... list|preview|tidy
//
// It reads the settings as the window does, lists the source folder with the window's search and
// name filter, and runs the very same per-file prepare and execute steps. Standard output gets
// the file list as tab-separated columns; standard error gets the summary and, on a terminal,
// a progress line.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <unistd.h>
#include <utility>
#include <vector>

#include "engine/listing.h"
#include "engine/xfilerecord.h"
#include "engine/xtidypass.h"
#include "rules/xpath.h"
#include "timesrc/filetimes.h"

namespace {

constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

const char UsageText[] =
    "usage: kadrelo-cli [--config FILE] [--set KEY=VALUE]... list|preview|tidy\n"
    "\n"
    "  list      list the image files of SrcPath (columns 0-1)\n"
    "  preview   also compute destinations and times (columns 0-8)\n"
    "  tidy      move or copy the files (all columns); summary on standard error\n"
    "\n"
    "  --config FILE     settings file (default ./Kadrelo.cfg; never written)\n"
    "  --set KEY=VALUE   override one setting by its configuration key\n"
    "\n"
    "Exit status: 0 no file failed, 1 some file failed, 2 usage or configuration error.\n";

enum class Command { None, List, Preview, Tidy };

/// What went wrong with the command line or the settings; empty when all went well.
using Problem = QString;

void writeErr(const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

/// One line naming the problem; scripts read the exit status, people read this.
int fail(const QString &problem)
{
    writeErr(QStringLiteral("kadrelo-cli: ") + problem + QLatin1Char('\n'));
    return ExitUsage;
}

/// Tab, line feed and backslash would break the one-line-per-file, tab-per-column form.
QString escapeField(const QString &value)
{
    QString out;
    out.reserve(value.size());
    for (const QChar c : value) {
        if (c == QLatin1Char('\\'))
            out += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\t'))
            out += QStringLiteral("\\t");
        else if (c == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else
            out += c;
    }
    return out;
}

void writeRow(const QStringList &columns)
{
    QString line;
    for (int i = 0; i < columns.size(); ++i) {
        if (i > 0)
            line += QLatin1Char('\t');
        line += escapeField(columns.at(i));
    }
    line += QLatin1Char('\n');
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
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

    QJsonObject object;
    settings.toJson(object);
    if (!object.contains(key))
        return QStringLiteral("unknown setting \"%1\"").arg(key);

    switch (object.value(key).type()) {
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
        object.insert(key, value);
        break;
    }
    default:
        return QStringLiteral("setting \"%1\" cannot be set").arg(key);
    }
    settings.fromJson(object);
    return {};
}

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
    cacheLocalTimeZone();
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();

    QString configFile = QStringLiteral("./Kadrelo.cfg");
    bool configNamed = false;
    QStringList overrides;
    Command command = Command::None;

    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
            std::fputs(UsageText, stdout);
            return ExitOk;
        }
        if (arg == QLatin1String("--config") || arg == QLatin1String("--set")) {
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
    } else if (settings.loadFile(configFile) != 0) {
        return fail(QStringLiteral("cannot read configuration file: %1").arg(configFile));
    }
    for (const QString &assignment : std::as_const(overrides)) {
        const Problem problem = applyOverride(settings, assignment);
        if (!problem.isEmpty())
            return fail(problem);
    }
    // What the window's form does with the record before every search and pass.
    if (settings.PathRuleTime != CustomPathRuleTime)
        settings.PathRuleTimeStr = pathRuleFormat(settings.PathRuleTime);
    settings.normalizePaths();

    // The window's search followed by its name filter on a fresh list (column 2 still empty).
    std::vector<QFileInfo> files;
    searchImageFolder(settings.SrcPath, 1, settings, [&](const QFileInfo &info) {
        if (sourceColumnTexts(info).value(1).contains(settings.FilterText, Qt::CaseSensitive))
            files.push_back(info);
    });

    writeRow(fileListHeaders());
    const int total = int(files.size());
    const int columnCount = int(fileListHeaders().size());
    int iSuccess = 0, iFail = 0, iIgnore = 0;
    Progress progress;
    XTidyPass pass;
    for (int i = 0; i < total; ++i) {
        const QFileInfo &info = files[size_t(i)];
        QStringList columns = sourceColumnTexts(info);
        if (command != Command::List) {
            progress.show(i + 1, total, info.filePath());
            XFileRecord record;
            record.fiSrc = info;
            const int iCode = command == Command::Tidy ? record.execute(settings, &pass)
                                                       : record.prepare(settings);
            columns << recordColumnTexts(record);
            if (command == Command::Tidy)
                columns << resultText(iCode);
            if (iCode < 0)
                ++iFail;
            else if (iCode > 0)
                ++iIgnore;
            else
                ++iSuccess;
        }
        while (columns.size() < columnCount)
            columns << QString();
        writeRow(columns);
    }
    std::fflush(stdout);
    progress.clear();

    // The summary and the exit status speak for what is on disk only once it is flushed.
    const bool flushFailed = command == Command::Tidy && pass.flush() != 0;
    if (flushFailed)
        writeErr(QStringLiteral("kadrelo-cli: 写入的文件未能全部保存到磁盘，结果不可信\n"));
    if (command == Command::Tidy) {
        writeErr(QStringLiteral("整理完成，其中：\n成功%1 \n失败%2 \n跳过%3\n")
                     .arg(iSuccess)
                     .arg(iFail)
                     .arg(iIgnore));
    }
    return iFail > 0 || flushFailed ? ExitFailed : ExitOk;
}
