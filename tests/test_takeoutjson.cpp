// The moment of an export's sidecar read in place: every text as the exports write it is read
// there, and whatever is unusual gives what Qt's JSON parser gives (the member given twice,
// escapes, a byte order mark, numbers written otherwise, odd UTF-8), through takeoutTime.
#include <QtTest>

#include <QTemporaryDir>

#include "fixtures.h"
#include "timesrc/takeout.h"
#include "timesrc/takeoutjson.h"

class TestTakeoutJson : public QObject
{
    Q_OBJECT

private slots:
    void unusualTexts_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<qint64>("seconds"); ///< -1: nothing
        const QByteArray taken = "\"photoTakenTime\": {\"timestamp\": \"1630519200\"}";
        QTest::newRow("as exported")
            << QByteArray("{\n  \"title\": \"Zo\xC3\xAB \xF0\x9F\x98\x80 \\\"1\\\" \\ud83d\\ude00\",\n  " +
                          taken + ",\n  \"geoData\": {\"latitude\": -0.5, \"x\": [true, null]}\n}\n")
            << qint64(1630519200);
        QTest::newRow("given twice, the last")
            << QByteArray("{" + taken + ", \"photoTakenTime\": {\"timestamp\": \"1530519200\"}}")
            << qint64(1530519200);
        QTest::newRow("timestamp twice, the last")
            << QByteArray(
                   "{\"photoTakenTime\": {\"timestamp\": \"1530519200\", \"timestamp\": \"1630519200\"}}")
            << qint64(1630519200);
        QTest::newRow("escaped member name")
            << QByteArray("{\"photo\\u0054akenTime\": {\"timestamp\": \"1630519200\"}}")
            << qint64(1630519200);
        QTest::newRow("escaped digit")
            << QByteArray("{\"photoTakenTime\": {\"timestamp\": \"16305\\u00319200\"}}")
            << qint64(1630519200);
        QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF{" + taken + "}") << qint64(1630519200);
        QTest::newRow("exponent") << QByteArray("{\"photoTakenTime\": {\"timestamp\": 1.6305192e9}}")
                                  << qint64(1630519200);
        QTest::newRow("fraction of zero")
            << QByteArray("{\"photoTakenTime\": {\"timestamp\": 1630519200.0}}") << qint64(1630519200);
        QTest::newRow("lone surrogate escaped")
            << QByteArray("{\"title\": \"\\ud800\", " + taken + "}") << qint64(1630519200);
        QTest::newRow("tab in a string")
            << QByteArray("{\"title\": \"a\tb\", " + taken + "}") << qint64(1630519200);
        QTest::newRow("noncharacter")
            << QByteArray("{\"title\": \"\xEF\xBF\xBE\", " + taken + "}") << qint64(1630519200);
        QTest::newRow("deeper down") << QByteArray("{\"x\": {" + taken + "}}") << qint64(-1);
        QTest::newRow("text after it") << QByteArray("{" + taken + "} x") << qint64(-1);
        QTest::newRow("comma before the end") << QByteArray("{" + taken + ",}") << qint64(-1);
        QTest::newRow("leading zero")
            << QByteArray("{\"photoTakenTime\": {\"timestamp\": 01630519200}}") << qint64(-1);
        QTest::newRow("overlong UTF-8")
            << QByteArray("{\"title\": \"\xC0\xAF\", " + taken + "}") << qint64(-1);
        QTest::newRow("surrogate in UTF-8")
            << QByteArray("{\"title\": \"\xED\xA0\x80\", " + taken + "}") << qint64(-1);
        QTest::newRow("true") << QByteArray("{\"photoTakenTime\": {\"timestamp\": true}}") << qint64(-1);
        QTest::newRow("null") << QByteArray("{\"photoTakenTime\": null}") << qint64(-1);
    }

    void unusualTexts()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(qint64, seconds);
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        QVERIFY(Fixtures::writeBytes(tmp.filePath(QStringLiteral("IMG_1.jpg")), "x"));
        QVERIFY(Fixtures::writeBytes(tmp.filePath(QStringLiteral("IMG_1.jpg.supplemental-metadata.json")),
                                     bytes));
        qint64 read = -1;
        QCOMPARE(takeoutTime(tmp.filePath(QStringLiteral("IMG_1.jpg")), read), seconds >= 0);
        if (seconds >= 0)
            QCOMPARE(read, seconds);
    }

    // The texts the exports write are answered in place, without Qt's parser.
    void exportedTextsReadInPlace()
    {
        qint64 value = 0;
        const QByteArray text = "{\n  \"title\": \"IMG_1.jpg\",\n  \"photoTakenTime\": {\n    \"timestamp\": "
                                "\"1630519200\",\n    \"formatted\": \"1 Sept 2021, 18:00:00 UTC\"\n  }\n}\n";
        QCOMPARE(scanTakeoutTimestamp(text.constData(), text.size(), value), TakeoutScan::Found);
        QCOMPARE(value, qint64(1630519200));
        const QByteArray number = "{\"photoTakenTime\": {\"timestamp\": 1630519200}}";
        QCOMPARE(scanTakeoutTimestamp(number.constData(), number.size(), value), TakeoutScan::Found);
        const QByteArray none =
            "{\"title\": \"IMG_1.jpg\", \"creationTime\": {\"timestamp\": \"1630519200\"}}";
        QCOMPARE(scanTakeoutTimestamp(none.constData(), none.size(), value), TakeoutScan::Absent);
    }
};

QTEST_GUILESS_MAIN(TestTakeoutJson)
#include "test_takeoutjson.moc"
