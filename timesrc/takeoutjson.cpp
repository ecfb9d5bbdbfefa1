// A sidecar's photoTakenTime.timestamp read in place (see takeoutjson.h). Every answer but
// Unsure holds only for a text that is valid JSON by the strictest reading: whatever a laxer
// or a stricter parser might read otherwise (a byte order mark, escapes in the members that
// count, a member given twice, lone surrogates, noncharacters, exponents, deep nesting) is
// Unsure, so that the answer is the one Qt's parser gives.

#include "timesrc/takeoutjson.h"

#include <cstring>

namespace {

/// Deeper than any sidecar nests; a deeper text is left to Qt's parser and its own limit.
constexpr int kMaxDepth = 32;

/// Which bytes are which, one look-up each.
struct ByteClass {
    bool byte[256] = {};
};
/// The bytes a string holds as they are: ASCII, no control character, no quote, no backslash.
constexpr ByteClass plainBytes()
{
    ByteClass c;
    for (int b = 0x20; b < 0x80; ++b)
        c.byte[b] = b != '"' && b != '\\';
    return c;
}
constexpr ByteClass spaceBytes()
{
    ByteClass c;
    c.byte[int(' ')] = c.byte[int('\n')] = c.byte[int('\r')] = c.byte[int('\t')] = true;
    return c;
}
constexpr ByteClass kPlain = plainBytes();
constexpr ByteClass kSpace = spaceBytes();

class JsonScan
{
public:
    JsonScan(const char *data, qsizetype size) : m_p(data), m_end(data + size) {}

    void space()
    {
        while (m_p < m_end && kSpace.byte[(unsigned char)*m_p])
            ++m_p;
    }
    /// The next character after white space, 0 at the end.
    char peek()
    {
        space();
        return m_p < m_end ? *m_p : '\0';
    }
    bool take(char c)
    {
        if (peek() != c)
            return false;
        ++m_p;
        return true;
    }
    bool atEnd()
    {
        space();
        return m_p == m_end;
    }

    /// A string at the reading position: its bytes between the quotes, and whether it holds
    /// an escape (its bytes are then not its text).
    bool string(const char *&begin, qsizetype &size, bool &escaped);
    /// A number; plain when it is digits alone (no sign, fraction or exponent).
    bool number(const char *&begin, qsizetype &size, bool &plain);
    /// Any value, checked and passed over.
    bool value(int depth);
    /// The members of an object whose "{" was taken, up to its "}": member(key, keySize,
    /// escaped) reads each member's value.
    template <typename Member>
    bool members(Member &&member)
    {
        if (take('}'))
            return true;
        do {
            const char *key = nullptr;
            qsizetype keySize = 0;
            bool escaped = false;
            if (peek() != '"' || !string(key, keySize, escaped) || !take(':')
                || !member(key, keySize, escaped))
                return false;
        } while (take(','));
        return take('}');
    }

private:
    bool utf8();
    bool escape();
    bool hex4(unsigned &unit);
    bool literal(const char *word);

    const char *m_p;
    const char *const m_end;
};

bool JsonScan::literal(const char *word)
{
    const size_t length = std::strlen(word);
    if (size_t(m_end - m_p) < length || std::memcmp(m_p, word, length) != 0)
        return false;
    m_p += length;
    return true;
}

bool JsonScan::hex4(unsigned &unit)
{
    if (m_end - m_p < 4)
        return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = *m_p++;
        unit <<= 4;
        if (c >= '0' && c <= '9')
            unit |= unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            unit |= unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            unit |= unsigned(c - 'A' + 10);
        else
            return false;
    }
    return true;
}

/// After a backslash: one escape; a \u escape of a surrogate only as a whole pair.
bool JsonScan::escape()
{
    if (m_p >= m_end)
        return false;
    const char c = *m_p++;
    if (std::strchr("\"\\/bfnrt", c) && c != '\0')
        return true;
    unsigned unit = 0;
    if (c != 'u' || !hex4(unit))
        return false;
    if (unit < 0xd800 || unit > 0xdfff)
        return true;
    unsigned low = 0;
    return unit < 0xdc00 && m_end - m_p >= 2 && m_p[0] == '\\' && m_p[1] == 'u' && (m_p += 2, hex4(low))
        && low >= 0xdc00 && low <= 0xdfff;
}

/// One character of two to four bytes in UTF-8's shortest form, no surrogate, none past
/// U+10FFFF; noncharacters are left to Qt.
bool JsonScan::utf8()
{
    const auto byte = [this](qsizetype i) { return (unsigned char)m_p[i]; };
    const unsigned lead = byte(0);
    int count = 0;
    unsigned code = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        count = 1;
        code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        count = 2;
        code = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        count = 3;
        code = lead & 0x07;
    } else {
        return false;
    }
    if (m_end - m_p <= count)
        return false;
    for (int i = 1; i <= count; ++i) {
        if ((byte(i) & 0xc0) != 0x80)
            return false;
        code = (code << 6) | (byte(i) & 0x3f);
    }
    static const unsigned shortest[] = {0, 0x80, 0x800, 0x10000};
    if (code < shortest[count] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)
        || (code >= 0xfdd0 && code <= 0xfdef) || (code & 0xfffe) == 0xfffe)
        return false;
    m_p += count + 1;
    return true;
}

bool JsonScan::string(const char *&begin, qsizetype &size, bool &escaped)
{
    ++m_p; // the opening quote, seen by the caller
    begin = m_p;
    escaped = false;
    while (m_p < m_end) {
        // Most of a sidecar is plain ASCII text: passed over with one look-up a byte.
        while (m_p < m_end && kPlain.byte[(unsigned char)*m_p])
            ++m_p;
        if (m_p == m_end)
            break;
        const unsigned char c = (unsigned char)*m_p;
        if (c == '"') {
            size = m_p - begin;
            ++m_p;
            return true;
        }
        if (c < 0x20)
            return false;
        if (c == '\\') {
            escaped = true;
            ++m_p;
            if (!escape())
                return false;
        } else if (c >= 0x80) {
            if (!utf8())
                return false;
        } else {
            ++m_p;
        }
    }
    return false;
}

bool JsonScan::number(const char *&begin, qsizetype &size, bool &plain)
{
    begin = m_p;
    const auto digit = [this] { return m_p < m_end && *m_p >= '0' && *m_p <= '9'; };
    plain = true;
    if (*m_p == '-') {
        plain = false;
        ++m_p;
    }
    if (!digit())
        return false;
    if (*m_p++ != '0') {
        while (digit())
            ++m_p;
    }
    if (m_p < m_end && *m_p == '.') {
        plain = false;
        ++m_p;
        if (!digit())
            return false;
        while (digit())
            ++m_p;
    }
    // An exponent may name a number past what a double holds: Qt's to judge.
    if (m_p < m_end && (*m_p == 'e' || *m_p == 'E'))
        return false;
    size = m_p - begin;
    // A long run of digits may lose precision in a double: also Qt's to judge.
    return size <= 20;
}

bool JsonScan::value(int depth)
{
    if (depth > kMaxDepth)
        return false;
    const char c = peek();
    const char *begin = nullptr;
    qsizetype size = 0;
    bool flag = false;
    switch (c) {
    case '{':
        ++m_p;
        return members([&](const char *, qsizetype, bool) { return value(depth + 1); });
    case '[':
        ++m_p;
        if (take(']'))
            return true;
        do {
            if (!value(depth + 1))
                return false;
        } while (take(','));
        return take(']');
    case '"':
        return string(begin, size, flag);
    case 't':
        return literal("true");
    case 'f':
        return literal("false");
    case 'n':
        return literal("null");
    default:
        return (c == '-' || (c >= '0' && c <= '9')) && number(begin, size, flag);
    }
}

template <size_t N>
bool keyIs(const char *key, qsizetype size, const char (&name)[N])
{
    return size_t(size) == N - 1 && std::memcmp(key, name, N - 1) == 0;
}

/// 1 to 12 digits as a number; false for anything else.
bool digitsValue(const char *text, qsizetype size, qint64 &value)
{
    if (size < 1 || size > 12)
        return false;
    value = 0;
    for (qsizetype i = 0; i < size; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

} // namespace

TakeoutScan scanTakeoutTimestamp(const char *data, qsizetype size, qint64 &value)
{
    JsonScan scan(data, size);
    if (!scan.take('{'))
        return TakeoutScan::Unsure;
    enum { None, Digits, NotDigits } found = None;
    bool takenSeen = false;
    const auto taken = [&](const char *key, qsizetype keySize, bool escaped) {
        if (escaped)
            return false;
        if (!keyIs(key, keySize, "timestamp"))
            return scan.value(2);
        if (found != None)
            return false; // a second one: which counts is the parser's to say
        const char c = scan.peek();
        const char *text = nullptr;
        qsizetype textSize = 0;
        bool flag = false;
        if (c == '"') {
            if (!scan.string(text, textSize, flag) || flag)
                return false;
            found = digitsValue(text, textSize, value) ? Digits : NotDigits;
            return true;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            // Only digits alone are read here; a sign, a fraction or many digits are Qt's.
            if (!scan.number(text, textSize, flag) || !flag || !digitsValue(text, textSize, value))
                return false;
            found = Digits;
            return true;
        }
        found = NotDigits;
        return scan.value(2);
    };
    const bool valid = scan.members([&](const char *key, qsizetype keySize, bool escaped) {
        if (escaped)
            return false;
        if (!keyIs(key, keySize, "photoTakenTime"))
            return scan.value(1);
        if (takenSeen)
            return false;
        takenSeen = true;
        if (scan.peek() != '{')
            return scan.value(1);
        scan.take('{');
        return scan.members(taken);
    });
    if (!valid || !scan.atEnd())
        return TakeoutScan::Unsure;
    return found == Digits ? TakeoutScan::Found : TakeoutScan::Absent;
}
