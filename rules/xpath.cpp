#include "rules/xpath.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QSaveFile>
#include <QStringList>

#include <algorithm>
#include <climits>
#include <cmath>

static XPath *g_instance = nullptr;

QString pathRuleFormat(int index)
{
    static const char *const formats[] = {
        "yyyy年/MM月dd日", "yyyy年/MM月/dd日", "yyyy年/MM月", "yyyy年MM月dd日", "yyyy年MM月",
        "yyyy年",          "yyyy/MMdd",        "yyyy/MM/dd",  "yyyy/MM",        "yyyyMMdd",
        "yyyyMM",          "yyyy",             "yyyy年/MM月/dd日/hh时/mm分/ss秒", "yyyy/MM/dd/hh/mm/ss",
    };
    if (index < 0 || index >= CustomPathRuleTime)
        return QString();
    return QString::fromUtf8(formats[index]);
}

XPath::XPath()
    : SrcPath(QStringLiteral("")), FilterText(QStringLiteral("")), LimitDepth(false), PathDepth(0),
      DstPath(QStringLiteral("")), FileModTimeSrc(TimeSourceModify), FileCreateTimeSrc(TimeSourceCreate),
      PathRuleTimeSrc(TimeSourcePhoto), PathRuleTime(0), PathRuleTimeStr(pathRuleFormat(0)),
      FileExistsOpt(FileExistsSkip), NoOrgTimeOpr(NoCaptureSkip), KeepSrcFile(true), OnlyModFileTime(false),
      ReserveAttribute(true)
{
}

XPath::~XPath() = default;

XPath *XPath::getInstance(int reset)
{
    if (reset > 0)
        releaseInstance();
    if (!g_instance)
        g_instance = new XPath;
    return g_instance;
}

XPath *XPath::instance() { return g_instance; }

int XPath::releaseInstance()
{
    const int had = g_instance ? 1 : 0;
    delete g_instance;
    g_instance = nullptr;
    return had;
}

// Qt's parser knows only space, tab, LF and CR as white space; the file format also allows
// vertical tab and form feed between tokens. Those become spaces outside string literals, where
// they cannot change the meaning of the document.
static QByteArray normalizeWhiteSpace(QByteArray data)
{
    bool inString = false;
    bool escaped = false;
    for (char &c : data) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '\x0b' || c == '\x0c') {
            c = ' ';
        }
    }
    return data;
}

int XPath::loadFile(const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray data = file.readAll();
    file.close();

    QJsonObject object;
    // A file of zero bytes is a document without a value: every field is reset.
    if (!data.isEmpty()) {
        // Qt skips a byte-order mark silently; the file format forbids one.
        if (data.startsWith("\xEF\xBB\xBF"))
            return -1;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(normalizeWhiteSpace(data), &error);
        if (error.error != QJsonParseError::NoError || document.isNull())
            return -1;
        if (document.isObject())
            object = document.object();
    }
    fromJson(object);
    return 0;
}

int XPath::saveFile(const QString &fileName)
{
    QJsonObject object;
    toJson(object);
    const QByteArray text = configText(object);

    // Written beside the target and renamed over it on commit, so a failed or interrupted save
    // leaves the old file whole.
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly))
        return -1;
    if (file.write(text) != text.size()) {
        file.cancelWriting();
        return -1;
    }
    return file.commit() ? 0 : -1;
}

static QString stringMember(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

static bool boolMember(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isBool() && value.toBool();
}

// Only a number with a whole value inside the int range is taken; 2.5, "3" or 1e10 give 0.
static int intMember(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number || number < double(INT_MIN) ||
        number > double(INT_MAX))
        return 0;
    return static_cast<int>(number);
}

int XPath::fromJson(const QJsonObject &object)
{
    SrcPath = stringMember(object, "SrcPath");
    FilterText = stringMember(object, "FilterText");
    LimitDepth = boolMember(object, "LimitDepth");
    PathDepth = intMember(object, "PathDepth");
    DstPath = stringMember(object, "DstPath");
    FileModTimeSrc = intMember(object, "FileModTimeSrc");
    FileCreateTimeSrc = intMember(object, "FileCreateTimeSrc");
    PathRuleTimeSrc = intMember(object, "PathRuleTimeSrc");
    PathRuleTime = intMember(object, "PathRuleTime");
    PathRuleTimeStr = stringMember(object, "PathRuleTimeStr");
    FileExistsOpt = intMember(object, "FileExistsOpt");
    NoOrgTimeOpr = intMember(object, "NoOrgTimeOpr");
    KeepSrcFile = boolMember(object, "KeepSrcFile");
    OnlyModFileTime = boolMember(object, "OnlyModFileTime");
    ReserveAttribute = boolMember(object, "ReserveAttribute");
    return 0;
}

int XPath::toJson(QJsonObject &object) const
{
    object.insert(QStringLiteral("SrcPath"), SrcPath);
    object.insert(QStringLiteral("FilterText"), FilterText);
    object.insert(QStringLiteral("LimitDepth"), LimitDepth);
    object.insert(QStringLiteral("PathDepth"), double(PathDepth));
    object.insert(QStringLiteral("DstPath"), DstPath);
    object.insert(QStringLiteral("FileModTimeSrc"), double(FileModTimeSrc));
    object.insert(QStringLiteral("FileCreateTimeSrc"), double(FileCreateTimeSrc));
    object.insert(QStringLiteral("PathRuleTimeSrc"), double(PathRuleTimeSrc));
    object.insert(QStringLiteral("PathRuleTime"), double(PathRuleTime));
    object.insert(QStringLiteral("PathRuleTimeStr"), PathRuleTimeStr);
    object.insert(QStringLiteral("FileExistsOpt"), double(FileExistsOpt));
    object.insert(QStringLiteral("NoOrgTimeOpr"), double(NoOrgTimeOpr));
    object.insert(QStringLiteral("KeepSrcFile"), KeepSrcFile);
    object.insert(QStringLiteral("OnlyModFileTime"), OnlyModFileTime);
    object.insert(QStringLiteral("ReserveAttribute"), ReserveAttribute);
    return 0;
}

void XPath::normalizePaths()
{
    SrcPath.replace(QLatin1Char('\\'), QLatin1Char('/'));
    DstPath.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

// Exactly seven characters are escaped; everything else, control characters and "/" included,
// goes out as raw UTF-8 so the file reads the same in any editor.
static void appendString(QByteArray &out, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    out += '"';
    for (const char c : utf8) {
        switch (c) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default: out += c;
        }
    }
    out += '"';
}

static void appendValue(QByteArray &out, const QJsonValue &value);

static QStringList sortedKeys(const QJsonObject &object)
{
    QStringList keys = object.keys();
    std::sort(keys.begin(), keys.end()); // code-unit order, upper case first
    return keys;
}

// Nested values never occur in the settings; they are written on one line for completeness.
static void appendCompact(QByteArray &out, const QJsonValue &value)
{
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        out += '[';
        for (qsizetype i = 0; i < array.size(); ++i) {
            if (i > 0)
                out += ", ";
            appendValue(out, array.at(i));
        }
        out += ']';
    } else {
        const QJsonObject object = value.toObject();
        const QStringList keys = sortedKeys(object);
        out += '{';
        for (qsizetype i = 0; i < keys.size(); ++i) {
            if (i > 0)
                out += ", ";
            appendString(out, keys.at(i));
            out += ": ";
            appendValue(out, object.value(keys.at(i)));
        }
        out += '}';
    }
}

static void appendValue(QByteArray &out, const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Bool: out += value.toBool() ? "true" : "false"; break;
    // Held as a double and printed like "%.17g": whole numbers come out as plain integers.
    case QJsonValue::Double: out += QByteArray::number(value.toDouble(), 'g', 17); break;
    case QJsonValue::String: appendString(out, value.toString()); break;
    case QJsonValue::Array:
    case QJsonValue::Object: appendCompact(out, value); break;
    default: out += "null"; break;
    }
}

QByteArray XPath::configText(const QJsonObject &object)
{
    const QStringList keys = sortedKeys(object);
    QByteArray out("{\n");
    for (qsizetype i = 0; i < keys.size(); ++i) {
        out += "    ";
        appendString(out, keys.at(i));
        out += ": ";
        appendValue(out, object.value(keys.at(i)));
        out += i + 1 < keys.size() ? ",\n" : "\n";
    }
    out += '}';
    return out;
}
