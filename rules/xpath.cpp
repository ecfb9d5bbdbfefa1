// The settings record: its defaults and process-wide instance, its JSON configuration file (read,
// checked member by member, written in place), the path rules and the destination check.

#include "rules/xpath.h"
#include "rules/timeshift.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QSaveFile>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
      ReserveAttribute(true), MoreFileTypes(false), WindowWidth(0), WindowHeight(0), DateFromFileName(false),
      ShowPictures(false), SkipInLibrary(false), DateFromExport(false), DayStartHour(0)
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

namespace {

QString errnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

/// Closes a descriptor on every way out.
struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

int openRetrying(const QByteArray &path, int flags)
{
    int fd;
    do
        fd = ::open(path.constData(), flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

int XPath::readConfigFile(const QString &fileName, QJsonObject &object, QString *problem)
{
    const auto refuse = [problem](const QString &why) {
        if (problem)
            *problem = why;
        return -1;
    };
    const QString tooBig = QStringLiteral("larger than %1 bytes").arg(MaxConfigFileSize);
    const QByteArray path = QFile::encodeName(fileName);
    if (path.isEmpty())
        return refuse(errnoText(ENOENT));

    // A device, a FIFO or a huge file is no settings file: /dev/zero would be read for ever and
    // a FIFO would wait for a writer. A look before opening spares a device the open itself; the
    // decisive check is on the opened descriptor, so nothing can be swapped in between, and
    // O_NONBLOCK keeps the open from waiting on a FIFO that takes its place meanwhile.
    struct stat st;
    if (::stat(path.constData(), &st) != 0)
        return refuse(errnoText(errno));
    if (!S_ISREG(st.st_mode))
        return refuse(QStringLiteral("not a regular file"));
    Descriptor file;
    file.fd = openRetrying(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file.fd < 0)
        return refuse(errnoText(errno));
    if (::fstat(file.fd, &st) != 0)
        return refuse(errnoText(errno));
    if (!S_ISREG(st.st_mode))
        return refuse(QStringLiteral("not a regular file"));
    if (st.st_size > MaxConfigFileSize)
        return refuse(tooBig);

    // At most one byte past the limit: a file that grew since fstat is caught without reading it.
    QByteArray data(qsizetype(st.st_size) + 1, Qt::Uninitialized);
    qsizetype used = 0;
    for (;;) {
        if (used == data.size()) {
            if (data.size() > MaxConfigFileSize)
                return refuse(tooBig);
            data.resize(qMin<qsizetype>(data.size() * 2, MaxConfigFileSize + 1));
        }
        const ssize_t got = ::read(file.fd, data.data() + used, size_t(data.size() - used));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return refuse(errnoText(errno));
        }
        if (got == 0)
            break;
        used += got;
    }
    data.truncate(used);

    object = QJsonObject();
    // A file of zero bytes is a document without a value: every field is reset.
    if (data.isEmpty())
        return 0;
    // Qt skips a byte-order mark silently; the file format forbids one.
    if (data.startsWith("\xEF\xBB\xBF"))
        return refuse(QStringLiteral("starts with a byte-order mark"));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(normalizeWhiteSpace(data), &error);
    if (error.error != QJsonParseError::NoError || document.isNull())
        return refuse(QStringLiteral("not valid JSON (%1 at byte %2)").arg(error.errorString()).arg(error.offset));
    if (document.isObject())
        object = document.object();
    return 0;
}

int XPath::loadFile(const QString &fileName)
{
    QJsonObject object;
    if (readConfigFile(fileName, object) != 0)
        return -1;
    fromJson(object);
    return 0;
}

namespace {

/// True when a new file cannot be made in the folder that holds fileName (following a link to
/// the file it names) for lack of permission, while the file itself is there.
bool folderRefusesNewFiles(const QString &fileName)
{
    const QFileInfo info(fileName);
    const QString target = info.canonicalFilePath();
    if (target.isEmpty())
        return false;
    const QByteArray folder = QFile::encodeName(QFileInfo(target).path());
    if (::access(folder.constData(), W_OK) == 0)
        return false;
    return errno == EACCES || errno == EPERM || errno == EROFS;
}

/// Rewrites a regular file in place: the new text over the old, then cut to its length and
/// flushed. Writing before cutting keeps the old bytes' place on disk, so a full disk fails only
/// where the new text is longer than the old.
int writeInPlace(const QString &fileName, const QByteArray &text)
{
    Descriptor file;
    file.fd = openRetrying(QFile::encodeName(fileName), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file.fd < 0)
        return -1;
    struct stat st;
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    qsizetype done = 0;
    while (done < text.size()) {
        const ssize_t put = ::pwrite(file.fd, text.constData() + done, size_t(text.size() - done), off_t(done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return -1;
        done += put;
    }
    if (::ftruncate(file.fd, off_t(text.size())) != 0 || ::fsync(file.fd) != 0)
        return -1;
    const int fd = file.fd;
    file.fd = -1;
    return ::close(fd) == 0 ? 0 : -1;
}

} // namespace

int XPath::saveFile(const QString &fileName)
{
    QJsonObject object;
    toJson(object);
    const QByteArray text = configText(object);

    // Written beside the target and renamed over it on commit, so a failed or interrupted save
    // leaves the old file whole.
    QSaveFile file(fileName);
    if (file.open(QIODevice::WriteOnly)) {
        if (file.write(text) != text.size()) {
            file.cancelWriting();
            return -1;
        }
        return file.commit() ? 0 : -1;
    }
    // A folder the user may not write to can still hold a settings file the user may write:
    // then the only way to keep the choices is to rewrite the file where it is.
    if (!folderRefusesNewFiles(fileName))
        return -1;
    return writeInPlace(fileName, text);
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

// Only a number with a whole value inside the int range is taken; 2.5, "3" or 1e10 are not.
static bool wholeInt(const QJsonValue &value, int &whole)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number || number < double(INT_MIN) ||
        number > double(INT_MAX))
        return false;
    whole = static_cast<int>(number);
    return true;
}

static int intMember(const QJsonObject &object, const char *key)
{
    int whole = 0;
    return wholeInt(object.value(QLatin1String(key)), whole) ? whole : 0;
}

// A list of whole numbers, or empty when any element is not one.
static bool wholeIntList(const QJsonValue &value, QList<int> &list)
{
    list.clear();
    if (!value.isArray())
        return false;
    for (const QJsonValue &element : value.toArray()) {
        int whole = 0;
        if (!wholeInt(element, whole)) {
            list.clear();
            return false;
        }
        list.append(whole);
    }
    return true;
}

static QList<int> intListMember(const QJsonObject &object, const char *key)
{
    QList<int> list;
    wholeIntList(object.value(QLatin1String(key)), list);
    return list;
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
    MoreFileTypes = boolMember(object, "MoreFileTypes");
    DateFromFileName = boolMember(object, "DateFromFileName");
    WindowWidth = intMember(object, "WindowWidth");
    WindowHeight = intMember(object, "WindowHeight");
    ColumnWidths = intListMember(object, "ColumnWidths");
    ShowPictures = boolMember(object, "ShowPictures");
    SkipInLibrary = boolMember(object, "SkipInLibrary");
    DateFromExport = boolMember(object, "DateFromExport");
    DayStartHour = intMember(object, "DayStartHour");
    TimeShifts = stringMember(object, "TimeShifts");
    FileNameRule = stringMember(object, "FileNameRule");
    return 0;
}

QStringList XPath::memberProblems(const QJsonObject &object)
{
    // The record's own JSON form names every member and its type; a default record writes
    // exactly the members that must be there.
    QJsonObject required;
    XPath().toJson(required);
    const QJsonObject model = allMembers();
    QStringList problems;
    for (auto it = model.constBegin(); it != model.constEnd(); ++it) {
        const QString &key = it.key();
        if (!object.contains(key)) {
            if (required.contains(key))
                problems << key + QStringLiteral(" missing");
            continue;
        }
        const QJsonValue value = object.value(key);
        switch (it.value().type()) {
        case QJsonValue::String: {
            QList<XTimeShift> shifts;
            if (!value.isString())
                problems << key + QStringLiteral(" is not a string");
            else if (key == QLatin1String("TimeShifts") && !parseTimeShifts(value.toString(), shifts))
                problems << key + QStringLiteral(" is not of the form CAMERA=SHIFT;...");
            break;
        }
        case QJsonValue::Bool:
            if (!value.isBool())
                problems << key + QStringLiteral(" is not true or false");
            break;
        case QJsonValue::Array: {
            QList<int> list;
            if (!wholeIntList(value, list))
                problems << key + QStringLiteral(" is not a list of whole numbers");
            break;
        }
        default: {
            int whole = 0;
            if (!wholeInt(value, whole))
                problems << key + QStringLiteral(" is not a whole number");
            break;
        }
        }
    }
    return problems;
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
    // Only while set: with it off, the file is byte for byte what it always was.
    if (MoreFileTypes)
        object.insert(QStringLiteral("MoreFileTypes"), true);
    if (DateFromFileName)
        object.insert(QStringLiteral("DateFromFileName"), true);
    if (WindowWidth != 0)
        object.insert(QStringLiteral("WindowWidth"), double(WindowWidth));
    if (WindowHeight != 0)
        object.insert(QStringLiteral("WindowHeight"), double(WindowHeight));
    if (!ColumnWidths.isEmpty()) {
        QJsonArray widths;
        for (const int width : ColumnWidths)
            widths.append(double(width));
        object.insert(QStringLiteral("ColumnWidths"), widths);
    }
    if (ShowPictures)
        object.insert(QStringLiteral("ShowPictures"), true);
    if (SkipInLibrary)
        object.insert(QStringLiteral("SkipInLibrary"), true);
    if (DateFromExport)
        object.insert(QStringLiteral("DateFromExport"), true);
    if (DayStartHour != 0)
        object.insert(QStringLiteral("DayStartHour"), double(DayStartHour));
    if (!TimeShifts.isEmpty())
        object.insert(QStringLiteral("TimeShifts"), TimeShifts);
    if (!FileNameRule.isEmpty())
        object.insert(QStringLiteral("FileNameRule"), FileNameRule);
    return 0;
}

const XSettingRange *settingRange(const QString &key)
{
    for (const XSettingRange &range : SettingRanges) {
        if (key == QLatin1String(range.key))
            return &range;
    }
    return nullptr;
}

QStringList XPath::rangeProblems(const QJsonObject &object)
{
    QStringList problems;
    for (const XSettingRange &range : SettingRanges) {
        const QString key = QLatin1String(range.key);
        int value = 0;
        if (!object.contains(key) || !wholeInt(object.value(key), value))
            continue;
        if (value < range.iLowest || value > range.iHighest)
            problems << QStringLiteral("%1 is %2, not within %3 to %4").arg(key).arg(value).arg(range.iLowest).arg(range.iHighest);
    }
    return problems;
}

QJsonObject XPath::allMembers()
{
    XPath model;
    model.MoreFileTypes = true;
    model.DateFromFileName = true;
    model.WindowWidth = 1;
    model.WindowHeight = 1;
    model.ColumnWidths = {1};
    model.ShowPictures = true;
    model.SkipInLibrary = true;
    model.DateFromExport = true;
    model.DayStartHour = 1;
    model.TimeShifts = QStringLiteral("-");
    model.FileNameRule = QStringLiteral("yyyyMMdd_HHmmss");
    QJsonObject object;
    model.toJson(object);
    return object;
}

DestinationCheck checkDestination(const QString &dstPath)
{
    if (dstPath.isEmpty())
        return DestinationCheck::Empty;
    // Relative to the working folder, as the engine resolves it; "/.." is "/" as well.
    QString absolute = QDir::cleanPath(QDir::current().absoluteFilePath(dstPath));
    while (absolute == QLatin1String("/..") || absolute.startsWith(QLatin1String("/../")))
        absolute.remove(0, 3);
    if (absolute.isEmpty() || absolute == QLatin1String("/"))
        return DestinationCheck::FileSystemRoot;
    // A link to the root leads there too.
    if (QFileInfo(dstPath).canonicalFilePath() == QLatin1String("/"))
        return DestinationCheck::FileSystemRoot;
    return DestinationCheck::Usable;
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

// Members added after the first fifteen go after them, in this order, so the lines of the
// fifteen keep their places whether these are written or not.
static const char *const laterMembers[] = {"MoreFileTypes", "DateFromFileName", "ShowPictures", "WindowWidth", "WindowHeight",
                                            "ColumnWidths", "SkipInLibrary", "DateFromExport", "DayStartHour", "TimeShifts", "FileNameRule"};

static QStringList memberOrder(const QJsonObject &object)
{
    QStringList keys = sortedKeys(object);
    for (const char *member : laterMembers) {
        const QString key = QLatin1String(member);
        if (keys.removeOne(key))
            keys.append(key);
    }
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
    const QStringList keys = memberOrder(object);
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
