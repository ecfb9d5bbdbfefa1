// Path text: the joins, trims and shown folder, and the relative folder a time gets from a path
// rule in every time zone.

#include <QtTest>

#include "rules/pathtext.h"
#include "rules/xpath.h"
#include "timesrc/filetimes.h"

namespace {

SYSTEMTIME utcTime(int year, int month, int day, int hour, int minute, int second)
{
    return toSystemTime(QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::UTC));
}

} // namespace

class TestPathText : public QObject
{
    Q_OBJECT
private slots:
    void joinTwo_data();
    void joinTwo();
    void joinThree_data();
    void joinThree();
    void shownFolder_data();
    void shownFolder();
    void parent_data();
    void parent();
    void trim_data();
    void trim();
    void folderOfLocalTime_data();
    void folderOfLocalTime();
    void folderMatchesLocaleFormatting();
    void folderFollowsLocalDate();
};

void TestPathText::joinTwo_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<QString>("joined");

    QTest::newRow("slash root") << "D:/dst/" << "2021/02" << "D:/dst\\2021/02";
    QTest::newRow("backslash root") << "D:\\dst\\" << "\\2021" << "D:\\dst\\2021";
    QTest::newRow("plain") << "D:/Photos" << "2021年/02月03日" << "D:/Photos\\2021年/02月03日";
    QTest::newRow("runs") << "a//\\\\" << "\\\\//b" << "a\\b";
    // One pass per kind: "\/" at the end of a keeps its backslash, "/\" at the start of b too.
    QTest::newRow("backslash then slash") << "a\\/" << "x" << "a\\\\x";
    QTest::newRow("slash then backslash") << "a" << "/\\x" << "a\\\\x";
    QTest::newRow("inner separators kept") << "a/\\b" << "c\\/d" << "a/\\b\\c\\/d";
    QTest::newRow("empty pieces") << "" << "" << "\\";
}

void TestPathText::joinTwo()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(QString, joined);
    QCOMPARE(joinPath(a, b), joined);
}

void TestPathText::joinThree_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<QString>("c");
    QTest::addColumn<QString>("joined");

    QTest::newRow("example") << "D:/Photos" << "2021年/02月03日" << "IMG_0001.JPG"
                             << "D:/Photos\\2021年/02月03日\\IMG_0001.JPG";
    QTest::newRow("empty folder") << "D:/dst" << "" << "a.jpg" << "D:/dst\\\\a.jpg";
    QTest::newRow("folder both ends") << "D:/dst/" << "/2021/02/" << "\\a.jpg" << "D:/dst\\2021/02\\a.jpg";
    QTest::newRow("folder mixed runs") << "r" << "\\/x/\\" << "n" << "r\\x\\n";
    QTest::newRow("folder passes stop") << "r" << "/\\x\\/" << "n" << "r\\\\x\\\\n";
    QTest::newRow("name keeps trailing") << "r" << "f" << "/\\n/" << "r\\f\\\\n/";
}

void TestPathText::joinThree()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(QString, c);
    QFETCH(QString, joined);
    QCOMPARE(joinPath(a, b, c), joined);
}

void TestPathText::shownFolder_data()
{
    QTest::addColumn<QString>("root");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("shown");

    // Every separator of the join is "/" on disk, so the shown folder is the one the file is in.
    QTest::newRow("format with slashes") << "/photos/sorted" << "2021年/02月03日" << "/photos/sorted/2021年/02月03日";
    QTest::newRow("backslash format") << "/photos" << "2021\\02" << "/photos/2021/02";
    QTest::newRow("trailing separators") << "/photos/\\" << "2021/\\" << "/photos/2021";
    QTest::newRow("empty format") << "/photos" << "" << "/photos";
    QTest::newRow("file system root") << "/" << "" << "/";
    QTest::newRow("root with backslash") << "/in\\out" << "2021" << "/in/out/2021";
    QTest::newRow("nothing worked out") << "" << "" << "";
}

void TestPathText::shownFolder()
{
    QFETCH(QString, root);
    QFETCH(QString, folder);
    QFETCH(QString, shown);
    QCOMPARE(::shownFolder(root, folder), shown);
}

void TestPathText::parent_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("folder"); // null where no folder

    QTest::newRow("bare name") << "a.jpg" << QString();
    QTest::newRow("leading slash") << "/a.jpg" << QString();
    QTest::newRow("leading backslash") << "\\a.jpg" << QString();
    QTest::newRow("empty") << "" << QString();
    QTest::newRow("mixed") << "D:/x\\y.jpg" << "D:/x";
    QTest::newRow("slash last") << "D:\\dst\\2021/02/a.jpg" << "D:\\dst\\2021/02";
    QTest::newRow("trailing separator") << "D:/x/" << "D:/x";
    QTest::newRow("joined destination") << joinPath("D:/dst/", "2021年/02月", "a.jpg") << "D:/dst\\2021年/02月";
}

void TestPathText::parent()
{
    QFETCH(QString, path);
    QFETCH(QString, folder);
    const QString result = parentPath(path);
    QCOMPARE(result, folder);
    QCOMPARE(result.isNull(), folder.isNull());
}

void TestPathText::trim_data()
{
    QTest::addColumn<QString>("s");
    QTest::addColumn<QString>("chars");
    QTest::addColumn<int>("which"); // 0 leading, 1 trailing, 2 both
    QTest::addColumn<QString>("trimmed");
    QTest::addColumn<int>("removed");

    QTest::newRow("leading") << "  a b  " << " " << 0 << "a b  " << 2;
    QTest::newRow("trailing") << "  a b  " << " " << 1 << "  a b" << 2;
    QTest::newRow("both") << "xyaxy" << "yx" << 2 << "a" << 4;
    QTest::newRow("set of chars") << "-_a_-" << "_-" << 1 << "-_a" << 2;
    QTest::newRow("all removed once") << "////" << "/" << 2 << "" << 4;
    QTest::newRow("nothing to remove") << "abc" << "/" << 2 << "abc" << 0;
    QTest::newRow("no chars") << "abc" << "" << 2 << "abc" << 0;
    QTest::newRow("empty text") << "" << "/" << 0 << "" << 0;
    QTest::newRow("non-ascii") << "年年a月" << "年月" << 2 << "a" << 3;
}

void TestPathText::trim()
{
    QFETCH(QString, s);
    QFETCH(QString, chars);
    QFETCH(int, which);
    QFETCH(QString, trimmed);
    QFETCH(int, removed);
    const int n = which == 0 ? trimLeading(s, chars) : which == 1 ? trimTrailing(s, chars) : trimBoth(s, chars);
    QCOMPARE(s, trimmed);
    QCOMPARE(n, removed);
}

void TestPathText::folderOfLocalTime_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("folder"); // of 3 February 2021, 04:05:06.789 local time

    QTest::newRow("index 0") << pathRuleFormat(0) << "2021年/02月03日";
    QTest::newRow("index 9") << pathRuleFormat(9) << "20210203";
    QTest::newRow("index 12") << pathRuleFormat(12) << "2021年/02月/03日/04时/05分/06秒";
    QTest::newRow("no leading zeros") << "yy/M/d/h/m/s" << "21/2/3/4/5/6";
    QTest::newRow("milliseconds dropped") << "ss.zzz" << "06.000";
    QTest::newRow("quoted literal") << "'Day' d" << "Day 3";
    QTest::newRow("unsafe characters kept") << "hh:mm" << "04:05";
    QTest::newRow("empty custom format") << "" << "";
}

void TestPathText::folderOfLocalTime()
{
    QFETCH(QString, format);
    QFETCH(QString, folder);
    const SYSTEMTIME time = toSystemTime(QDateTime(QDate(2021, 2, 3), QTime(4, 5, 6, 789)));
    QCOMPARE(relativeFolder(time, format), folder);
}

void TestPathText::folderMatchesLocaleFormatting()
{
    // The common formats are written without the locale's formatter; the text must be the same.
    QStringList formats;
    for (int index = 0; index < 14; ++index)
        formats << pathRuleFormat(index);
    formats << "yyyy-MM-dd_hh.mm.ss" << "MMMM/dddd" << "yyyyy" << "yy年M月" << "hh AP" << "'y'yyyy"
            << "MMMMM" << "照片/yyyy/MM";
    const SYSTEMTIME times[] = {utcTime(2021, 2, 3, 4, 5, 6), utcTime(2020, 12, 31, 23, 30, 0),
                                utcTime(1999, 7, 9, 12, 0, 59), utcTime(999, 1, 1, 0, 0, 0)};
    for (const SYSTEMTIME &time : times) {
        for (const QString &format : formats)
            QCOMPARE(relativeFolder(time, format), QLocale::system().toString(fromSystemTime(time), format));
    }
}

void TestPathText::folderFollowsLocalDate()
{
    // 23:30 UTC on New Year's Eve is already the next year east of Greenwich.
    const QByteArray zone = qgetenv("TZ");
    QString expected;
    if (zone == "Asia/Shanghai")
        expected = QStringLiteral("2021/01/01/07");
    else if (zone == "America/New_York")
        expected = QStringLiteral("2020/12/31/18");
    else if (zone == "UTC")
        expected = QStringLiteral("2020/12/31/23");
    else
        QSKIP("expectations exist for TZ=Asia/Shanghai, America/New_York and UTC only");
    QCOMPARE(relativeFolder(utcTime(2020, 12, 31, 23, 30, 0), QStringLiteral("yyyy/MM/dd/hh")), expected);
}

QTEST_GUILESS_MAIN(TestPathText)
#include "test_pathtext.moc"
