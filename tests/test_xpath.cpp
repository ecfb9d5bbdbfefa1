#include <QtTest>

#include "rules/xpath.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

#include <climits>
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
    void unknownKeysDropped();
    void saveIntoMissingFolderFails();
    void saveIntoReadOnlyFolderKeepsOldFile();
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

void TestXPath::saveIntoMissingFolderFails()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    XPath record;
    QCOMPARE(record.saveFile(dir.filePath(QStringLiteral("missing/Kadrelo.cfg"))), -1);
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("missing"))));
}

void TestXPath::saveIntoReadOnlyFolderKeepsOldFile()
{
    if (::geteuid() == 0)
        QSKIP("root ignores permission bits; a read-only folder cannot make the save fail");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("Kadrelo.cfg"));
    const QByteArray old("{\n    \"SrcPath\": \"old\"\n}");
    QVERIFY(writeAll(path, old));
    // The file itself stays writable: only a save that truncates in place could get through.
    QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner));

    XPath record = hostileRecord();
    const int rc = record.saveFile(path);
    const QByteArray after = readAll(path);
    const QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QCOMPARE(rc, -1);
    QCOMPARE(after, old);
    QCOMPARE(left, QStringList{QStringLiteral("Kadrelo.cfg")});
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
