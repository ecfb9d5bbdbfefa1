#include "cli/undo.h"

#include <QDateTime>
#include <QFileInfo>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "engine/xjournal.h"
#include "engine/xundo.h"
#include "engine/xfilerecord.h"

namespace {

void writeErr(const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

int usage(const QString &problem)
{
    writeErr(QStringLiteral("kadrelo-cli: ") + problem + QLatin1Char('\n'));
    return 2;
}

/// Tab, line feed and backslash escaped as in the file list.
QString field(const QString &value)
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

/// One TSV row in one write, at once: a killed undo loses no reported step. False once the
/// output failed.
bool writeRow(const QStringList &columns, int &error)
{
    if (error != 0)
        return false;
    QString line;
    for (int i = 0; i < columns.size(); ++i) {
        if (i > 0)
            line += QLatin1Char('\t');
        line += field(columns.at(i));
    }
    line += QLatin1Char('\n');
    const QByteArray bytes = line.toUtf8();
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(STDOUT_FILENO, bytes.constData() + done, size_t(bytes.size() - done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            error = put < 0 ? errno : EIO;
            return false;
        }
        done += put;
    }
    return true;
}

QString stepResult(int iCode)
{
    if (iCode == 0)
        return QStringLiteral("成功");
    return iCode < 0 ? QStringLiteral("失败") : QStringLiteral("跳过");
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

    int error = 0;
    writeRow({QStringLiteral("操作"), QStringLiteral("路径"), QStringLiteral("来自"), QStringLiteral("状态"),
              QStringLiteral("原因")},
             error);
    // A closed output leaves the rest for a later run: an undo checks every step again.
    const int code = undo.run([&](const XUndoStep &step) {
        writeRow({step.strWhat, step.path(), step.from(), stepResult(step.iCode), step.strInfo}, error);
    });
    if (code != 0 && undo.iUndone + undo.iFailed + undo.iRefused == 0 && !undo.info().isEmpty())
        writeErr(QStringLiteral("kadrelo-cli: ") + undo.info() + QLatin1Char('\n'));
    if (error != 0)
        writeErr(QStringLiteral("kadrelo-cli: cannot write the undo report to standard output\n"));
    QString summary = QStringLiteral("撤销完成：成功%1个，失败%2个。").arg(undo.iUndone).arg(undo.iFailed);
    if (undo.iRefused > 0)
        summary += QStringLiteral("拒绝%1个。").arg(undo.iRefused);
    writeErr(summary + QLatin1Char('\n'));
    return code != 0 || undo.iFailed > 0 || undo.iRefused > 0 || error != 0 ? 1 : 0;
}

int runJournals(const QStringList &args)
{
    if (!args.isEmpty())
        return usage(QStringLiteral("journals takes no argument"));
    int error = 0;
    writeRow({QStringLiteral("file"), QStringLiteral("start"), QStringLiteral("mode"), QStringLiteral("success"),
              QStringLiteral("fail"), QStringLiteral("skip"), QStringLiteral("entries"), QStringLiteral("undone")},
             error);
    const QList<XJournalInfo> journals = XJournal::list();
    for (const XJournalInfo &info : journals) {
        const auto counter = [](int n) { return n < 0 ? QStringLiteral("-") : QString::number(n); };
        writeRow({info.strFile, info.strStart, info.strMode, counter(info.iSuccess), counter(info.iFail),
                  counter(info.iIgnore), QString::number(info.entryCount()),
                  info.bUndone ? QStringLiteral("yes") : QStringLiteral("no")},
                 error);
    }
    if (error != 0) {
        writeErr(QStringLiteral("kadrelo-cli: cannot write the list of journals to standard output\n"));
        return 1;
    }
    return 0;
}
