// The journal's writer: a pass's journal opened, its intents declared and flushed in batches, its
// completions recorded as the files change, and its end line; the folders it creates, the lock
// of a destination and the pruning of old journals. The format is in journalformat.cpp, the
// reading and listing in journalreader.cpp; the freedesktop trash is the platform layer's.

#include "history/xjournal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "history/journalformat.h"
#include "platform/crashpoint.h"
#include "platform/diskpath.h"
#include "platform/safetransfer.h"
#include "rules/xpath.h"

using namespace journalformat;
using platform::Existing;
using platform::makeFolderTree;
using platform::writeAll;

namespace {

const QByteArray kSuffix = QByteArrayLiteral(".kjournal");
const QByteArray kUndoneSuffix = QByteArrayLiteral(".undone");

int64_t nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

/// The journal's file name for a start time: "2026-12-16T06-30-00.123Z-4242.kjournal". No colons,
/// so that the folder can be copied to any file system; the name sorts by time.
QByteArray journalName(int64_t ns)
{
    int64_t rest;
    const tm t = utcTime(ns, rest);
    char text[96];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d-%02d-%02d.%03lldZ-%lld", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<long long>(rest / 1000000),
             static_cast<long long>(getpid()));
    return QByteArray(text) + kSuffix;
}

/// The path without trailing slashes (the root stays "/").
QByteArray trimmed(QByteArray path)
{
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    return path;
}

QByteArray parentOf(const QByteArray &path)
{
    const int slash = path.lastIndexOf('/');
    if (slash <= 0)
        return slash == 0 ? QByteArrayLiteral("/") : QByteArray();
    return trimmed(path.left(slash));
}

// Entries are built in place, one buffer a line: the journal costs the pass a write and a
// status read per file and little formatting besides.
template <typename T>
void appendNumber(QByteArray &line, const char *key, T value, int base = 10)
{
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value, base).ptr;
    line += '\t';
    line += key;
    line += '=';
    line.append(text, int(end - text));
}

void appendTime(QByteArray &line, const char *key, int64_t ns)
{
    if (ns != kJournalNoTime) {
        appendNumber(line, key, ns);
        return;
    }
    line += '\t';
    line += key;
    line += "=-";
}

void appendIdentity(QByteArray &line, const XFileState &s, const char *modifyKey)
{
    appendNumber(line, "size", s.iSize);
    appendTime(line, modifyKey, s.nsModify);
    appendNumber(line, "dev", s.uDev);
    appendNumber(line, "ino", s.uIno);
}

bool syncFolderOk(const QByteArray &folder)
{
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    ::close(fd);
    return ok;
}

void syncFolder(const QByteArray &folder)
{
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}
} // namespace

bool readFileState(const QByteArray &path, XFileState &state, bool follow)
{
    struct statx sx;
    if (::statx(AT_FDCWD, path.constData(), follow ? 0 : AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
                &sx) != 0)
        return false;
    state = fileStateOf(sx);
    return true;
}

XFileState fileStateOf(const struct statx &sx)
{
    XFileState state;
    const auto ns = [](const statx_timestamp &t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    state.uMode = sx.stx_mode;
    state.iSize = int64_t(sx.stx_size);
    state.nsModify = ns(sx.stx_mtime);
    state.nsAccess = ns(sx.stx_atime);
    state.nsCreate = (sx.stx_mask & STATX_BTIME) ? ns(sx.stx_btime) : kJournalNoTime;
    // The same number stat() gives in st_dev.
    state.uDev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    state.uIno = sx.stx_ino;
    return state;
}

XJournal::XJournal() = default;

XJournal::~XJournal()
{
    // A pass that ends without its end line (an error, an exception) still leaves every line.
    settleFlush();
    if (m_fd >= 0) {
        writePending();
        ::close(m_fd);
    }
}

QString XJournal::folder()
{
    // Relative values are to be ignored, as the base-directory rules say.
    const QByteArray state = qgetenv("XDG_STATE_HOME");
    QString base;
    if (state.startsWith('/'))
        base = QFile::decodeName(state);
    else
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/kadrelo/journal");
}

int XJournal::open(const XPath &settings)
{
    settleFlush();
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_bIntact = true;
    m_bTorn = false;
    m_pending.clear();
    m_iFolders = m_iMoved = m_iCopied = m_iTimes = m_iReplaced = 0;
    m_iIntent = m_iLastIntent = m_iTouched = m_iDurable = m_iFlushing = 0;

    const QByteArray dir = QFile::encodeName(folder());
    if (!makeFolderTree(dir, 0700, Existing::Folder))
        return -1;
    const int64_t start = nowNs();
    // Two passes in the same millisecond of one process get the next free millisecond's name;
    // the header keeps the true start.
    QByteArray path;
    for (int i = 0; i < 1000 && m_fd < 0; ++i) {
        path = dir + '/' + journalName(start + int64_t(i) * 1000000);
        m_fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
        if (m_fd < 0 && errno != EEXIST)
            return -1;
    }
    if (m_fd < 0)
        return -1;
    // Held until the pass closes the file (or dies): an undo refuses a journal still written.
    ::flock(m_fd, LOCK_EX | LOCK_NB);
    m_strFile = QFile::decodeName(path);

    const char *mode = settings.OnlyModFileTime ? "times" : (settings.KeepSrcFile ? "copy" : "move");
    static const char *const exists[] = {"skip", "rename", "overwrite"};
    const auto setting = [](const char *key, const QString &value) {
        return QByteArray("\t") + key + '=' + escape(value.toUtf8());
    };
    QByteArray header = "journal\t" + QByteArray::number(kVersion) + "\tstart=" + isoText(start) + "\tmode=" + mode
        + "\tpid=" + QByteArray::number(qlonglong(getpid()));
    // Absolute, as the entries' paths are: an undo touches nothing outside these two folders.
    const auto folderSetting = [](const char *key, const QString &value) {
        return QByteArray("\t") + key + '=' + escape(value.isEmpty() ? QByteArray() : absoluteLocalPath(QFile::encodeName(value)));
    };
    header += folderSetting("source", settings.SrcPath);
    header += folderSetting("destination", settings.DstPath);
    header += setting("format", settings.PathRuleTimeStr);
    header += QByteArray("\texists=")
        + (settings.FileExistsOpt >= 0 && settings.FileExistsOpt <= 2 ? QByteArray(exists[settings.FileExistsOpt])
                                                                         : QByteArray::number(settings.FileExistsOpt));
    header += QByteArray("\tattributes=") + (settings.ReserveAttribute ? '1' : '0');
    // The journal's own name must be on disk before the first change it describes.
    if (writeLine(header) != 0 || ::fdatasync(m_fd) != 0 || !syncFolderOk(dir)) {
        ::close(m_fd);
        m_fd = -1;
        ::unlink(path.constData());
        return -1;
    }
    prune();
    return 0;
}

bool XJournal::isOpen() const
{
    return m_fd >= 0;
}

QString XJournal::fileName() const
{
    return m_strFile;
}

bool XJournal::isIntact() const
{
    return m_bIntact;
}

int XJournal::writeLine(QByteArray line, Timing timing)
{
    if (m_fd < 0)
        return -1;
    if (m_iIntent > 0 && !line.startsWith("intent\t") && !line.startsWith("folder\t")) {
        appendNumber(line, "n", m_iIntent);
        m_iTouched = m_iIntent;
    }
    line += '\n';
    journalCrashPoint();
    // The completion of a declared intent only spares the undo a look at the disk: the intent,
    // on disk before the change, covers the change without it. Such completions wait in memory
    // and go with the next line that must be written at once or the next intents, a write for
    // many files. A change without an intent has nothing but its line: written at once.
    if (timing == Timing::WithNext && m_iIntent > 0 && m_pending.size() + line.size() < kPendingBytes) {
        m_pending += line;
        return 0;
    }
    m_pending += line;
    return writePending();
}

int XJournal::writePending()
{
    if (m_pending.isEmpty())
        return 0;
    // After a line that was only partly written, a newline ends it, so that it reads as one
    // damaged line and does not swallow the next.
    if (m_bTorn)
        m_pending.prepend('\n');
    // One write: with O_APPEND the lines land whole at the end, and they are in the file as
    // soon as the call returns, whatever happens to the process after.
    const bool written = writeAll(m_fd, m_pending.constData(), size_t(m_pending.size()));
    m_pending.clear();
    if (!written) {
        m_bIntact = false;
        m_bTorn = true;
        return -1;
    }
    m_bTorn = false;
    return 0;
}

XJournalBefore XJournal::before(const QString &path)
{
    return before(QFile::encodeName(path));
}

XJournalBefore XJournal::before(const QByteArray &path)
{
    XFileState s;
    const QByteArray full = absoluteLocalPath(path);
    if (!readFileState(full, s)) {
        XJournalBefore b;
        b.baPath = full;
        return b;
    }
    return before(full, s);
}

XJournalBefore XJournal::before(const QString &path, const struct statx &status)
{
    return before(absoluteLocalPath(QFile::encodeName(path)), fileStateOf(status));
}

XJournalBefore XJournal::before(const QByteArray &path, const XFileState &state)
{
    XJournalBefore b;
    b.baPath = path;
    b.bValid = true;
    b.uMode = state.uMode;
    b.nsModify = state.nsModify;
    b.nsAccess = state.nsAccess;
    b.nsCreate = state.nsCreate;
    return b;
}

bool XJournal::makeFolders(const QString &folder)
{
    return makeFolders(QFile::encodeName(folder));
}

bool XJournal::makeFolders(const QByteArray &folder)
{
    return makeFolderTree(trimmed(absoluteLocalPath(folder)), 0777, Existing::Folder,
                          [this](const QByteArray &made) { recordFolderCreated(made); });
}

int XJournal::recordFolderCreated(const QByteArray &folder)
{
    if (m_fd < 0)
        return -1;
    const QByteArray path = trimmed(absoluteLocalPath(folder));
    XFileState s;
    const bool known = readFileState(path, s, false);
    QByteArray line = "folder\t" + escape(path);
    appendNumber(line, "dev", s.uDev);
    appendNumber(line, "ino", s.uIno);
    const int code = writeLine(line);
    if (code == 0)
        ++m_iFolders;
    return known ? code : -1;
}

int XJournal::recordTransfer(const char *kind, const XJournalBefore &source, const QByteArray &dst, int &iCount,
                             const struct statx *after)
{
    if (m_fd < 0)
        return -1;
    const QByteArray target = dst.isEmpty() ? QByteArray() : absoluteLocalPath(dst);
    // An unreadable status still gets its line, so that the change is on record; its zero
    // identity matches no file, and an undo then leaves the file alone.
    XFileState s;
    bool known = after != nullptr;
    if (after) {
        s = fileStateOf(*after);
    } else if (!target.isEmpty() && readFileState(target, s, false) && S_ISLNK(s.uMode)) {
        // A link moved (or made anew) as the link: the undo looks at the entry itself and
        // never through a link, so the link's own identity is what tells it the pass's.
        known = true;
    } else {
        known = readFileState(target.isEmpty() ? source.baPath : target, s);
    }
    QByteArray line;
    line.reserve(source.baPath.size() + target.size() + 256);
    line += kind;
    line += '\t';
    appendEscaped(line, source.baPath);
    if (!target.isEmpty()) {
        line += '\t';
        appendEscaped(line, target);
    }
    appendNumber(line, "mode", source.uMode, 8);
    appendTime(line, "mtime", source.nsModify);
    appendTime(line, "atime", source.nsAccess);
    appendTime(line, "btime", source.nsCreate);
    appendIdentity(line, s, "newmtime");
    const int code = writeLine(line, Timing::WithNext);
    if (code == 0)
        ++iCount;
    return known && source.bValid ? code : -1;
}

int XJournal::recordMoved(const XJournalBefore &source, const QString &dst, const struct statx *after)
{
    return recordMoved(source, QFile::encodeName(dst), after);
}

int XJournal::recordMoved(const XJournalBefore &source, const QByteArray &dst, const struct statx *after)
{
    return recordTransfer("moved", source, dst, m_iMoved, after);
}

int XJournal::recordCopied(const XJournalBefore &source, const QString &dst, const struct statx *after)
{
    return recordCopied(source, QFile::encodeName(dst), after);
}

int XJournal::recordCopied(const XJournalBefore &source, const QByteArray &dst, const struct statx *after)
{
    return recordTransfer("copied", source, dst, m_iCopied, after);
}

int XJournal::recordTimes(const XJournalBefore &file)
{
    return recordTransfer("times", file, QByteArray(), m_iTimes);
}

int XJournal::recordReplaced(const QString &dst, const QString &trashed)
{
    return recordReplaced(QFile::encodeName(dst), QFile::encodeName(trashed));
}

int XJournal::recordReplaced(const QByteArray &dst, const QByteArray &trashed)
{
    if (m_fd < 0)
        return -1;
    QByteArray line = "replaced\t" + escape(absoluteLocalPath(dst));
    bool known = true;
    if (trashed.isEmpty()) {
        line += "\tremoved";
    } else {
        const QByteArray place = absoluteLocalPath(trashed);
        XFileState s;
        known = readFileState(place, s);
        line += '\t';
        appendEscaped(line, place);
        appendIdentity(line, s, "mtime");
    }
    const int code = writeLine(line);
    if (code == 0)
        ++m_iReplaced;
    return known ? code : -1;
}

int XJournal::declare(QList<XJournalIntent> &intents)
{
    if (m_fd < 0)
        return -1;
    if (intents.isEmpty())
        return 0;
    // The flush of the previous batch ends first, so that one is under way at a time.
    if (!settleFlush())
        return -1;
    static const char *const actions[] = {"move", "copy", "times"};
    // After the completions that wait: one write for both.
    QByteArray &text = m_pending;
    text.reserve(text.size() + intents.size() * 400);
    for (XJournalIntent &intent : intents) {
        intent.iIntent = ++m_iLastIntent;
        text += "intent\t";
        text += actions[intent.action];
        text += '\t';
        appendEscaped(text, intent.source.baPath);
        text += '\t';
        if (intent.baTarget.isEmpty())
            text += '-';
        else
            appendEscaped(text, absoluteLocalPath(intent.baTarget));
        appendNumber(text, "n", intent.iIntent);
        appendNumber(text, "mode", intent.source.uMode, 8);
        appendTime(text, "mtime", intent.source.nsModify);
        appendTime(text, "atime", intent.source.nsAccess);
        appendTime(text, "btime", intent.source.nsCreate);
        appendNumber(text, "size", intent.state.iSize);
        appendNumber(text, "dev", intent.state.uDev);
        appendNumber(text, "ino", intent.state.uIno);
        appendNumber(text, "newmtime", intent.nsNewModify);
        text += '\n';
    }
    journalCrashPoint();
    // Nothing is changed for these files until their intents are on disk: one flush a batch.
    if (writePending() != 0)
        return -1;
    // The flush waits on the disk, not on the processor: the pass handles the files of the
    // batch before while it runs. The descriptor stays open until settleFlush has its result.
    const int fd = m_fd;
    m_iFlushing = m_iLastIntent;
    m_flush = std::async(std::launch::async, [fd] { return ::fdatasync(fd) == 0 ? 0 : errno; });
    return 0;
}

bool XJournal::settleFlush()
{
    if (!m_flush.valid())
        return true;
    const int error = m_flush.get();
    if (error != 0) {
        m_bIntact = false;
        return false;
    }
    m_iDurable = m_iFlushing;
    journalCrashPoint();
    return true;
}

int XJournal::awaitDeclared(int iIntent)
{
    if (m_fd < 0 || !m_bIntact)
        return -1;
    if (iIntent <= m_iDurable)
        return 0;
    return settleFlush() && iIntent <= m_iDurable ? 0 : -1;
}

int XJournal::recordAside(const QByteArray &dst, const QByteArray &spare, const XFileState &state)
{
    if (m_fd < 0)
        return -1;
    QByteArray line = "aside\t" + escape(absoluteLocalPath(dst)) + '\t' + escape(absoluteLocalPath(spare));
    appendIdentity(line, state, "mtime");
    return writeLine(line);
}

int XJournal::recordStaged(int iIntent, const QByteArray &dst, const QByteArray &temporary, const XFileState &state)
{
    if (m_fd < 0 || iIntent <= 0)
        return -1;
    // Not a change of the intent's file yet (a stop still gives it up with "none"): the line
    // names its intent without counting as one of its completions.
    QByteArray line = "staged\t" + escape(absoluteLocalPath(dst)) + '\t' + escape(absoluteLocalPath(temporary));
    appendIdentity(line, state, "mtime");
    appendNumber(line, "n", iIntent);
    line += '\n';
    m_pending += line;
    return m_pending.size() < kPendingBytes ? 0 : writePending();
}

int XJournal::sync()
{
    if (m_fd < 0)
        return -1;
    const bool flushed = settleFlush() && writePending() == 0;
    journalCrashPoint();
    return ::fdatasync(m_fd) == 0 && flushed ? 0 : -1;
}

int XJournal::recordNothing()
{
    if (m_fd < 0 || m_iIntent <= 0 || m_iTouched == m_iIntent)
        return 0;
    return writeLine(QByteArrayLiteral("none"), Timing::WithNext);
}

int XJournal::finish(int iSuccess, int iFail, int iIgnore)
{
    m_iIntent = 0;
    if (m_fd < 0)
        return -1;
    QByteArray line = "end\tfinished=" + isoText(nowNs());
    appendNumber(line, "success", iSuccess);
    appendNumber(line, "fail", iFail);
    appendNumber(line, "skip", iIgnore);
    appendNumber(line, "folders", m_iFolders);
    appendNumber(line, "moved", m_iMoved);
    appendNumber(line, "copied", m_iCopied);
    appendNumber(line, "times", m_iTimes);
    appendNumber(line, "replaced", m_iReplaced);
    int code = settleFlush() ? 0 : -1;
    if (writeLine(line) != 0)
        code = -1;
    // Once per pass rather than per entry: the entries are in the page cache as soon as they
    // are written, and this makes them durable before the summary is shown.
    if (::fdatasync(m_fd) != 0)
        code = -1;
    ::close(m_fd);
    m_fd = -1;
    syncFolder(parentOf(QFile::encodeName(m_strFile)));
    return m_bIntact ? code : -1;
}

void XJournal::prune() const
{
    QDir dir(folder());
    QStringList names = dir.entryList({QStringLiteral("*.kjournal")}, QDir::Files | QDir::Hidden, QDir::Name);
    // The names start with the UTC start time, so their order is the order of the passes.
    for (int i = 0; i + kKeep < names.size(); ++i) {
        const QString path = dir.filePath(names.at(i));
        QFile::remove(path);
        QFile::remove(undoneMarker(path));
    }
}

int XJournal::lockDestination(const QString &folder)
{
    QByteArray path = trimmed(absoluteLocalPath(QFile::encodeName(QDir::cleanPath(folder))));
    struct stat sb;
    while (::stat(path.constData(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
        const QByteArray up = parentOf(path);
        if (up.isEmpty() || up == path)
            return -1;
        path = up;
    }
    const QByteArray locks = QFile::encodeName(QFileInfo(XJournal::folder()).path()) + "/locks";
    if (!makeFolderTree(locks, 0700, Existing::Folder))
        return -1;
    const QByteArray name = locks + '/' + QByteArray::number(qulonglong(sb.st_dev)) + '-'
        + QByteArray::number(qulonglong(sb.st_ino)) + ".lock";
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

QString destinationBusyText()
{
    return QStringLiteral("另一个整理或撤销正在写入目标文件夹，请等它结束后再试");
}

QString XJournal::undoneMarker(const QString &file)
{
    return file + QString::fromLatin1(kUndoneSuffix);
}
