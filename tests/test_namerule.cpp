// The file-name rule: each form of the combo box and the custom letters and placeholders, the
// suffix kept as written, and the texts that must never lead into another folder.

#include <QtTest>

#include "rules/namerule.h"

class TestNameRule : public QObject
{
    Q_OBJECT
private slots:
    void names_data();
    void names();
    void formsRoundTrip();
};

void TestNameRule::names_data()
{
    QTest::addColumn<QString>("rule");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("camera");
    QTest::addColumn<int>("seq");
    QTest::addColumn<QString>("expected");

    // 2024-03-05 07:08:09 local in every row.
    QTest::newRow("keep") << QString() << "IMG_0001.JPG" << "X" << 1 << "IMG_0001.JPG";
    QTest::newRow("form 1") << fileNameRuleForm(1) << "IMG_0001.JPG" << "" << 1 << "20240305_070809.JPG";
    QTest::newRow("form 2") << fileNameRuleForm(2) << "IMG_0001.jpg" << "" << 1 << "2024-03-05 07.08.09.jpg";
    QTest::newRow("form 3") << fileNameRuleForm(3) << "IMG_0001.CR2" << "" << 1 << "20240305_070809_IMG_0001.CR2";
    QTest::newRow("seq") << "yyyyMMdd_HHmmss_{seq}" << "a.heic" << "" << 3 << "20240305_070809_03.heic";
    QTest::newRow("seq wide") << "HHmmss-{seq}" << "a.jpg" << "" << 123 << "070809-123.jpg";
    QTest::newRow("camera") << "yyyy-MM-dd {camera} {name}" << "P1.JPG" << "Canon EOS R5" << 1
                            << "2024-03-05 Canon EOS R5 P1.JPG";
    QTest::newRow("no camera") << "{camera}yyyyMMdd" << "P1.JPG" << "" << 1 << "20240305.JPG";
    // Letters in the name or the model are never read as date letters.
    QTest::newRow("letters in name") << "{name}_dd" << "Mydays.png" << "" << 1 << "Mydays_05.png";
    QTest::newRow("quoted text") << "'IMG'_yyyyMMdd" << "x.jpg" << "" << 1 << "IMG_20240305.jpg";
    QTest::newRow("no suffix") << "yyyyMMdd" << "README" << "" << 1 << "20240305";
    QTest::newRow("leading dot") << "yyyyMMdd" << ".hidden" << "" << 1 << "20240305";
    QTest::newRow("two dots") << "yyyyMMdd" << "a.tar.gz" << "" << 1 << "20240305.gz";
    QTest::newRow("unknown brace") << "{x}dd" << "a.jpg" << "" << 1 << "{x}05.jpg";
    QTest::newRow("separators") << "yyyy/MM\\dd {camera}" << "a.jpg" << "A/B" << 1 << "2024_03_05 A_B.jpg";
    QTest::newRow("empty result") << "{camera}" << "IMG_7.JPG" << "" << 1 << "IMG_7.JPG";
    QTest::newRow("dot result") << "." << "IMG_7.JPG" << "" << 1 << "IMG_7.JPG";
    QTest::newRow("chinese") << "yyyy年MM月dd日 HH时mm分" << "a.JPG" << "" << 1 << "2024年03月05日 07时08分.JPG";
}

void TestNameRule::names()
{
    QFETCH(QString, rule);
    QFETCH(QString, name);
    QFETCH(QString, camera);
    QFETCH(int, seq);
    QFETCH(QString, expected);
    const QDateTime local(QDate(2024, 3, 5), QTime(7, 8, 9));
    XNameFacts facts;
    facts.strStem = fileStem(name);
    facts.strCamera = camera;
    facts.iSeq = seq;
    QCOMPARE(ruleFileName(rule, local, name, facts), expected);
}

void TestNameRule::formsRoundTrip()
{
    QCOMPARE(fileNameRuleIndex(QString()), KeepFileName);
    for (int i = 1; i < CustomFileNameRule; ++i)
        QCOMPARE(fileNameRuleIndex(fileNameRuleForm(i)), i);
    QCOMPARE(fileNameRuleIndex(QStringLiteral("yyyy")), CustomFileNameRule);
    QVERIFY(ruleUsesSeq(QStringLiteral("a{seq}")));
    QVERIFY(!ruleUsesSeq(fileNameRuleForm(3)));
    QVERIFY(ruleUsesCamera(QStringLiteral("{camera}")));
}

QTEST_GUILESS_MAIN(TestNameRule)
#include "test_namerule.moc"
