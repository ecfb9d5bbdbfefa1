// The journal's reader: a journal opened safely (a regular file only, never through a link),
// read line by line with a bounded length, summarised or parsed entry by entry; the list of
// journals and the newest one left to undo.

#include "history/xjournal.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "history/journalformat.h"

using namespace journalformat;

namespace {

void countKind(XJournalEntry::Kind kind, XJournalInfo &info)
{
    switch (kind) {
    case XJournalEntry::Folder:
        ++info.iFolders;
        break;
    case XJournalEntry::Moved:
        ++info.iMoved;
        break;
    case XJournalEntry::Copied:
        ++info.iCopied;
        break;
    case XJournalEntry::Times:
        ++info.iTimes;
        break;
    case XJournalEntry::Replaced:
        ++info.iReplaced;
        break;
    case XJournalEntry::Damaged:
        ++info.iDamaged;
        break;
    case XJournalEntry::Intent:
    case XJournalEntry::Aside:
    case XJournalEntry::None:
    case XJournalEntry::Staged:
        break;
    }
}

/// A journal read line by line from a descriptor, at most kMaxLine bytes a line kept: a file
/// without newlines (a link to /dev/zero, a damaged disk) costs a bounded buffer, not its size.
class LineReader
{
public:
    explicit LineReader(int fd) : m_fd(fd), m_buffer(kChunk, Qt::Uninitialized) {}

    /// The next line without its newline; false at the end of the file or on a read error.
    /// complete: a newline ended it; cut: it was longer than kMaxLine. At most keep bytes of it
    /// are kept (a count by kind needs only the start of each line).
    bool next(QByteArray &line, bool &complete, bool &cut, qsizetype keep = XJournal::kMaxLine)
    {
        line.clear();
        complete = cut = false;
        qsizetype length = 0;
        bool any = false;
        for (;;) {
            if (m_pos >= m_size && !fill())
                return any;
            const char *start = m_buffer.constData() + m_pos;
            const qsizetype avail = m_size - m_pos;
            const char *eol = static_cast<const char *>(memchr(start, '\n', size_t(avail)));
            const qsizetype take = eol ? eol - start : avail;
            length += take;
            if (length > XJournal::kMaxLine)
                cut = true;
            line.append(start, std::min(take, std::max<qsizetype>(0, keep - line.size())));
            any = true;
            m_pos += take + (eol ? 1 : 0);
            if (eol) {
                complete = true;
                return true;
            }
        }
    }

    int error() const { return m_error; }

private:
    static constexpr qsizetype kChunk = 256 * 1024;

    bool fill()
    {
        for (;;) {
            const ssize_t n = ::pread(m_fd, m_buffer.data(), size_t(kChunk), m_offset);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                m_error = n < 0 ? errno : 0;
                return false;
            }
            m_offset += n;
            m_pos = 0;
            m_size = n;
            return true;
        }
    }

    int m_fd;
    QByteArray m_buffer;
    qsizetype m_pos = 0;
    qsizetype m_size = 0;
    off_t m_offset = 0;
    int m_error = 0;
};

/// Up to size bytes at offset.
QByteArray readAt(int fd, off_t offset, qsizetype size)
{
    QByteArray out(size, Qt::Uninitialized);
    qsizetype got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, out.data() + got, size_t(size - got), offset + got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    out.truncate(got);
    return out;
}

} // namespace

int XJournal::openForReading(const QString &file, QString *why)
{
    const QByteArray path = QFile::encodeName(file);
    const auto refuse = [why](const QString &text) {
        if (why)
            *why = text;
        return -1;
    };
    // Looked at before it is opened: opening a device can have effects of its own, and a FIFO
    // would wait for a writer.
    struct stat before;
    if (::lstat(path.constData(), &before) != 0)
        return refuse(QString::fromLocal8Bit(strerror(errno)));
    if (S_ISLNK(before.st_mode))
        return refuse(QStringLiteral("是符号链接，不是整理日志"));
    if (!S_ISREG(before.st_mode))
        return refuse(QStringLiteral("不是普通文件"));
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return refuse(errno == ELOOP ? QStringLiteral("是符号链接，不是整理日志")
                                     : QString::fromLocal8Bit(strerror(errno)));
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev
        || opened.st_ino != before.st_ino) {
        ::close(fd);
        return refuse(QStringLiteral("不是普通文件"));
    }
    return fd;
}

int XJournal::read(const QString &file, XJournalInfo &info, QList<XJournalEntry> *entries)
{
    info = XJournalInfo();
    info.strFile = file;
    if (entries)
        entries->clear();
    const int fd = openForReading(file, &info.strError);
    if (fd < 0)
        return -1;
    const int code = read(fd, file, info, entries);
    // The pass holds its journal locked until it has closed it.
    if (code == 0 && !info.bFinished)
        info.bRunning = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return code;
}

int XJournal::read(int fd, const QString &file, XJournalInfo &info, QList<XJournalEntry> *entries)
{
    info = XJournalInfo();
    info.strFile = file;
    if (entries)
        entries->clear();
    struct stat sb;
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        info.strError = QStringLiteral("不是普通文件");
        return -1;
    }

    // The list needs the header and the end line only: a finished journal of a large pass is
    // read from both ends instead of whole.
    const off_t size = sb.st_size;
    if (!entries && size > 256 * 1024) {
        const QByteArray head = readAt(fd, 0, 64 * 1024);
        const int eol = head.indexOf('\n');
        if (eol < 0 || !parseHeader(head.left(eol), info)) {
            if (info.strError.isEmpty())
                info.strError = QStringLiteral("不是整理日志");
            return -1;
        }
        const QByteArray tail = readAt(fd, size - 4096, 4096);
        const int from = tail.lastIndexOf('\n', tail.size() - 2);
        const bool summarised = tail.endsWith('\n') && from >= 0 && tail.mid(from + 1).startsWith("end\t")
            && parseEnd(tail.mid(from + 1, tail.size() - from - 2), info);
        if (summarised) {
            info.bUndone = QFile::exists(undoneMarker(file));
            return 0;
        }
        info = XJournalInfo();
        info.strFile = file;
    }

    // A file that does not start with a line of a sensible length is no journal: refused
    // before a scan for the end of a first line that never ends.
    if (readAt(fd, 0, 64 * 1024).indexOf('\n') < 0) {
        info.strError = QStringLiteral("不是整理日志");
        return -1;
    }
    // One pass over the file, a line at a time, whatever its size.
    LineReader reader(fd);
    QByteArray line;
    bool complete = false, cut = false;
    if (!reader.next(line, complete, cut) || !complete || cut || !parseHeader(line, info)) {
        if (reader.error() != 0)
            info.strError = QString::fromLocal8Bit(strerror(reader.error()));
        else if (info.strError.isEmpty())
            info.strError = QStringLiteral("不是整理日志");
        return -1;
    }
    const int version = line.split('\t').at(1).toInt();
    XJournalInfo end;
    // Intents and the completions that name them: what is left over is what a crash cut short.
    QSet<int> declared, completed;
    int iIntents = 0, iClosed = 0;
    // Counting needs the kind and, for an end line, the line itself: a short start of each.
    const qsizetype keep = entries ? XJournal::kMaxLine : 1024;
    for (int number = 2; reader.next(line, complete, cut, keep); ++number) {
        if (!entries && line.size() == keep && line.startsWith("end\t")) {
            countKind(XJournalEntry::Damaged, info);
            continue;
        }
        if (complete && !cut && line.startsWith("end\t") && parseEnd(line, end))
            continue;
        if (!entries) {
            // Counted by kind only: the list shows counts, and a full parse of every line of a
            // huge journal would cost seconds.
            const KindSpec *spec =
                complete && !cut ? kindSpec(line.left(std::max<qsizetype>(0, line.indexOf('\t'))), version) : nullptr;
            const XJournalEntry::Kind kind = spec ? spec->kind : XJournalEntry::Damaged;
            countKind(kind, info);
            if (kind == XJournalEntry::Intent)
                ++iIntents;
            else if (version >= 2 && kind != XJournalEntry::Aside && kind != XJournalEntry::Folder
                     && kind != XJournalEntry::Staged && kind != XJournalEntry::Damaged)
                ++iClosed;
            continue;
        }
        XJournalEntry e;
        if (!complete || cut || !parseEntry(line, e, version)) {
            const QString problem = !complete ? QStringLiteral("行不完整")
                                              : (cut ? QStringLiteral("行过长") : e.strProblem);
            e = XJournalEntry();
            e.strProblem = problem;
            e.bTorn = !complete;
            e.baText = line.left(200);
        }
        e.iLine = number;
        countKind(e.kind, info);
        if (e.kind == XJournalEntry::Intent)
            declared.insert(e.iIntent);
        else if (e.iIntent > 0 && e.kind != XJournalEntry::Aside && e.kind != XJournalEntry::Staged)
            completed.insert(e.iIntent);
        entries->append(e);
    }
    if (reader.error() != 0) {
        info.strError = QString::fromLocal8Bit(strerror(reader.error()));
        return -1;
    }
    if (entries) {
        for (const int n : std::as_const(declared)) {
            if (!completed.contains(n))
                ++info.iPending;
        }
    } else {
        // The list counts by kind only; in a version 2 journal every completion names an intent.
        info.iPending = std::max(0, iIntents - iClosed);
    }
    info.bFinished = end.bFinished;
    info.iSuccess = end.iSuccess;
    info.iFail = end.iFail;
    info.iIgnore = end.iIgnore;
    info.bUndone = QFile::exists(undoneMarker(file));
    return 0;
}

QList<XJournalInfo> XJournal::list()
{
    QList<XJournalInfo> out;
    QDir dir(folder());
    // Whatever carries a journal's name is offered to read(), which takes regular files only.
    const QStringList names = dir.entryList({QStringLiteral("*.kjournal")},
                                            QDir::Files | QDir::System | QDir::Hidden, QDir::Name);
    for (const QString &name : names) {
        XJournalInfo info;
        if (read(dir.filePath(name), info) == 0)
            out.append(info);
    }
    std::stable_sort(out.begin(), out.end(), [](const XJournalInfo &a, const XJournalInfo &b) {
        return a.nsStart != b.nsStart ? a.nsStart > b.nsStart : a.strFile > b.strFile;
    });
    return out;
}

QString XJournal::newestToUndo()
{
    for (const XJournalInfo &info : list()) {
        if (!info.bUndone && info.entryCount() + info.iDamaged > 0)
            return info.strFile;
    }
    return QString();
}
