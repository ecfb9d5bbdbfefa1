// The process marks and temporary names declared in leftovers.h.

#include "platform/leftovers.h"
#include "platform/safetransfer.h"

#include <QByteArray>
#include <QList>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace platform {

/// The name of a temporary file beside `to`, as a mkostemp template: a pass that was killed
/// leaves it behind, and its process mark lets a later pass see that nobody is writing it.
QByteArray temporaryTemplate(const QByteArray &to)
{
    return parentFolder(to) + "/.kadrelo-tmp-" + processMark() + "-XXXXXX";
}

} // namespace platform

using namespace platform;

namespace {

/// Reads a process's start time (clock ticks after boot, the 22nd field) from its stat file.
/// The command name, second field, is in parentheses and may hold spaces and ')' itself: the
/// fields are counted after the last ')'.
bool readStartTime(const QByteArray &statPath, uint64_t &start)
{
    const int fd = open(statPath.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    QByteArray text;
    char buffer[512];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, n);
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(fd);
    const qsizetype paren = text.lastIndexOf(')');
    const QList<QByteArray> fields = text.mid(paren + 2).split(' ');
    bool ok = false;
    if (paren >= 0 && fields.size() > 19)
        start = fields.at(19).toULongLong(&ok); // the third field is the first after the name
    return ok;
}

bool allDigits(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

/// "<pid>.<start time>"; a start time of 0 stands for one that could not be read.
bool parseMark(const QByteArray &mark, pid_t &pid, uint64_t &start)
{
    const qsizetype dot = mark.indexOf('.');
    const QByteArray pidText = mark.left(dot);
    const QByteArray startText = mark.mid(dot + 1);
    if (dot < 0 || !allDigits(pidText) || !allDigits(startText))
        return false;
    bool pidOk = false, startOk = false;
    const int number = pidText.toInt(&pidOk);
    start = startText.toULongLong(&startOk);
    pid = number;
    return pidOk && startOk && number > 0;
}

} // namespace

QByteArray processMark()
{
    static std::mutex mutex;
    static pid_t markedPid = 0;
    static QByteArray mark;
    const std::lock_guard<std::mutex> lock(mutex);
    const pid_t pid = getpid();
    // Computed once per process; a forked child is another process and gets a mark of its own.
    if (pid != markedPid) {
        uint64_t start = 0;
        if (!readStartTime(QByteArrayLiteral("/proc/self/stat"), start))
            start = 0;
        mark = QByteArray::number(pid) + '.' + QByteArray::number(start);
        markedPid = pid;
    }
    return mark;
}

bool processMarkAlive(const QByteArray &mark)
{
    ErrnoGuard guard;
    pid_t pid;
    uint64_t start;
    if (!parseMark(mark, pid, start))
        return true;
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return false;
    // The pid is in use (EPERM too means it is): by the same process only if it started at the
    // same moment. Where its status cannot be read (no /proc, hidden pids) it may be ours.
    uint64_t actual = 0;
    if (start == 0 || !readStartTime("/proc/" + QByteArray::number(pid) + "/stat", actual))
        return true;
    return actual == start;
}

bool isTemporaryName(const QByteArray &name, QByteArray *mark)
{
    static const QByteArray prefix = QByteArrayLiteral(".kadrelo-tmp-");
    // The prefix, the mark, "-" and the six letters or digits that mkostemp chose.
    if (!name.startsWith(prefix) || name.size() < prefix.size() + 3 + 7)
        return false;
    const qsizetype dash = name.size() - 7;
    if (name.at(dash) != '-')
        return false;
    for (qsizetype i = dash + 1; i < name.size(); ++i) {
        const char c = name.at(i);
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    }
    const QByteArray found = name.mid(prefix.size(), dash - prefix.size());
    pid_t pid;
    uint64_t start;
    if (!parseMark(found, pid, start))
        return false;
    if (mark)
        *mark = found;
    return true;
}
