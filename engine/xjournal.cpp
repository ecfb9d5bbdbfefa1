#include "engine/xjournal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/win32.h"
#include "rules/xpath.h"

namespace {

const QByteArray kSuffix = QByteArrayLiteral(".kjournal");
const QByteArray kUndoneSuffix = QByteArrayLiteral(".undone");

int64_t nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

/// Floor division, so that times before 1970 split into seconds and a non-negative rest.
void splitNs(int64_t ns, time_t &seconds, int64_t &rest)
{
    int64_t s = ns / 1000000000;
    int64_t r = ns % 1000000000;
    if (r < 0) {
        --s;
        r += 1000000000;
    }
    seconds = time_t(s);
    rest = r;
}

/// "2026-12-16T06:30:00.123456789Z".
QByteArray isoText(int64_t ns)
{
    time_t seconds;
    int64_t rest;
    splitNs(ns, seconds, rest);
    tm t{};
    gmtime_r(&seconds, &t);
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<long long>(rest));
    return QByteArray(text);
}

/// The inverse of isoText; false for any other text.
bool parseIso(const QByteArray &text, int64_t &ns)
{
    int year, month, day, hour, minute, second;
    char fraction[16] = {};
    if (sscanf(text.constData(), "%4d-%2d-%2dT%2d:%2d:%2d.%9[0-9]Z", &year, &month, &day, &hour, &minute,
               &second, fraction) != 7)
        return false;
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    int64_t rest = 0;
    int digits = 0;
    for (const char *p = fraction; *p; ++p, ++digits)
        rest = rest * 10 + (*p - '0');
    for (; digits < 9; ++digits)
        rest *= 10;
    ns = int64_t(timegm(&t)) * 1000000000 + rest;
    return true;
}

/// The journal's file name for a start time: "2026-12-16T06-30-00.123Z-4242.kjournal". No colons,
/// so that the folder can be copied to any file system; the name sorts by time.
QByteArray journalName(int64_t ns)
{
    time_t seconds;
    int64_t rest;
    splitNs(ns, seconds, rest);
    tm t{};
    gmtime_r(&seconds, &t);
    char text[96];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d-%02d-%02d.%03lldZ-%lld", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<long long>(rest / 1000000),
             static_cast<long long>(getpid()));
    return QByteArray(text) + kSuffix;
}

QByteArray absolute(const QByteArray &path)
{
    if (path.startsWith('/'))
        return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        return path;
    QByteArray out(cwd);
    if (!out.endsWith('/'))
        out += '/';
    return out + path;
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

/// Length of the valid UTF-8 character at data[i], or 0. C1 controls (U+0080..U+009F) count as
/// invalid here, so that they are escaped like the other control characters.
int utf8Length(const unsigned char *data, int size, int i)
{
    const unsigned char c = data[i];
    auto cont = [&](int k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i + k < size && data[i + k] >= lo && data[i + k] <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF)
        return cont(1, c == 0xC2 ? 0xA0 : 0x80) ? 2 : 0;
    if (c == 0xE0)
        return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
        return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED)
        return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0)
        return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3)
        return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4)
        return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

bool parseSigned(const QByteArray &text, int64_t &value)
{
    bool ok = false;
    value = text.toLongLong(&ok, 10);
    return ok && !text.isEmpty() && text.at(0) != '+' && text.at(0) != ' ';
}

bool parseUnsigned(const QByteArray &text, uint64_t &value, int base = 10)
{
    bool ok = false;
    value = text.toULongLong(&ok, base);
    return ok && !text.isEmpty() && text.at(0) >= '0' && text.at(0) <= '9';
}

bool parseTime(const QByteArray &text, int64_t &ns)
{
    if (text == "-") {
        ns = kJournalNoTime;
        return true;
    }
    return parseSigned(text, ns) && ns != kJournalNoTime;
}

/// A path field: escaped, absolute.
bool parsePath(const QByteArray &field, QByteArray &path)
{
    return XJournal::unescape(field, path) && path.startsWith('/');
}

/// The key=value fields of a line from index first on; false when one is malformed.
bool keyValues(const QList<QByteArray> &fields, int first, QList<QPair<QByteArray, QByteArray>> &out)
{
    for (int i = first; i < fields.size(); ++i) {
        const int eq = fields.at(i).indexOf('=');
        if (eq <= 0)
            return false;
        out.append({fields.at(i).left(eq), fields.at(i).mid(eq + 1)});
    }
    return true;
}

const QByteArray *valueOf(const QList<QPair<QByteArray, QByteArray>> &pairs, const char *key)
{
    for (const auto &p : pairs) {
        if (p.first == key)
            return &p.second;
    }
    return nullptr;
}

/// Reads the keys every file entry carries; false when one is missing or malformed.
bool parseFileKeys(const QList<QPair<QByteArray, QByteArray>> &kv, XJournalEntry &e, bool before)
{
    const QByteArray *size = valueOf(kv, "size");
    const QByteArray *dev = valueOf(kv, "dev");
    const QByteArray *ino = valueOf(kv, "ino");
    const QByteArray *newModify = valueOf(kv, before ? "newmtime" : "mtime");
    if (!size || !dev || !ino || !newModify || !parseSigned(*size, e.iSize) || !parseUnsigned(*dev, e.uDev)
        || !parseUnsigned(*ino, e.uIno) || !parseSigned(*newModify, e.nsNewModify))
        return false;
    if (!before)
        return true;
    const QByteArray *mode = valueOf(kv, "mode");
    const QByteArray *mtime = valueOf(kv, "mtime");
    const QByteArray *atime = valueOf(kv, "atime");
    const QByteArray *btime = valueOf(kv, "btime");
    uint64_t m = 0;
    if (!mode || !mtime || !atime || !btime || !parseUnsigned(*mode, m, 8) || !parseSigned(*mtime, e.nsModify)
        || !parseSigned(*atime, e.nsAccess) || !parseTime(*btime, e.nsCreate))
        return false;
    e.uMode = uint32_t(m);
    return true;
}

/// The intent number of a line (n=), 0 when it has none; false when malformed.
bool parseIntentNumber(const QList<QPair<QByteArray, QByteArray>> &kv, XJournalEntry &e)
{
    const QByteArray *n = valueOf(kv, "n");
    int64_t value = 0;
    if (!n)
        return true;
    if (!parseSigned(*n, value) || value <= 0 || value > INT32_MAX)
        return false;
    e.iIntent = int(value);
    return true;
}

bool parseEntryFields(const QList<QByteArray> &f, XJournalEntry &e, QList<QPair<QByteArray, QByteArray>> &kv);

/// One entry line (without its newline); false when it is damaged.
bool parseEntry(const QByteArray &line, XJournalEntry &e)
{
    for (const char c : line) {
        if ((unsigned char)c < 0x20 && c != '\t')
            return false;
    }
    const QList<QByteArray> f = line.split('\t');
    QList<QPair<QByteArray, QByteArray>> kv;
    return parseEntryFields(f, e, kv) && parseIntentNumber(kv, e);
}

bool parseEntryFields(const QList<QByteArray> &f, XJournalEntry &e, QList<QPair<QByteArray, QByteArray>> &kv)
{
    const QByteArray &kind = f.at(0);
    if (kind == "intent") {
        e.kind = XJournalEntry::Intent;
        if (f.size() < 4)
            return false;
        if (f.at(1) == "move")
            e.action = XJournalEntry::Move;
        else if (f.at(1) == "copy")
            e.action = XJournalEntry::Copy;
        else if (f.at(1) == "times")
            e.action = XJournalEntry::Retime;
        else
            return false;
        if (!parsePath(f.at(2), e.baPath) || !(f.at(3) == "-" || parsePath(f.at(3), e.baTarget))
            || !keyValues(f, 4, kv) || !parseFileKeys(kv, e, true) || !valueOf(kv, "n"))
            return false;
        return true;
    }
    if (kind == "aside") {
        e.kind = XJournalEntry::Aside;
        return f.size() >= 3 && parsePath(f.at(1), e.baPath) && parsePath(f.at(2), e.baTarget)
            && keyValues(f, 3, kv) && parseFileKeys(kv, e, false) && valueOf(kv, "n");
    }
    if (kind == "none") {
        e.kind = XJournalEntry::None;
        return keyValues(f, 1, kv) && valueOf(kv, "n");
    }
    if (kind == "folder") {
        e.kind = XJournalEntry::Folder;
        const QByteArray *dev, *ino;
        return f.size() >= 2 && parsePath(f.at(1), e.baPath) && keyValues(f, 2, kv)
            && (dev = valueOf(kv, "dev")) && (ino = valueOf(kv, "ino")) && parseUnsigned(*dev, e.uDev)
            && parseUnsigned(*ino, e.uIno);
    }
    if (kind == "moved" || kind == "copied") {
        e.kind = kind == "moved" ? XJournalEntry::Moved : XJournalEntry::Copied;
        return f.size() >= 3 && parsePath(f.at(1), e.baPath) && parsePath(f.at(2), e.baTarget)
            && keyValues(f, 3, kv) && parseFileKeys(kv, e, true);
    }
    if (kind == "times") {
        e.kind = XJournalEntry::Times;
        return f.size() >= 2 && parsePath(f.at(1), e.baPath) && keyValues(f, 2, kv) && parseFileKeys(kv, e, true);
    }
    if (kind == "replaced") {
        e.kind = XJournalEntry::Replaced;
        if (f.size() < 3 || !parsePath(f.at(1), e.baPath))
            return false;
        if (f.at(2) == "removed")
            return keyValues(f, 3, kv);
        return parsePath(f.at(2), e.baTarget) && keyValues(f, 3, kv) && parseFileKeys(kv, e, false);
    }
    return false;
}

/// Reads the header line into info; false when it is no journal of a version this reads.
bool parseHeader(const QByteArray &line, XJournalInfo &info)
{
    const QList<QByteArray> f = line.split('\t');
    QList<QPair<QByteArray, QByteArray>> kv;
    if (f.size() < 2 || f.at(0) != "journal" || (f.at(1) != "1" && f.at(1) != "2") || !keyValues(f, 2, kv))
        return false;
    const QByteArray *start = valueOf(kv, "start");
    const QByteArray *mode = valueOf(kv, "mode");
    if (!start || !mode || !parseIso(*start, info.nsStart))
        return false;
    info.strStart = QString::fromLatin1(*start);
    info.strMode = QString::fromLatin1(*mode);
    for (const auto &p : kv) {
        if (p.first == "start" || p.first == "mode" || p.first == "pid")
            continue;
        QByteArray value;
        XJournal::unescape(p.second, value);
        info.settings.append(QString::fromUtf8(p.first) + QLatin1Char('=') + QString::fromUtf8(value));
    }
    return true;
}

bool parseEnd(const QByteArray &line, XJournalInfo &info)
{
    const QList<QByteArray> f = line.split('\t');
    QList<QPair<QByteArray, QByteArray>> kv;
    if (f.at(0) != "end" || !keyValues(f, 1, kv))
        return false;
    const auto number = [&](const char *key, int &out) {
        const QByteArray *v = valueOf(kv, key);
        int64_t n = 0;
        if (v && parseSigned(*v, n))
            out = int(n);
    };
    number("success", info.iSuccess);
    number("fail", info.iFail);
    number("skip", info.iIgnore);
    number("folders", info.iFolders);
    number("moved", info.iMoved);
    number("copied", info.iCopied);
    number("times", info.iTimes);
    number("replaced", info.iReplaced);
    info.bFinished = true;
    return true;
}

void countEntry(const XJournalEntry &e, XJournalInfo &info)
{
    switch (e.kind) {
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
        break;
    }
}

bool makeFolderTree(const QByteArray &path, mode_t mode)
{
    if (path.isEmpty())
        return false;
    if (::mkdir(path.constData(), mode) == 0)
        return true;
    struct stat sb;
    if (errno == EEXIST)
        return ::stat(path.constData(), &sb) == 0 && S_ISDIR(sb.st_mode);
    if (errno != ENOENT)
        return false;
    const QByteArray parent = parentOf(path);
    if (parent.isEmpty() || parent == path || !makeFolderTree(parent, mode))
        return false;
    return ::mkdir(path.constData(), mode) == 0
        || (errno == EEXIST && ::stat(path.constData(), &sb) == 0 && S_ISDIR(sb.st_mode));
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

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

void appendEscaped(QByteArray &out, const QByteArray &bytes)
{
    static const char hex[] = "0123456789abcdef";
    const unsigned char *data = reinterpret_cast<const unsigned char *>(bytes.constData());
    const int size = int(bytes.size());
    for (int i = 0; i < size;) {
        // Printable ASCII in runs, the usual case of a whole path.
        int run = i;
        while (run < size && data[run] >= 0x20 && data[run] < 0x7F && data[run] != '\\')
            ++run;
        if (run > i) {
            out.append(reinterpret_cast<const char *>(data + i), run - i);
            i = run;
            continue;
        }
        const unsigned char c = data[i];
        const int n = c >= 0x80 ? utf8Length(data, size, i) : 0;
        if (n > 0) {
            out.append(reinterpret_cast<const char *>(data + i), n);
            i += n;
            continue;
        }
        out += '\\';
        out += 'x';
        out += hex[c >> 4];
        out += hex[c & 15];
        ++i;
    }
}

/// Percent-encoding of a trash record's path (RFC 3986 unreserved characters and "/" stay).
QByteArray percentEncoded(const QByteArray &path)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    for (const char ch : path) {
        const unsigned char c = (unsigned char)ch;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_' || c == '~' || c == '/') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

/// A place in a trash as the freedesktop rules lay them out: the home trash, or a volume's
/// $topdir/.Trash/$uid or $topdir/.Trash-$uid, each with the file in its "files" folder.
bool inTrash(const QString &trashed, const QString &home)
{
    if (!QDir::isAbsolutePath(trashed))
        return false;
    const QString files = QFileInfo(trashed).path();
    const QString trash = QFileInfo(files).path();
    const QString uid = QString::number(getuid());
    const QString name = QFileInfo(trash).fileName();
    return QFileInfo(files).fileName() == QLatin1String("files")
        && (trash == home || name == QStringLiteral(".Trash-") + uid
            || (name == uid && QFileInfo(QFileInfo(trash).path()).fileName() == QLatin1String(".Trash")));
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
    if (m_fd >= 0)
        ::close(m_fd);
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
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_bIntact = true;
    m_bTorn = false;
    m_iFolders = m_iMoved = m_iCopied = m_iTimes = m_iReplaced = 0;
    m_iIntent = m_iLastIntent = m_iTouched = 0;

    const QByteArray dir = QFile::encodeName(folder());
    if (!makeFolderTree(dir, 0700))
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
    QByteArray header = "journal\t2\tstart=" + isoText(start) + "\tmode=" + mode
        + "\tpid=" + QByteArray::number(qlonglong(getpid()));
    header += setting("source", settings.SrcPath);
    header += setting("destination", settings.DstPath);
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

int XJournal::writeLine(QByteArray line)
{
    if (m_fd < 0)
        return -1;
    // After a line that was only partly written, a newline ends it, so that it reads as one
    // damaged line and does not swallow the next.
    if (m_bTorn)
        line.prepend('\n');
    if (m_iIntent > 0 && !line.startsWith("intent\t") && !line.startsWith("folder\t")) {
        appendNumber(line, "n", m_iIntent);
        m_iTouched = m_iIntent;
    }
    line += '\n';
    journalCrashPoint();
    // One write per line: with O_APPEND the line lands whole at the end, and what the pass has
    // done is in the file as soon as the call returns, whatever happens to the process after.
    if (!writeAll(m_fd, line.constData(), size_t(line.size()))) {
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
    const QByteArray full = absolute(path);
    if (!readFileState(full, s)) {
        XJournalBefore b;
        b.baPath = full;
        return b;
    }
    return before(full, s);
}

XJournalBefore XJournal::before(const QString &path, const struct statx &status)
{
    return before(absolute(QFile::encodeName(path)), fileStateOf(status));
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
    const QByteArray path = trimmed(absolute(folder));
    if (path.isEmpty())
        return false;
    if (::mkdir(path.constData(), 0777) == 0) {
        recordFolderCreated(path);
        return true;
    }
    struct stat sb;
    if (errno == EEXIST)
        return ::stat(path.constData(), &sb) == 0 && S_ISDIR(sb.st_mode);
    if (errno != ENOENT)
        return false;
    const QByteArray parent = parentOf(path);
    if (parent.isEmpty() || parent == path || !makeFolders(parent))
        return false;
    if (::mkdir(path.constData(), 0777) == 0) {
        recordFolderCreated(path);
        return true;
    }
    return errno == EEXIST && ::stat(path.constData(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

int XJournal::recordFolderCreated(const QByteArray &folder)
{
    if (m_fd < 0)
        return -1;
    const QByteArray path = trimmed(absolute(folder));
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

int XJournal::recordTransfer(const char *kind, const XJournalBefore &source, const QByteArray &dst, int &iCount)
{
    if (m_fd < 0)
        return -1;
    const QByteArray target = dst.isEmpty() ? QByteArray() : absolute(dst);
    // An unreadable status still gets its line, so that the change is on record; its zero
    // identity matches no file, and an undo then leaves the file alone.
    XFileState s;
    const bool known = readFileState(target.isEmpty() ? source.baPath : target, s);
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
    const int code = writeLine(line);
    if (code == 0)
        ++iCount;
    return known && source.bValid ? code : -1;
}

int XJournal::recordMoved(const XJournalBefore &source, const QString &dst)
{
    return recordMoved(source, QFile::encodeName(dst));
}

int XJournal::recordMoved(const XJournalBefore &source, const QByteArray &dst)
{
    return recordTransfer("moved", source, dst, m_iMoved);
}

int XJournal::recordCopied(const XJournalBefore &source, const QString &dst)
{
    return recordCopied(source, QFile::encodeName(dst));
}

int XJournal::recordCopied(const XJournalBefore &source, const QByteArray &dst)
{
    return recordTransfer("copied", source, dst, m_iCopied);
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
    QByteArray line = "replaced\t" + escape(absolute(dst));
    bool known = true;
    if (trashed.isEmpty()) {
        line += "\tremoved";
    } else {
        const QByteArray place = absolute(trashed);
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
    static const char *const actions[] = {"move", "copy", "times"};
    QByteArray text;
    text.reserve(intents.size() * 400);
    if (m_bTorn)
        text += '\n';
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
            appendEscaped(text, absolute(intent.baTarget));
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
    if (!writeAll(m_fd, text.constData(), size_t(text.size()))) {
        m_bIntact = false;
        m_bTorn = true;
        return -1;
    }
    m_bTorn = false;
    if (::fdatasync(m_fd) != 0) {
        m_bIntact = false;
        return -1;
    }
    journalCrashPoint();
    return 0;
}

int XJournal::recordAside(const QByteArray &dst, const QByteArray &spare, const XFileState &state)
{
    if (m_fd < 0)
        return -1;
    QByteArray line = "aside\t" + escape(absolute(dst)) + '\t' + escape(absolute(spare));
    appendIdentity(line, state, "mtime");
    return writeLine(line);
}

int XJournal::sync()
{
    if (m_fd < 0)
        return -1;
    journalCrashPoint();
    return ::fdatasync(m_fd) == 0 ? 0 : -1;
}

int XJournal::recordNothing()
{
    if (m_fd < 0 || m_iIntent <= 0 || m_iTouched == m_iIntent)
        return 0;
    return writeLine(QByteArrayLiteral("none"));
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
    int code = writeLine(line);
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
    QByteArray path = trimmed(absolute(QFile::encodeName(QDir::cleanPath(folder))));
    struct stat sb;
    while (::stat(path.constData(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
        const QByteArray up = parentOf(path);
        if (up.isEmpty() || up == path)
            return -1;
        path = up;
    }
    const QByteArray locks = QFile::encodeName(QFileInfo(XJournal::folder()).path()) + "/locks";
    if (!makeFolderTree(locks, 0700))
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

QString XJournal::undoneMarker(const QString &file)
{
    return file + QString::fromLatin1(kUndoneSuffix);
}

QByteArray XJournal::escape(const QByteArray &bytes)
{
    QByteArray out;
    out.reserve(bytes.size() + 8);
    appendEscaped(out, bytes);
    return out;
}

bool XJournal::unescape(const QByteArray &text, QByteArray &bytes)
{
    bytes.clear();
    bytes.reserve(text.size());
    const auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1);
    };
    for (int i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        if (c != '\\') {
            if ((unsigned char)c < 0x20)
                return false;
            bytes += c;
            continue;
        }
        if (i + 3 >= text.size() || text.at(i + 1) != 'x')
            return false;
        const int hi = digit(text.at(i + 2));
        const int lo = digit(text.at(i + 3));
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
            return false;
        bytes += char(hi * 16 + lo);
        i += 3;
    }
    return true;
}

int XJournal::read(const QString &file, XJournalInfo &info, QList<XJournalEntry> *entries)
{
    info = XJournalInfo();
    info.strFile = file;
    if (entries)
        entries->clear();
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return -1;

    // The list needs the header and the end line only: a finished journal of a large pass is
    // read from both ends instead of whole.
    const qint64 size = f.size();
    bool summarised = false;
    if (!entries && size > 256 * 1024) {
        const QByteArray head = f.read(64 * 1024);
        const int eol = head.indexOf('\n');
        if (eol < 0 || !parseHeader(head.left(eol), info))
            return -1;
        f.seek(size - 4096);
        const QByteArray tail = f.read(4096);
        const int from = tail.lastIndexOf('\n', tail.size() - 2);
        summarised = tail.endsWith('\n') && from >= 0 && tail.mid(from + 1).startsWith("end\t")
            && parseEnd(tail.mid(from + 1, tail.size() - from - 2), info);
        if (!summarised) {
            info = XJournalInfo();
            info.strFile = file;
            f.seek(0);
        }
    }
    if (!summarised) {
        const QList<QByteArray> lines = f.readAll().split('\n');
        // Whatever follows the last newline was never completed: a line torn by a crash.
        const int complete = int(lines.size()) - 1;
        if (complete < 1 || !parseHeader(lines.at(0), info))
            return -1;
        QList<XJournalEntry> local;
        QList<XJournalEntry> &out = entries ? *entries : local;
        XJournalInfo end;
        QSet<int> declared, completed;
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray &line = lines.at(i);
            if (i == complete && line.isEmpty())
                break;
            if (i < complete && line.startsWith("end\t") && parseEnd(line, end))
                continue;
            XJournalEntry e;
            if (i == complete || !parseEntry(line, e)) {
                e = XJournalEntry();
                e.baText = line;
            }
            e.iLine = i + 1;
            countEntry(e, info);
            if (e.kind == XJournalEntry::Intent)
                declared.insert(e.iIntent);
            else if (e.iIntent > 0 && e.kind != XJournalEntry::Aside)
                completed.insert(e.iIntent);
            if (entries)
                out.append(e);
        }
        for (const int n : std::as_const(declared)) {
            if (!completed.contains(n))
                ++info.iPending;
        }
        info.bFinished = end.bFinished;
        info.iSuccess = end.iSuccess;
        info.iFail = end.iFail;
        info.iIgnore = end.iIgnore;
    }
    f.close();
    info.bUndone = QFile::exists(undoneMarker(file));
    if (!info.bFinished) {
        const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            info.bRunning = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            ::close(fd);
        }
    }
    return 0;
}

QList<XJournalInfo> XJournal::list()
{
    QList<XJournalInfo> out;
    QDir dir(folder());
    const QStringList names = dir.entryList({QStringLiteral("*.kjournal")}, QDir::Files | QDir::Hidden, QDir::Name);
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

void journalCrashPoint()
{
    static const long crashAt = [] {
        const QByteArray value = qgetenv("KADRELO_CRASH_AT");
        return value.isEmpty() ? 0L : value.toLong();
    }();
    static long calls = 0;
    if (crashAt > 0 && ++calls == crashAt)
        ::raise(SIGKILL);
}

QString moveToTrashAs(const QString &spare, const QString &original)
{
    // The home trash is made ready first. Where it cannot be had, Qt would fall back to
    // "files" and "info" folders in the current directory; the file then stays put instead.
    const QString home = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/Trash");
    if (!QDir().mkpath(QFileInfo(home).path()))
        return QString();
    for (const QString &dir : {home, home + QStringLiteral("/files"), home + QStringLiteral("/info")}) {
        struct stat sb;
        const QByteArray d = QFile::encodeName(dir);
        if (::mkdir(d.constData(), 0700) != 0 && !(errno == EEXIST && ::stat(d.constData(), &sb) == 0
                                                   && S_ISDIR(sb.st_mode)))
            return QString();
    }
    QFile file(spare);
    if (!file.moveToTrash())
        return QString();
    const QString trashed = file.fileName();
    if (!inTrash(trashed, home)) {
        MoveFileExW(reinterpret_cast<LPCWSTR>(trashed.utf16()), reinterpret_cast<LPCWSTR>(spare.utf16()), 0);
        return QString();
    }

    // The trash records where the file came from, and a file manager restores it there: the
    // name it had before it was set aside, not the hidden spare name.
    const QFileInfo in(trashed);
    const QString info = in.dir().absolutePath() + QStringLiteral("/../info/") + in.fileName()
        + QStringLiteral(".trashinfo");
    QFile record(info);
    if (!record.open(QIODevice::ReadOnly))
        return trashed;
    QList<QByteArray> lines = record.readAll().split('\n');
    record.close();
    bool changed = false;
    for (QByteArray &line : lines) {
        if (line.startsWith("Path=")) {
            line = "Path=" + percentEncoded(absolute(QFile::encodeName(original)));
            changed = true;
        }
    }
    if (!changed)
        return trashed;
    // Written beside and renamed over, so that the record is never seen half written; the
    // temporary name does not end in ".trashinfo", which file managers would list.
    const QByteArray target = QFile::encodeName(info);
    const QByteArray temp = target + ".kadrelo-new";
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return trashed;
    const QByteArray text = lines.join('\n');
    const bool ok = writeAll(fd, text.constData(), size_t(text.size()));
    ::close(fd);
    if (!ok || ::rename(temp.constData(), target.constData()) != 0)
        ::unlink(temp.constData());
    return trashed;
}
