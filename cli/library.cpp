// kadrelo-cli's commands over the library's index.

#include "cli/library.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include "cli/output.h"
#include "cli/stopsignal.h"
#include "index/xlibraryindex.h"
#include "rules/xpath.h"

namespace {

constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

/// "已检查N个文件" on a terminal, at most about ten times a second; a stop signal ends the walk.
class WalkProgress
{
public:
    WalkProgress() : m_enabled(isatty(STDERR_FILENO) == 1) { m_clock.start(); }
    ~WalkProgress() { clear(); }

    bool operator()(qint64 files)
    {
        if (m_enabled && m_clock.elapsed() >= 100) {
            m_clock.restart();
            writeErr(QStringLiteral("\r已检查%1个文件\033[K").arg(files));
            m_drawn = true;
        }
        return StopSignal::received() != 0;
    }
    void clear()
    {
        if (m_drawn)
            writeErr(QStringLiteral("\r\033[K"));
        m_drawn = false;
    }

private:
    bool m_enabled;
    bool m_drawn = false;
    QElapsedTimer m_clock;
};

/// The index of the library, opened; a problem goes to standard error. -1 when there is no
/// library to index.
int openIndex(const XPath &settings, XLibraryIndex &index)
{
    if (settings.DstPath.isEmpty() || !QFileInfo(settings.DstPath).isDir()) {
        writeErr(QStringLiteral("kadrelo-cli: destination folder not found (DstPath): %1\n").arg(escapeField(settings.DstPath)));
        return -1;
    }
    if (index.open() != 0) {
        writeErr(QStringLiteral("kadrelo-cli: ") + escapeField(index.problem()) + QLatin1Char('\n'));
        return -1;
    }
    if (!index.problem().isEmpty())
        writeErr(QStringLiteral("kadrelo-cli: ") + escapeField(index.problem()) + QLatin1Char('\n'));
    return 0;
}

int walkEnd(int code, const XLibraryIndex &index)
{
    if (code > 0) {
        writeErr(QStringLiteral("库索引已停止，下次继续\n"));
        return StopSignal::exitStatus(StopSignal::received());
    }
    if (code < 0) {
        writeErr(QStringLiteral("kadrelo-cli: ") + escapeField(index.problem()) + QLatin1Char('\n'));
        return ExitFailed;
    }
    return ExitOk;
}

} // namespace

int runIndex(const XPath &settings)
{
    XLibraryIndex index(settings.DstPath);
    if (openIndex(settings, index) != 0)
        return ExitUsage;
    WalkProgress progress;
    const int code = index.refresh(std::ref(progress), true);
    progress.clear();
    const int status = walkEnd(code, index);
    if (code == 0)
        writeErr(QStringLiteral("库索引已更新：%1个文件，%2\n")
                     .arg(index.rowCount())
                     .arg(escapeField(index.inMemory() ? QStringLiteral("仅在内存中") : XLibraryIndex::databaseFile(settings.DstPath))));
    return status;
}

int runDuplicates(const XPath &settings)
{
    XLibraryIndex index(settings.DstPath);
    if (openIndex(settings, index) != 0)
        return ExitUsage;
    WalkProgress progress;
    const int code = index.refresh(std::ref(progress), false);
    if (code != 0) {
        progress.clear();
        return walkEnd(code, index);
    }
    const QList<XLibraryIndex::Group> groups = index.duplicates(std::ref(progress));
    progress.clear();
    if (StopSignal::received() != 0)
        return walkEnd(1, index);
    RowWriter output(true);
    output.write({QStringLiteral("组"), QStringLiteral("大小"), QStringLiteral("文件")});
    int files = 0;
    for (int g = 0; g < groups.size(); ++g) {
        for (const QByteArray &path : groups.at(g).paths) {
            output.write({QString::number(g + 1), QString::number(groups.at(g).size), escapeNative(path)});
            ++files;
        }
    }
    output.flush();
    writeErr(QStringLiteral("库中有%1组相同的文件，共%2个（未删除任何文件）\n").arg(groups.size()).arg(files));
    return output.failure() != 0 || index.failed() ? ExitFailed : ExitOk;
}
