// The settings record and its configuration file: defaults, escapes, loading and its refusals,
// member problems, saving into missing and locked folders, the destination check and path rules.

#include <QtTest>

#include <QJsonArray>

#include "rules/xpath.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

#include <climits>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray textOf(const XPath &record)
{
    QJsonObject object;
    record.toJson(object);
    return XPath::configText(object);
}

// A record far from the defaults, with every string as awkward as the file format allows.
XPath hostileRecord()
{
    XPath p;
    p.SrcPath = QStringLiteral("C:/照片/\"quoted\"\\back\\slash/");
    p.FilterText = QString::fromUtf8("\b\t\n\f\r \x01\x0b\x1f\x7f end");
    p.DstPath = QStringLiteral("D:/目标 😀/a//b");
    p.PathRuleTimeStr = QStringLiteral("yyyy年/MM月/'\\'dd\"日\"");
    p.LimitDepth = true;
    p.PathDepth = INT_MAX;
    p.FileModTimeSrc = 3;
    p.FileCreateTimeSrc = 0;
    p.PathRuleTimeSrc = 7;
    p.PathRuleTime = CustomPathRuleTime;
    p.FileExistsOpt = INT_MIN;
    p.NoOrgTimeOpr = -1;
    p.KeepSrcFile = false;
    p.OnlyModFileTime = true;
    p.ReserveAttribute = false;
    return p;
}

/// Makes a folder or file refuse changes for this process: without write permission, or, for
/// root (who ignores permission bits), immutable. An immutable folder takes no new entry and no
/// rename, while the files in it stay writable. False when neither is possible here.
bool setLocked(const QString &path, bool locked)
{
    if (::geteuid() != 0) {
        const QFileInfo info(path);
        const auto exec = info.isDir() ? QFile::ExeOwner : QFile::Permissions();
        return QFile::setPermissions(path, QFile::ReadOwner | exec | (locked ? QFile::Permissions() : QFile::WriteOwner));
    }
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = locked ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

/// A configuration text of exactly size bytes: an object with PathDepth 4, padded with blanks.
QByteArray paddedConfig(qint64 size)
{
    QByteArray text("{\"PathDepth\": 4}");
    return text + QByteArray(qsizetype(size) - text.size(), ' ');
}

} // namespace

class TestXPath : public QObject
{
    Q_OBJECT
private slots:
    void defaultFileIsGolden();
    void instanceLifecycle();
    void stringEscapes_data();
    void stringEscapes();
    void hostileRoundTrip();
    void load_data();
    void load();
    void loadMissingFileKeepsValues();
    void loadRefusesWhatIsNoSettingsFile_data();
    void loadRefusesWhatIsNoSettingsFile();
    void memberProblems_data();
    void memberProblems();
    void unknownKeysDropped();
    void moreFileTypesMember();
    void fileNameRuleMember();
    void saveIntoMissingFolderFails();
    void saveIntoLockedFolderWritesInPlace_data();
    void saveIntoLockedFolderWritesInPlace();
    void destinationCheck_data();
    void destinationCheck();
    void normalizePaths();
    void formatList_data();
    void formatList();
};

void TestXPath::defaultFileIsGolden()
{
    const QString golden = QFINDTESTDATA("data/default.cfg");
    QVERIFY(!golden.isEmpty());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    // The relative name resolves against the working directory, and a longer old file must not
    // leave its tail behind.
    const QString oldCwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    QVERIFY(writeAll(dir.filePath(QStringLiteral("Kadrelo.cfg")), QByteArray(4096, 'x')));
    XPath record;
    const int rc = record.saveFile(QStringLiteral("./Kadrelo.cfg"));
    QDir::setCurrent(oldCwd);

    QCOMPARE(rc, 0);
    QCOMPARE(readAll(dir.filePath(QStringLiteral("Kadrelo.cfg"))), readAll(golden));
}

void TestXPath::instanceLifecycle()
{
    XPath::releaseInstance();
    QVERIFY(!XPath::instance());
    XPath *first = XPath::getInstance(0);
    QVERIFY(first);
    QCOMPARE(XPath::instance(), first);
    first->PathDepth = 9;
    QCOMPARE(XPath::getInstance(0)->PathDepth, 9);
    QCOMPARE(XPath::getInstance(-1)->PathDepth, 9);
    QCOMPARE(XPath::getInstance(1)->PathDepth, 0);
    QCOMPARE(XPath::releaseInstance(), 1);
    QCOMPARE(XPath::releaseInstance(), 0);
    QVERIFY(!XPath::instance());
}

void TestXPath::stringEscapes_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("written");

    QTest::newRow("seven escapes") << QStringLiteral("\b\t\n\f\r\"\\") << QByteArray(R"("\b\t\n\f\r\"\\")");
    QTest::newRow("other controls raw") << QString::fromUtf8("\x01\x0b\x1b\x1f\x7f")
                                        << QByteArray("\"\x01\x0b\x1b\x1f\x7f\"");
    QTest::newRow("slash raw") << QStringLiteral("a/b//") << QByteArray("\"a/b//\"");
    QTest::newRow("chinese and emoji raw") << QStringLiteral("年月日😀") << QStringLiteral("\"年月日😀\"").toUtf8();
    QTest::newRow("null string") << QString() << QByteArray("\"\"");
}

void TestXPath::stringEscapes()
{
    QFETCH(QString, value);
    QFETCH(QByteArray, written);
    XPath record;
    record.FilterText = value;
    const QByteArray line = "    \"FilterText\": " + written + ",\n";
    const QByteArray text = textOf(record);
    QVERIFY2(text.contains(line), text.constData());
}

void TestXPath::hostileRoundTrip()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("Kadrelo.cfg"));
    XPath saved = hostileRecord();
    QCOMPARE(saved.saveFile(path), 0);
    const QByteArray bytes = readAll(path);
    QVERIFY(bytes.startsWith("{\n    \"DstPath\": "));
    QVERIFY(bytes.endsWith("\n}"));
    QVERIFY(!bytes.contains('\r') && !bytes.contains("\\u"));

    XPath loaded;
    QCOMPARE(loaded.loadFile(path), 0);
    QCOMPARE(loaded.SrcPath, saved.SrcPath);
    QCOMPARE(loaded.FilterText, saved.FilterText);
    QCOMPARE(loaded.DstPath, saved.DstPath);
    QCOMPARE(loaded.PathRuleTimeStr, saved.PathRuleTimeStr);
    QCOMPARE(textOf(loaded), textOf(saved));

    // Saving what was loaded gives the same bytes again.
    QCOMPARE(loaded.saveFile(path), 0);
    QCOMPARE(readAll(path), bytes);
}

void TestXPath::load_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("result");
    // true: every field is first reset to empty/false/0; false: the defaults must stay.
    QTest::addColumn<bool>("reset");
    QTest::addColumn<QJsonObject>("expected"); // members that differ from that base

    const QJsonObject none;
    auto one = [](const char *key, const QJsonValue &v) { return QJsonObject{{QLatin1String(key), v}}; };

    QTest::newRow("zero bytes") << QByteArray() << 0 << true << none;
    QTest::newRow("array") << QByteArray("[]") << 0 << true << none;
    QTest::newRow("array with members") << QByteArray("[1, {\"PathDepth\": 3}]") << 0 << true << none;
    QTest::newRow("empty object") << QByteArray("{}") << 0 << true << none;
    QTest::newRow("trailing blanks") << QByteArray("{}\n\t \r\n") << 0 << true << none;
    QTest::newRow("vt and ff are blanks") << QByteArray("\x0b{\x0c\"PathDepth\":\x0b 4}\x0c") << 0 << true
                                           << one("PathDepth", 4);

    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{\"PathDepth\": 4}") << -1 << false << none;
    QTest::newRow("trailing text") << QByteArray("{} x") << -1 << false << none;
    QTest::newRow("second object") << QByteArray("{}{}") << -1 << false << none;
    QTest::newRow("white space only") << QByteArray(" \n\t\r ") << -1 << false << none;
    QTest::newRow("top-level number") << QByteArray("1") << -1 << false << none;
    QTest::newRow("malformed") << QByteArray("{\"PathDepth\": }") << -1 << false << none;
    QTest::newRow("bad utf-8") << QByteArray("{\"SrcPath\": \"\xff\"}") << -1 << false << none;

    QTest::newRow("more file types on") << QByteArray("{\"MoreFileTypes\": true}") << 0 << true
                                        << one("MoreFileTypes", true);
    QTest::newRow("more file types as number") << QByteArray("{\"MoreFileTypes\": 1}") << 0 << true << none;
    QTest::newRow("more file types off") << QByteArray("{\"MoreFileTypes\": false}") << 0 << true << none;
    QTest::newRow("bool as number") << QByteArray("{\"KeepSrcFile\": 1}") << 0 << true << none;
    QTest::newRow("bool true") << QByteArray("{\"KeepSrcFile\": true}") << 0 << true << one("KeepSrcFile", true);
    QTest::newRow("int as fraction") << QByteArray("{\"PathDepth\": 2.5}") << 0 << true << none;
    QTest::newRow("int as string") << QByteArray("{\"PathDepth\": \"3\"}") << 0 << true << none;
    QTest::newRow("int as bool") << QByteArray("{\"PathDepth\": true}") << 0 << true << none;
    QTest::newRow("int above range") << QByteArray("{\"PathDepth\": 2147483648}") << 0 << true << none;
    QTest::newRow("int huge") << QByteArray("{\"PathDepth\": 1e300}") << 0 << true << none;
    QTest::newRow("int max") << QByteArray("{\"PathDepth\": 2147483647}") << 0 << true << one("PathDepth", INT_MAX);
    QTest::newRow("int min") << QByteArray("{\"PathDepth\": -2147483648}") << 0 << true
                             << one("PathDepth", double(INT_MIN));
    QTest::newRow("int in exponent form") << QByteArray("{\"PathDepth\": 1.2e1}") << 0 << true << one("PathDepth", 12);
    QTest::newRow("out-of-range option kept") << QByteArray("{\"FileExistsOpt\": 5, \"PathRuleTime\": 20}") << 0
                                              << true << QJsonObject{{"FileExistsOpt", 5}, {"PathRuleTime", 20}};
    QTest::newRow("string as number") << QByteArray("{\"SrcPath\": 5}") << 0 << true << none;
    QTest::newRow("string as null") << QByteArray("{\"SrcPath\": null}") << 0 << true << none;
    QTest::newRow("string escapes") << QByteArray(R"({"SrcPath": "a\/b\u5E74\ud83d\ude00\"\\"})") << 0 << true
                                    << one("SrcPath", QStringLiteral("a/b年😀\"\\"));
}

void TestXPath::load()
{
    QFETCH(QByteArray, content);
    QFETCH(int, result);
    QFETCH(bool, reset);
    QFETCH(QJsonObject, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("Kadrelo.cfg"));
    QVERIFY(writeAll(path, content));

    XPath loaded;
    QCOMPARE(loaded.loadFile(path), result);

    XPath base;
    if (reset)
        base.fromJson(QJsonObject());
    QJsonObject want;
    base.toJson(want);
    for (auto it = expected.begin(); it != expected.end(); ++it)
        want.insert(it.key(), it.value());
    QCOMPARE(textOf(loaded), XPath::configText(want));
}

void TestXPath::loadMissingFileKeepsValues()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    XPath record = hostileRecord();
    QCOMPARE(record.loadFile(dir.filePath(QStringLiteral("missing.cfg"))), -1);
    QCOMPARE(textOf(record), textOf(hostileRecord()));
}

// A device would be read for ever, a FIFO would wait for a writer, a huge file would be held in
// memory whole: none of them is a settings file, and the record keeps its values.
void TestXPath::loadRefusesWhatIsNoSettingsFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("result");
    QTest::newRow("fifo") << QStringLiteral("fifo") << -1;
    QTest::newRow("character device") << QStringLiteral("/dev/zero") << -1;
    QTest::newRow("folder") << QStringLiteral("folder") << -1;
    QTest::newRow("one byte over the limit") << QStringLiteral("over") << -1;
    QTest::newRow("at the limit") << QStringLiteral("limit") << 0;
}

void TestXPath::loadRefusesWhatIsNoSettingsFile()
{
    QFETCH(QString, kind);
    QFETCH(int, result);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString path = dir.filePath(QStringLiteral("Kadrelo.cfg"));
    if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (kind == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(path));
    else if (kind == QLatin1String("over"))
        QVERIFY(writeAll(path, paddedConfig(MaxConfigFileSize + 1)));
    else if (kind == QLatin1String("limit"))
        QVERIFY(writeAll(path, paddedConfig(MaxConfigFileSize)));
    else
        path = kind;

    XPath record = hostileRecord();
    QCOMPARE(record.loadFile(path), result);
    if (result == 0) {
        QCOMPARE(record.PathDepth, 4);
        QCOMPARE(record.SrcPath, QString());
    } else {
        QCOMPARE(textOf(record), textOf(hostileRecord()));
    }
}

void TestXPath::memberProblems_data()
{
    QTest::addColumn<QJsonObject>("changes"); // on top of a complete object; null removes
    QTest::addColumn<QStringList>("problems");
    QTest::newRow("complete") << QJsonObject() << QStringList();
    QTest::newRow("extra member") << QJsonObject{{"Extra", 1}} << QStringList();
    QTest::newRow("int max") << QJsonObject{{"PathDepth", INT_MAX}} << QStringList();
    QTest::newRow("missing") << QJsonObject{{"KeepSrcFile", QJsonValue::Null}, {"DstPath", QJsonValue::Null}}
                             << QStringList{"DstPath missing", "KeepSrcFile missing"};
    QTest::newRow("bool as number") << QJsonObject{{"KeepSrcFile", 1}}
                                    << QStringList{"KeepSrcFile is not true or false"};
    QTest::newRow("int as fraction") << QJsonObject{{"PathDepth", 2.5}} << QStringList{"PathDepth is not a whole number"};
    QTest::newRow("int above range") << QJsonObject{{"PathDepth", 2147483648.0}}
                                     << QStringList{"PathDepth is not a whole number"};
    QTest::newRow("int as string") << QJsonObject{{"FileExistsOpt", "1"}}
                                   << QStringList{"FileExistsOpt is not a whole number"};
    QTest::newRow("string as number") << QJsonObject{{"SrcPath", 5}} << QStringList{"SrcPath is not a string"};
    // Written only while set: a file without it is complete, one with another type is not.
    QTest::newRow("more file types set") << QJsonObject{{"MoreFileTypes", true}} << QStringList();
    QTest::newRow("more file types as text") << QJsonObject{{"MoreFileTypes", "yes"}}
                                             << QStringList{"MoreFileTypes is not true or false"};
    // The window's size and column widths, kept only while the user changed them.
    QTest::newRow("window layout set") << QJsonObject{{"WindowWidth", 1200}, {"WindowHeight", 700},
                                                      {"ColumnWidths", QJsonArray{150, 150, 90, 80}}}
                                       << QStringList();
    QTest::newRow("window layout mistyped") << QJsonObject{{"WindowWidth", "wide"}, {"ColumnWidths", QJsonArray{150, 2.5}}}
                                            << QStringList{"ColumnWidths is not a list of whole numbers",
                                                           "WindowWidth is not a whole number"};
}

void TestXPath::memberProblems()
{
    QFETCH(QJsonObject, changes);
    QFETCH(QStringList, problems);
    QJsonObject object;
    XPath().toJson(object);
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.value().isNull())
            object.remove(it.key());
        else
            object.insert(it.key(), it.value());
    }
    QCOMPARE(XPath::memberProblems(object), problems);
    QCOMPARE(XPath::memberProblems(QJsonObject()).size(), 15);
}

void TestXPath::unknownKeysDropped()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("Kadrelo.cfg"));
    QVERIFY(writeAll(path, "{\"Extra\": [1, 2], \"AAA\": 1, \"SrcPath\": \"s\"}"));
    XPath record;
    QCOMPARE(record.loadFile(path), 0);
    QCOMPARE(record.SrcPath, QStringLiteral("s"));
    QCOMPARE(record.saveFile(path), 0);
    const QByteArray text = readAll(path);
    QVERIFY(!text.contains("Extra") && !text.contains("AAA"));
    QCOMPARE(text.count('\n'), 16);
}

// The setting added after the fifteen: written last and only while set, so that with it off the
// file is byte for byte what it was, and with it on the fifteen lines keep their places.
void TestXPath::moreFileTypesMember()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("Kadrelo.cfg"));
    XPath off = hostileRecord();
    QCOMPARE(off.MoreFileTypes, false);
    QCOMPARE(XPath().MoreFileTypes, false);
    const QByteArray offText = textOf(off);
    QVERIFY(!offText.contains("MoreFileTypes"));
    QCOMPARE(offText.count('\n'), 16);

    XPath on = off;
    on.MoreFileTypes = true;
    QCOMPARE(on.saveFile(path), 0);
    const QByteArray onText = readAll(path);
    QCOMPARE(onText, offText.left(offText.size() - 2) + ",\n    \"MoreFileTypes\": true\n}");

    XPath loaded;
    QCOMPARE(loaded.loadFile(path), 0);
    QCOMPARE(loaded.MoreFileTypes, true);
    QCOMPARE(textOf(loaded), onText);
    // Cleared again, the file goes back to the very bytes it had before the setting was set.
    loaded.MoreFileTypes = false;
    QCOMPARE(loaded.saveFile(path), 0);
    QCOMPARE(readAll(path), offText);
    QCOMPARE(loaded.loadFile(path), 0);
    QCOMPARE(loaded.MoreFileTypes, false);

    // Every member the file can hold, each with its type, for the command line's overrides.
    const QJsonObject all = XPath::allMembers();
    QCOMPARE(all.size(), 26);
    QVERIFY(all.value(QStringLiteral("MoreFileTypes")).isBool());
    QVERIFY(all.value(QStringLiteral("DateFromFileName")).isBool());
    QVERIFY(all.value(QStringLiteral("ColumnWidths")).isArray());
    QVERIFY(all.value(QStringLiteral("ShowPictures")).isBool());
    QVERIFY(all.value(QStringLiteral("DateFromExport")).isBool());
    QVERIFY(all.value(QStringLiteral("DayStartHour")).isDouble());
    QVERIFY(all.value(QStringLiteral("TimeShifts")).isString());
    QVERIFY(all.value(QStringLiteral("SkipInLibrary")).isBool());
    // Written only while on, after the other members.
    XPath library;
    QJsonObject offObject, onObject;
    library.toJson(offObject);
    QVERIFY(!offObject.contains(QStringLiteral("SkipInLibrary")));
    library.SkipInLibrary = true;
    library.toJson(onObject);
    QCOMPARE(onObject.value(QStringLiteral("SkipInLibrary")), QJsonValue(true));
    QVERIFY(XPath::configText(onObject).endsWith("\"SkipInLibrary\": true\n}"));
    QVERIFY(all.value(QStringLiteral("FileNameRule")).isString());
}

// The file-name rule: absent from the file while empty (the bytes stay as they were), written last
// when set, and read back as written.
void TestXPath::fileNameRuleMember()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("Kadrelo.cfg"));
    XPath off = hostileRecord();
    QVERIFY(XPath().FileNameRule.isEmpty());
    const QByteArray offText = textOf(off);
    QVERIFY(!offText.contains("FileNameRule"));

    XPath on = off;
    on.MoreFileTypes = true;
    on.FileNameRule = QStringLiteral("yyyy年MM月dd日_\"{name}\"");
    QCOMPARE(on.saveFile(path), 0);
    const QByteArray onText = readAll(path);
    QCOMPARE(onText, offText.left(offText.size() - 2)
                         + ",\n    \"MoreFileTypes\": true,\n    \"FileNameRule\": \"yyyy年MM月dd日_\\\"{name}\\\"\"\n}");
    XPath loaded;
    QCOMPARE(loaded.loadFile(path), 0);
    QCOMPARE(loaded.FileNameRule, on.FileNameRule);
    loaded.FileNameRule.clear();
    loaded.MoreFileTypes = false;
    QCOMPARE(loaded.saveFile(path), 0);
    QCOMPARE(readAll(path), offText);
    QCOMPARE(XPath::memberProblems(QJsonObject{{"FileNameRule", 3}}).filter(QStringLiteral("FileNameRule")),
             QStringList{QStringLiteral("FileNameRule is not a string")});
}

void TestXPath::saveIntoMissingFolderFails()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    XPath record;
    QCOMPARE(record.saveFile(dir.filePath(QStringLiteral("missing/Kadrelo.cfg"))), -1);
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("missing"))));
}

// The folder takes no new file, so the atomic save cannot make its temporary file; a file that
// is still writable itself is then rewritten in place, and one that is not stays as it was.
void TestXPath::saveIntoLockedFolderWritesInPlace_data()
{
    QTest::addColumn<bool>("fileLocked");
    QTest::newRow("file writable") << false;
    QTest::newRow("file locked too") << true;
}

void TestXPath::saveIntoLockedFolderWritesInPlace()
{
    QFETCH(bool, fileLocked);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("Kadrelo.cfg"));
    // Longer than the new text: nothing of it may be left behind.
    const QByteArray old = "{\n    \"SrcPath\": \"old\"\n}" + QByteArray(4096, ' ');
    QVERIFY(writeAll(path, old));
    if (fileLocked && !setLocked(path, true))
        QSKIP("cannot lock a file here (no permission bits for root, no immutable flag)");
    if (!setLocked(dir.path(), true)) {
        setLocked(path, false);
        QSKIP("cannot lock a folder here (no permission bits for root, no immutable flag)");
    }
    const auto unlock = qScopeGuard([&] {
        setLocked(dir.path(), false);
        setLocked(path, false);
    });

    const XPath record = hostileRecord();
    XPath saving = record;
    const int rc = saving.saveFile(path);
    const QByteArray after = readAll(path);
    const QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);

    QCOMPARE(rc, fileLocked ? -1 : 0);
    QCOMPARE(after, fileLocked ? old : textOf(record));
    QCOMPARE(left, QStringList{QStringLiteral("Kadrelo.cfg")});
}

void TestXPath::destinationCheck_data()
{
    QTest::addColumn<QString>("dst");
    QTest::addColumn<int>("check");
    const int usable = int(DestinationCheck::Usable);
    const int root = int(DestinationCheck::FileSystemRoot);
    QTest::newRow("empty") << QString() << int(DestinationCheck::Empty);
    QTest::newRow("empty, not null") << QStringLiteral("") << int(DestinationCheck::Empty);
    QTest::newRow("slash") << QStringLiteral("/") << root;
    QTest::newRow("slashes") << QStringLiteral("///") << root;
    QTest::newRow("dot") << QStringLiteral("/./") << root;
    QTest::newRow("up from a folder") << QStringLiteral("/tmp/..") << root;
    QTest::newRow("up from the root") << QStringLiteral("/../..") << root;
    QTest::newRow("link to the root") << QStringLiteral("LINK") << root;
    QTest::newRow("working folder is the root") << QStringLiteral(".") << root;
    QTest::newRow("folder") << QStringLiteral("/tmp") << usable;
    QTest::newRow("missing folder") << QStringLiteral("/../no/such/folder") << usable;
    QTest::newRow("relative") << QStringLiteral("sorted") << usable;
    QTest::newRow("blank name") << QStringLiteral(" ") << usable;
}

void TestXPath::destinationCheck()
{
    QFETCH(QString, dst);
    QFETCH(int, check);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (dst == QLatin1String("LINK")) {
        dst = dir.filePath(QStringLiteral("root"));
        QVERIFY(QFile::link(QStringLiteral("/"), dst));
    }
    // Relative destinations resolve against the working folder: the root here, so that "." is it.
    const QString oldCwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(QStringLiteral("/")));
    const DestinationCheck result = checkDestination(dst);
    QDir::setCurrent(oldCwd);
    QCOMPARE(int(result), check);
}

void TestXPath::normalizePaths()
{
    XPath record;
    record.SrcPath = QStringLiteral("C:\\a\\b/c\\");
    record.DstPath = QStringLiteral("\\\\server\\share");
    record.FilterText = QStringLiteral("a\\b");
    record.normalizePaths();
    QCOMPARE(record.SrcPath, QStringLiteral("C:/a/b/c/"));
    QCOMPARE(record.DstPath, QStringLiteral("//server/share"));
    QCOMPARE(record.FilterText, QStringLiteral("a\\b"));
}

void TestXPath::formatList_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("shown"); // the format applied to 3 February 2021, 04:05:06

    const char *const shown[] = {"2021年/02月03日", "2021年/02月/03日", "2021年/02月", "2021年02月03日",
                                 "2021年02月",      "2021年",           "2021/0203",   "2021/02/03",
                                 "2021/02",         "20210203",         "202102",      "2021",
                                 "2021年/02月/03日/04时/05分/06秒", "2021/02/03/04/05/06"};
    for (int i = 0; i < 14; ++i)
        QTest::addRow("%d", i) << i << QString::fromUtf8(shown[i]);
    QTest::newRow("custom") << CustomPathRuleTime << QString();
    QTest::newRow("above") << 15 << QString();
    QTest::newRow("negative") << -1 << QString();
}

void TestXPath::formatList()
{
    QFETCH(int, index);
    QFETCH(QString, shown);
    const QDateTime when(QDate(2021, 2, 3), QTime(4, 5, 6));
    const QString format = pathRuleFormat(index);
    QCOMPARE(format.isEmpty() ? QString() : when.toString(format), shown);
    if (index == 0)
        QCOMPARE(XPath().PathRuleTimeStr, format);
}

QTEST_GUILESS_MAIN(TestXPath)
#include "test_xpath.moc"
