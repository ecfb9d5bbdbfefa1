// The journal's format: the escaping of paths and values, the UTC time texts of the header and
// the end line, the table of entry kinds and the strict parsing of each line. Written and read
// the same way by the writer (xjournal.cpp) and the reader (journalreader.cpp).

#include "history/journalformat.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <iterator>

namespace journalformat {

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

tm utcTime(int64_t ns, int64_t &rest)
{
    time_t seconds;
    splitNs(ns, seconds, rest);
    tm t{};
    gmtime_r(&seconds, &t);
    return t;
}

/// "2026-12-16T06:30:00.123456789Z".
QByteArray isoText(int64_t ns)
{
    int64_t rest;
    const tm t = utcTime(ns, rest);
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

const KeySpec kFolderKeys[] = {{"dev", Field::Dev}, {"ino", Field::Ino}};
const KeySpec kTransferKeys[] = {{"mode", Field::Mode},  {"mtime", Field::Modify},        {"atime", Field::Access},
                                 {"btime", Field::Create}, {"size", Field::Size}, {"newmtime", Field::NewModify},
                                 {"dev", Field::Dev},     {"ino", Field::Ino}};
const KeySpec kReplacedKeys[] = {
    {"size", Field::Size}, {"mtime", Field::NewModify}, {"dev", Field::Dev}, {"ino", Field::Ino}};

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
    // The identity of a copy the pass wrote under a temporary name, on disk before it is named.
    {"staged", XJournalEntry::Staged, 3, 2, false, kReplacedKeys, int(std::size(kReplacedKeys)), true},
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
    info.iVersion = int(version);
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

} // namespace journalformat

using namespace journalformat;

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
