#include "engine/xjournal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <iterator>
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

// The kinds of entry lines and what each must carry. An undo acts on these lines, so a line
// that lacks a key, carries one twice or has a kind this version does not know is damaged
// rather than read as far as it goes. A new kind is one more row.

/// Where a key's value goes in an entry, and how it is read.
enum class Field { Mode, Modify, Access, Create, Size, NewModify, Dev, Ino, Intent };

struct KeySpec {
    const char *key;
    Field field;
};

const KeySpec kFolderKeys[] = {{"dev", Field::Dev}, {"ino", Field::Ino}};
const KeySpec kTransferKeys[] = {{"mode", Field::Mode},  {"mtime", Field::Modify},        {"atime", Field::Access},
                                 {"btime", Field::Create}, {"size", Field::Size}, {"newmtime", Field::NewModify},
                                 {"dev", Field::Dev},     {"ino", Field::Ino}};
const KeySpec kReplacedKeys[] = {
    {"size", Field::Size}, {"mtime", Field::NewModify}, {"dev", Field::Dev}, {"ino", Field::Ino}};

struct KindSpec {
    const char *name;
    XJournalEntry::Kind kind;
    int iVersion;          ///< the first format version that writes it
    int iPaths;            ///< path fields after the kind: baPath, then baTarget
    bool bMayBeRemoved;    ///< the last path may be the word "removed", with no keys after it but n
    const KeySpec *keys;   ///< the keys it must carry, each once
    int iKeys;
    bool bIntent = false;  ///< must carry the intent number n (it may carry it otherwise)
    bool bAction = false;  ///< an action word (move, copy, times) stands before the paths
};

const KeySpec kNoKeys[] = {{"n", Field::Intent}};

const KindSpec kKinds[] = {
    {"folder", XJournalEntry::Folder, 1, 1, false, kFolderKeys, int(std::size(kFolderKeys))},
    {"moved", XJournalEntry::Moved, 1, 2, false, kTransferKeys, int(std::size(kTransferKeys))},
    {"copied", XJournalEntry::Copied, 1, 2, false, kTransferKeys, int(std::size(kTransferKeys))},
    {"times", XJournalEntry::Times, 1, 1, false, kTransferKeys, int(std::size(kTransferKeys))},
    {"replaced", XJournalEntry::Replaced, 1, 2, true, kReplacedKeys, int(std::size(kReplacedKeys))},
    // Written ahead of a change, and what a crash between the two leaves to the undo to settle.
    {"intent", XJournalEntry::Intent, 2, 2, false, kTransferKeys, int(std::size(kTransferKeys)), true, true},
    {"aside", XJournalEntry::Aside, 2, 2, false, kReplacedKeys, int(std::size(kReplacedKeys)), true},
    {"none", XJournalEntry::None, 2, 0, false, kNoKeys, 0, true},
};

const KindSpec *kindSpec(const QByteArray &name, int iVersion)
{
    for (const KindSpec &spec : kKinds) {
        if (name == spec.name && spec.iVersion <= iVersion)
            return &spec;
    }
    return nullptr;
}

bool setField(XJournalEntry &e, Field field, const QByteArray &text)
{
    uint64_t u = 0;
    switch (field) {
    case Field::Mode:
        if (!parseUnsigned(text, u, 8) || u > 0177777)
            return false;
        e.uMode = uint32_t(u);
        return true;
    case Field::Modify:
        return parseSigned(text, e.nsModify) && e.nsModify != kJournalNoTime;
    case Field::Access:
        return parseSigned(text, e.nsAccess) && e.nsAccess != kJournalNoTime;
    case Field::Create:
        return parseTime(text, e.nsCreate);
    case Field::Size:
        return parseSigned(text, e.iSize) && e.iSize >= 0;
    case Field::NewModify:
        return parseSigned(text, e.nsNewModify) && e.nsNewModify != kJournalNoTime;
    case Field::Dev:
        return parseUnsigned(text, e.uDev);
    case Field::Ino:
        return parseUnsigned(text, e.uIno);
    case Field::Intent: {
        int64_t n = 0;
        if (!parseSigned(text, n) || n <= 0 || n > INT32_MAX)
            return false;
        e.iIntent = int(n);
        return true;
    }
    }
    return false;
}

/// Why text cannot be a line of a journal as the writer writes them, or empty: a CR (a file
/// saved with CRLF line ends) or another control byte the writer always escapes.
QString controlProblem(const QByteArray &line)
{
    if (line.endsWith('\r'))
        return QStringLiteral("行尾有回车符（CRLF）");
    for (const char c : line) {
        if (((unsigned char)c < 0x20 && c != '\t') || c == 0x7f)
            return QStringLiteral("含有控制字符");
    }
    return QString();
}

/// One complete entry line (without its newline) of a journal of version iVersion; false with
/// e.strProblem when it is damaged.
bool parseEntry(const QByteArray &line, XJournalEntry &e, int iVersion)
{
    e.strProblem = controlProblem(line);
    if (!e.strProblem.isEmpty())
        return false;
    const QList<QByteArray> f = line.split('\t');
    const KindSpec *spec = kindSpec(f.at(0), iVersion);
    if (!spec) {
        e.strProblem = QStringLiteral("未知的条目类型“%1”").arg(QString::fromUtf8(f.at(0).left(40)));
        return false;
    }
    e.kind = spec->kind;
    int first = 1;
    if (spec->bAction) {
        const QByteArray action = f.size() > 1 ? f.at(1) : QByteArray();
        if (action == "move")
            e.action = XJournalEntry::Move;
        else if (action == "copy")
            e.action = XJournalEntry::Copy;
        else if (action == "times")
            e.action = XJournalEntry::Retime;
        else {
            e.strProblem = QStringLiteral("未知的动作");
            return false;
        }
        first = 2;
    }
    if (f.size() < first + spec->iPaths) {
        e.strProblem = QStringLiteral("缺少路径");
        return false;
    }
    const bool removed = spec->bMayBeRemoved && f.at(first + spec->iPaths - 1) == "removed";
    for (int i = 0; i < spec->iPaths - (removed ? 1 : 0); ++i) {
        const QByteArray &field = f.at(first + i);
        // An intent to retime a file in place has no destination.
        if (spec->bAction && i == 1 && field == "-")
            continue;
        QByteArray &path = i == 0 ? e.baPath : e.baTarget;
        if (!XJournal::unescape(field, path)) {
            e.strProblem = QStringLiteral("第%1个路径的转义无效").arg(i + 1);
            return false;
        }
        if (!path.startsWith('/')) {
            e.strProblem = QStringLiteral("第%1个路径不是绝对路径").arg(i + 1);
            return false;
        }
    }
    QList<QPair<QByteArray, QByteArray>> kv;
    if (!keyValues(f, first + spec->iPaths, kv)) {
        e.strProblem = QStringLiteral("字段不是“键=值”");
        return false;
    }
    // Each key once; after "removed" only the intent number may follow.
    const auto take = [&](const KeySpec &key, bool required) {
        const QByteArray *value = nullptr;
        int seen = 0;
        for (const auto &p : kv) {
            if (p.first == key.key) {
                value = &p.second;
                ++seen;
            }
        }
        if (seen > 1 || (seen == 0 && required)) {
            e.strProblem = (seen == 0 ? QStringLiteral("缺少“%1”") : QStringLiteral("“%1”出现多次"))
                               .arg(QLatin1String(key.key));
            return false;
        }
        if (value && !setField(e, key.field, *value)) {
            e.strProblem = QStringLiteral("“%1”的值无效").arg(QLatin1String(key.key));
            return false;
        }
        return true;
    };
    if (removed) {
        for (const auto &p : kv) {
            if (p.first != "n") {
                e.strProblem = QStringLiteral("“removed”之后还有字段");
                return false;
            }
        }
    } else {
        for (int k = 0; k < spec->iKeys; ++k) {
            if (!take(spec->keys[k], true))
                return false;
        }
    }
    // Version 2 completions carry the number of their intent; version 1 lines never do.
    if (iVersion >= 2 || spec->bIntent) {
        if (!take(kNoKeys[0], spec->bIntent))
            return false;
    }
    return true;
}

/// Reads the header line into info; false with info.strError when it is no journal of a
/// version this reads.
bool parseHeader(const QByteArray &line, XJournalInfo &info)
{
    const QList<QByteArray> f = line.split('\t');
    QList<QPair<QByteArray, QByteArray>> kv;
    if (f.size() < 2 || f.at(0) != "journal") {
        info.strError = QStringLiteral("不是整理日志");
        return false;
    }
    uint64_t version = 0;
    if (!parseUnsigned(f.at(1), version) || version < 1 || version > uint64_t(XJournal::kVersion)) {
        info.strError = QStringLiteral("整理日志的版本“%1”无法读取").arg(QString::fromUtf8(f.at(1).left(20)));
        return false;
    }
    const QString control = controlProblem(line);
    const QByteArray *start = nullptr, *mode = nullptr;
    if (!control.isEmpty() || !keyValues(f, 2, kv) || !(start = valueOf(kv, "start")) || !(mode = valueOf(kv, "mode"))
        || !parseIso(*start, info.nsStart) || (*mode != "move" && *mode != "copy" && *mode != "times")) {
        info.strError = QStringLiteral("整理日志第1行已损坏") + (control.isEmpty() ? QString() : QStringLiteral("：") + control);
        return false;
    }
    info.strStart = QString::fromLatin1(*start);
    info.strMode = QString::fromLatin1(*mode);
    for (const auto &p : kv) {
        if (p.first == "start" || p.first == "mode" || p.first == "pid")
            continue;
        QByteArray value;
        const bool valid = XJournal::unescape(p.second, value);
        // The folders bound what an undo may touch: they must be read exactly.
        if (p.first == "source" || p.first == "destination") {
            if (!valid) {
                info.strError = QStringLiteral("整理日志第1行已损坏：“%1”的转义无效").arg(QString::fromLatin1(p.first));
                return false;
            }
            (p.first == "source" ? info.baSource : info.baDestination) = value;
        }
        info.settings.append(QString::fromUtf8(p.first) + QLatin1Char('=') + QString::fromUtf8(value));
    }
    return true;
}

bool parseEnd(const QByteArray &line, XJournalInfo &info)
{
    if (!controlProblem(line).isEmpty())
        return false;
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
    // Absolute, as the entries' paths are: an undo touches nothing outside these two folders.
    const auto folderSetting = [](const char *key, const QString &value) {
        return QByteArray("\t") + key + '=' + escape(value.isEmpty() ? QByteArray() : absolute(QFile::encodeName(value)));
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
    // Only the writer's own form is read: an escape of a byte it writes as itself ("\\x2f" for
    // "/"), or a raw byte it escapes, is a damaged or forged field, not another spelling.
    return escape(bytes) == text;
}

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
                     && kind != XJournalEntry::Damaged)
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
        else if (e.iIntent > 0 && e.kind != XJournalEntry::Aside)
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
