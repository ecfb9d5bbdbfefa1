// Setting a file aside under a hidden name while its replacement goes into place, putting it
// back, and the recovery of what a dead pass set aside, as declared in setaside.h.

#include "platform/setaside.h"

#include <QFile>
#include <QHash>
#include <QSet>

#include <atomic>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errortext.h"
#include "platform/leftovers.h"
#include "platform/safetransfer.h"

namespace {

const QByteArray kOldPrefix(".kadrelo-old-");
const QByteArray kCompanionSuffix(".name");
constexpr int kNameMax = NAME_MAX;

/// The pass's form of a rename that never replaces: 0, or an errno value (EOPNOTSUPP where
/// the file system can neither promise it nor link).
int renameNoReplace(int fromDir, const char *from, int toDir, const char *to)
{
    return platform::moveNoReplaceAt(fromDir, from, toDir, to, EOPNOTSUPP) ? 0 : errno;
}

/// A name that can be put back: one path component, nothing the kernel would read otherwise.
bool usableName(const QByteArray &name)
{
    return !name.isEmpty() && name.size() <= kNameMax && name != "." && name != ".."
        && !name.contains('/') && !name.contains('\0');
}

/// The parts of a set-aside name; false for any other name.
struct SetAsideParts {
    QByteArray mark;
    QByteArray number;
    QByteArray name; ///< original name (short form)
    enum Kind { Short, Long, Companion } kind = Short;
};

bool parseSetAside(const QByteArray &entry, SetAsideParts &parts)
{
    if (!entry.startsWith(kOldPrefix))
        return false;
    const qsizetype markEnd = entry.indexOf('-', kOldPrefix.size());
    if (markEnd <= kOldPrefix.size())
        return false;
    parts.mark = entry.mid(kOldPrefix.size(), markEnd - kOldPrefix.size());
    qsizetype end = markEnd + 1;
    while (end < entry.size() && entry.at(end) >= '0' && entry.at(end) <= '9')
        ++end;
    parts.number = entry.mid(markEnd + 1, end - markEnd - 1);
    if (parts.number.isEmpty())
        return false;
    const QByteArray rest = entry.mid(end);
    if (rest.isEmpty()) {
        parts.kind = SetAsideParts::Long;
        return true;
    }
    if (rest == kCompanionSuffix) {
        parts.kind = SetAsideParts::Companion;
        return true;
    }
    if (rest.startsWith('-') && usableName(rest.mid(1))) {
        parts.kind = SetAsideParts::Short;
        parts.name = rest.mid(1);
        return true;
    }
    return false;
}

/// The original name a companion holds; empty when it is missing or unusable.
QByteArray readCompanion(int dirFd, const QByteArray &companion)
{
    const int fd = openat(dirFd, companion.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return QByteArray();
    char buffer[kNameMax + 2];
    qsizetype size = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer + size, sizeof buffer - size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        size += n;
        if (size == qsizetype(sizeof buffer))
            break;
    }
    close(fd);
    const QByteArray name(buffer, size);
    return usableName(name) ? name : QByteArray();
}

} // namespace

void XSetAside::putBackSetAsides(const QByteArray &folder, const QByteArray &name)
{
    const int fd = open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    QStringList reports;
    recover(fd, folder, reports, &name);
    close(fd);
}

QStringList XSetAside::recoverFolder(const QByteArray &folder)
{
    QStringList reports;
    const int fd = open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return reports;
    recover(fd, folder, reports);
    close(fd);
    return reports;
}

void XSetAside::recover(int dirFd, const QByteArray &folder, QStringList &reports, const QByteArray *onlyName)
{
    // The listing first, the changes after: a folder is not changed while it is read.
    const int readFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR *dir = readFd >= 0 ? fdopendir(readFd) : nullptr;
    if (!dir) {
        if (readFd >= 0)
            close(readFd);
        return;
    }
    QList<QByteArray> ours;
    while (const dirent *entry = readdir(dir)) {
        if (qstrncmp(entry->d_name, ".kadrelo-", 9) == 0)
            ours.append(QByteArray(entry->d_name));
    }
    closedir(dir);
    if (ours.isEmpty())
        return;

    const QByteArray own = processMark();
    QHash<QByteArray, bool> alive;
    const auto isAlive = [&](const QByteArray &mark) {
        if (mark == own)
            return true;
        const auto it = alive.constFind(mark);
        if (it != alive.constEnd())
            return *it;
        return *alive.insert(mark, processMarkAlive(mark));
    };
    const QSet<QByteArray> present(ours.cbegin(), ours.cend());
    const auto report = [&](const QByteArray &name, const QByteArray &hidden, const QString &reason) {
        const QString kept = QFile::decodeName(folder + '/' + hidden);
        if (name.isEmpty())
            reports << QStringLiteral("中断的整理留下的旧文件未能放回原名（%1），现保留为 %2").arg(reason, kept);
        else
            reports << QStringLiteral("中断的整理留下的旧文件 %1 未能放回原名（%2），现保留为 %3")
                             .arg(QFile::decodeName(folder + '/' + name), reason, kept);
    };

    for (const QByteArray &entry : std::as_const(ours)) {
        QByteArray mark;
        if (isTemporaryName(entry, &mark)) {
            if (!onlyName && !isAlive(mark))
                unlinkat(dirFd, entry.constData(), 0);
            continue;
        }
        SetAsideParts parts;
        if (!parseSetAside(entry, parts) || isAlive(parts.mark))
            continue;
        const QByteArray companion = kOldPrefix + parts.mark + '-' + parts.number + kCompanionSuffix;
        switch (parts.kind) {
        case SetAsideParts::Companion:
            // Its file is gone (put back or removed): the companion was never needed, or no more.
            if (!onlyName && !present.contains(entry.left(entry.size() - kCompanionSuffix.size())))
                unlinkat(dirFd, entry.constData(), 0);
            break;
        case SetAsideParts::Long:
            parts.name = readCompanion(dirFd, companion);
            if (parts.name.isEmpty()) {
                if (!onlyName)
                    report(QByteArray(), entry, QStringLiteral("原名已无从得知"));
                break;
            }
            Q_FALLTHROUGH();
        case SetAsideParts::Short: {
            if (onlyName && parts.name != *onlyName)
                break;
            const int error = renameNoReplace(dirFd, entry.constData(), dirFd, parts.name.constData());
            if (error == 0) {
                if (parts.kind == SetAsideParts::Long)
                    unlinkat(dirFd, companion.constData(), 0);
            } else if (!(onlyName && error == EEXIST)) {
                report(parts.name, entry, error == EEXIST ? QStringLiteral("该名称已有文件") : reasonText(error));
            }
            break;
        }
        }
    }
}

QByteArray XSetAside::setAsideName(const QByteArray &mark, unsigned n, const QByteArray &name)
{
    const QByteArray hidden = kOldPrefix + mark + '-' + QByteArray::number(n) + '-' + name;
    return hidden.size() <= kNameMax ? hidden : QByteArray();
}

QByteArray XSetAside::longSetAsideName(const QByteArray &mark, unsigned n)
{
    return kOldPrefix + mark + '-' + QByteArray::number(n);
}

QByteArray XSetAside::companionName(const QByteArray &mark, unsigned n)
{
    return longSetAsideName(mark, n) + kCompanionSuffix;
}

int XSetAside::setAside(const QByteArray &folder, const QByteArray &name, XSetAside &aside)
{
    // Numbers are unique within the process, and the mark tells processes apart: the first
    // hidden name tried is normally free.
    static std::atomic<unsigned> counter{0};
    const QByteArray mark = processMark();
    const QByteArray from = folder + name;
    aside = XSetAside();
    for (int tries = 0; tries < 100; ++tries) {
        const unsigned n = ++counter;
        const QByteArray hidden = setAsideName(mark, n, name);
        if (!hidden.isEmpty()) {
            const int error = renameNoReplace(AT_FDCWD, from.constData(), AT_FDCWD, (folder + hidden).constData());
            if (error == 0) {
                aside.path = folder + hidden;
                return 0;
            }
            if (error == EEXIST)
                continue;
            if (error != ENAMETOOLONG)
                return error;
        }
        // Too long to carry the name: it goes into a companion file first, on disk before the
        // file is renamed, so that a crash at any point leaves the name recoverable.
        const QByteArray companion = folder + companionName(mark, n);
        const int fd = open(companion.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return errno;
        }
        bool ok = write(fd, name.constData(), size_t(name.size())) == name.size() && fsync(fd) == 0;
        int error = ok ? 0 : (errno ? errno : EIO);
        if (close(fd) != 0 && ok) {
            ok = false;
            error = errno;
        }
        if (ok) {
            ok = platform::syncFolder(folder.isEmpty() ? QByteArrayLiteral(".") : folder);
            error = ok ? 0 : errno;
        }
        const QByteArray hiddenLong = folder + longSetAsideName(mark, n);
        if (ok)
            error = renameNoReplace(AT_FDCWD, from.constData(), AT_FDCWD, hiddenLong.constData());
        if (error == 0) {
            aside.path = hiddenLong;
            aside.companion = companion;
            return 0;
        }
        unlink(companion.constData());
        if (error != EEXIST)
            return error;
    }
    return EEXIST;
}

int XSetAside::putBack(const XSetAside &aside, const QByteArray &folder, const QByteArray &name)
{
    const int error = renameNoReplace(AT_FDCWD, aside.path.constData(), AT_FDCWD, (folder + name).constData());
    if (error == 0 && !aside.companion.isEmpty())
        unlink(aside.companion.constData());
    return error;
}

void XSetAside::discard(const XSetAside &aside)
{
    // The file first: a companion left alone is removed by the next pass, a file left without
    // its companion would have lost its name.
    if (unlink(aside.path.constData()) == 0 && !aside.companion.isEmpty())
        unlink(aside.companion.constData());
}
