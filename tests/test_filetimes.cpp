// File times: local date-times to and from system times across time zones and daylight saving
// changes, their text form, and the creation time of a file.

#include <QtTest>

#include "platform/filetimecalendar.h"
#include "support/fixtures.h"
#include "timesrc/filetimes.h"

#include <QTemporaryDir>

namespace {

QDateTime utc(const QString &text)
{
    QDateTime t = QDateTime::fromString(text, QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    t.setTimeSpec(Qt::UTC);
    return t;
}

// The column of a per-zone table that belongs to the zone this run was started with.
int zoneColumn()
{
    const QByteArray zone = qgetenv("TZ");
    if (zone == "Asia/Shanghai")
        return 0;
    if (zone == "America/New_York")
        return 1;
    if (zone == "UTC")
        return 2;
    return -1;
}

} // namespace

class TestFileTimes : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void shownInLocalTime_data();
    void shownInLocalTime();
    void localToSystemTime_data();
    void localToSystemTime();
    void daylightSavingChanges_data();
    void daylightSavingChanges();
    void roundTripDropsMilliseconds_data();
    void roundTripDropsMilliseconds();
    void unreadFieldsIgnored();
    void sundayIsSeven();
    void invalidGivesZero();
    void textMatchesDateFormatter();
    void creationTimeIsNotModificationTime();
};

void TestFileTimes::initTestCase()
{
    if (zoneColumn() < 0)
        QSKIP("expectations exist for TZ=Asia/Shanghai, America/New_York and UTC only");
}

void TestFileTimes::shownInLocalTime_data()
{
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QStringList>("shown"); // Shanghai, New York, UTC

    QTest::newRow("8 hours ahead") << utc("2021-02-02 16:05:06")
                                   << QStringList{"2021-02-03 00:05:06", "2021-02-02 11:05:06", "2021-02-02 16:05:06"};
    QTest::newRow("new year") << utc("2020-12-31 23:30:00")
                              << QStringList{"2021-01-01 07:30:00", "2020-12-31 18:30:00", "2020-12-31 23:30:00"};
    // New York springs forward at 2:00 on 14 March 2021: 1:59:59 EST is followed by 3:00:00 EDT.
    QTest::newRow("before spring change") << utc("2021-03-14 06:59:59")
                                          << QStringList{"2021-03-14 14:59:59", "2021-03-14 01:59:59",
                                                         "2021-03-14 06:59:59"};
    QTest::newRow("after spring change") << utc("2021-03-14 07:00:00")
                                         << QStringList{"2021-03-14 15:00:00", "2021-03-14 03:00:00",
                                                        "2021-03-14 07:00:00"};
    // It falls back at 2:00 on 7 November 2021: 1:30 is shown twice, an hour apart in UTC.
    QTest::newRow("first 1:30 in autumn") << utc("2021-11-07 05:30:00")
                                          << QStringList{"2021-11-07 13:30:00", "2021-11-07 01:30:00",
                                                         "2021-11-07 05:30:00"};
    QTest::newRow("second 1:30 in autumn") << utc("2021-11-07 06:30:00")
                                           << QStringList{"2021-11-07 14:30:00", "2021-11-07 01:30:00",
                                                          "2021-11-07 06:30:00"};
}

void TestFileTimes::shownInLocalTime()
{
    QFETCH(QDateTime, time);
    QFETCH(QStringList, shown);
    const QString expected = shown.at(zoneColumn());
    SYSTEMTIME st = toSystemTime(time);
    QCOMPARE(systemTimeText(st), expected);
    QCOMPARE(fromSystemTime(st).timeSpec(), Qt::LocalTime);
    QCOMPARE(fromSystemTime(st), time);
    // The current time keeps its milliseconds; they do not show.
    st.wMilliseconds = 250;
    QCOMPARE(systemTimeText(st), expected);
}

void TestFileTimes::localToSystemTime_data()
{
    QTest::addColumn<QString>("local");
    QTest::addColumn<QStringList>("utc"); // Shanghai, New York, UTC

    QTest::newRow("winter") << "2021-01-15 12:00:00"
                            << QStringList{"2021-01-15 04:00:00", "2021-01-15 17:00:00", "2021-01-15 12:00:00"};
    QTest::newRow("summer") << "2021-07-01 12:00:00"
                            << QStringList{"2021-07-01 04:00:00", "2021-07-01 16:00:00", "2021-07-01 12:00:00"};
    QTest::newRow("previous day in UTC") << "2021-02-03 00:05:06"
                                         << QStringList{"2021-02-02 16:05:06", "2021-02-03 05:05:06",
                                                        "2021-02-03 00:05:06"};
    QTest::newRow("next year in UTC") << "2021-12-31 23:30:00"
                                      << QStringList{"2021-12-31 15:30:00", "2022-01-01 04:30:00",
                                                     "2021-12-31 23:30:00"};
}

void TestFileTimes::localToSystemTime()
{
    QFETCH(QString, local);
    QFETCH(QStringList, utc);
    const QDateTime time = QDateTime::fromString(local, QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    QVERIFY(time.isValid());
    const SYSTEMTIME st = toSystemTime(time);
    const QDateTime expected = ::utc(utc.at(zoneColumn()));
    QCOMPARE(QDateTime(QDate(st.wYear, st.wMonth, st.wDay), QTime(st.wHour, st.wMinute, st.wSecond), Qt::UTC),
             expected);
    QCOMPARE(int(st.wDayOfWeek), expected.date().dayOfWeek());
    QCOMPARE(int(st.wMilliseconds), 0);
}

void TestFileTimes::daylightSavingChanges_data()
{
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QTime>("time");
    QTest::addColumn<QStringList>("utc");   // Shanghai, New York, UTC
    QTest::addColumn<QStringList>("shown"); // the local time of that instant, New York only

    // New York springs forward at 2:00 on 14 March 2021 (EST, UTC-5, to EDT, UTC-4): the hour
    // from 2:00 does not exist and a time in it moves on by the gap. It falls back at 2:00 on
    // 7 November 2021: the hour from 1:00 comes twice, and its first occurrence (EDT) counts.
    const QDate spring(2021, 3, 14), autumn(2021, 11, 7);
    QTest::newRow("before the gap") << spring << QTime(1, 59, 59)
                                    << QStringList{"2021-03-13 17:59:59", "2021-03-14 06:59:59", "2021-03-14 01:59:59"}
                                    << QStringList{"2021-03-14 01:59:59"};
    QTest::newRow("start of the gap") << spring << QTime(2, 0)
                                      << QStringList{"2021-03-13 18:00:00", "2021-03-14 07:00:00", "2021-03-14 02:00:00"}
                                      << QStringList{"2021-03-14 03:00:00"};
    QTest::newRow("in the gap") << spring << QTime(2, 30)
                                << QStringList{"2021-03-13 18:30:00", "2021-03-14 07:30:00", "2021-03-14 02:30:00"}
                                << QStringList{"2021-03-14 03:30:00"};
    QTest::newRow("after the gap") << spring << QTime(3, 30)
                                   << QStringList{"2021-03-13 19:30:00", "2021-03-14 07:30:00", "2021-03-14 03:30:00"}
                                   << QStringList{"2021-03-14 03:30:00"};
    QTest::newRow("before the repeated hour") << autumn << QTime(0, 59, 59)
                                              << QStringList{"2021-11-06 16:59:59", "2021-11-07 04:59:59",
                                                             "2021-11-07 00:59:59"}
                                              << QStringList{"2021-11-07 00:59:59"};
    QTest::newRow("in the repeated hour") << autumn << QTime(1, 30)
                                          << QStringList{"2021-11-06 17:30:00", "2021-11-07 05:30:00",
                                                         "2021-11-07 01:30:00"}
                                          << QStringList{"2021-11-07 01:30:00"};
    QTest::newRow("after the repeated hour") << autumn << QTime(2, 0)
                                             << QStringList{"2021-11-06 18:00:00", "2021-11-07 07:00:00",
                                                            "2021-11-07 02:00:00"}
                                             << QStringList{"2021-11-07 02:00:00"};
}

void TestFileTimes::daylightSavingChanges()
{
    QFETCH(QDate, date);
    QFETCH(QTime, time);
    QFETCH(QStringList, utc);
    QFETCH(QStringList, shown);

    const QDateTime expected = ::utc(utc.at(zoneColumn()));
    const QDateTime local = localDateTime(date, time);
    QVERIFY(local.isValid());
    QCOMPARE(local.timeSpec(), Qt::LocalTime);
    QCOMPARE(local.toUTC(), expected);
    const SYSTEMTIME st = toSystemTime(local);
    QCOMPARE(fromSystemTime(st), expected);
    // A wall-clock time that Qt's own constructor leaves invalid converts all the same.
    if (date == QDate(2021, 3, 14) && time.hour() == 2)
        QCOMPARE(fromSystemTime(toSystemTime(QDateTime(date, time, Qt::LocalTime))), expected);
    // Back from UTC: the local time of the instant.
    if (zoneColumn() == 1)
        QCOMPARE(systemTimeText(st), shown.at(0));
    else
        QCOMPARE(systemTimeText(st), QString(date.toString(Qt::ISODate) + QLatin1Char(' ') + time.toString(Qt::ISODate)));
}

void TestFileTimes::roundTripDropsMilliseconds_data()
{
    QTest::addColumn<QDateTime>("local");

    QTest::newRow("999 ms") << QDateTime(QDate(2021, 6, 1), QTime(10, 20, 30, 999));
    QTest::newRow("1 ms") << QDateTime(QDate(2021, 1, 1), QTime(0, 0, 0, 1));
    QTest::newRow("leap day") << QDateTime(QDate(2020, 2, 29), QTime(23, 59, 59, 500));
    QTest::newRow("1990") << QDateTime(QDate(1990, 1, 1), QTime(0, 0, 0));
    QTest::newRow("2999") << QDateTime(QDate(2999, 12, 31), QTime(23, 59, 59));
}

void TestFileTimes::roundTripDropsMilliseconds()
{
    QFETCH(QDateTime, local);
    const SYSTEMTIME st = toSystemTime(local);
    QCOMPARE(int(st.wMilliseconds), 0);
    const QDateTime back = fromSystemTime(st);
    QCOMPARE(back, local.addMSecs(-local.time().msec()));
    QCOMPARE(back.time().msec(), 0);

    // Its file time is a whole second.
    FILETIME ft;
    QVERIFY(SystemTimeToFileTime(&st, &ft));
    QCOMPARE(fileTimeTicks(ft) % 10000000u, uint64_t(0));
}

void TestFileTimes::unreadFieldsIgnored()
{
    SYSTEMTIME st = toSystemTime(utc("2021-02-02 16:05:06"));
    const QDateTime expected = fromSystemTime(st);
    st.wDayOfWeek = 0;
    st.wMilliseconds = 999;
    QCOMPARE(fromSystemTime(st), expected);
}

void TestFileTimes::sundayIsSeven()
{
    // Noon on a Sunday is a Sunday in UTC as well, in every zone within 12 hours of it.
    const SYSTEMTIME local = toSystemTime(QDateTime(QDate(2021, 2, 7), QTime(12, 0)));
    QCOMPARE(int(local.wDayOfWeek), 7);
    const SYSTEMTIME monday = toSystemTime(utc("2021-02-08 00:00:00"));
    QCOMPARE(int(monday.wDayOfWeek), 1);
}

void TestFileTimes::invalidGivesZero()
{
    const SYSTEMTIME st = toSystemTime(QDateTime());
    const SYSTEMTIME zero = {};
    QVERIFY(memcmp(&st, &zero, sizeof st) == 0);
    QVERIFY(!fromSystemTime(st).isValid());
    QCOMPARE(systemTimeText(st), QString());
}

void TestFileTimes::creationTimeIsNotModificationTime()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("a.jpg"));
    const QDateTime before = QDateTime::currentDateTime().addSecs(-2);
    QVERIFY(Fixtures::writeBytes(path, "x"));
    // An old modification time must not show through as the creation time.
    const QDateTime old(QDate(2001, 5, 6), QTime(7, 8, 9));
    QVERIFY(Fixtures::setTimes(path, old));

    const QFileInfo info(path);
    QCOMPARE(info.lastModified(), old);
    const QDateTime created = fileCreationTime(info);
    QVERIFY(created.isValid());
    QCOMPARE(created.timeSpec(), Qt::LocalTime);
    QVERIFY2(created >= before, qPrintable(created.toString(Qt::ISODateWithMs)));

    QVERIFY(!fileCreationTime(QFileInfo(dir.filePath(QStringLiteral("missing.jpg")))).isValid());
}

void TestFileTimes::textMatchesDateFormatter()
{
    // The text is written without the general formatter; it must give the same characters.
    const QDateTime starts[] = {QDateTime(QDate(2021, 2, 3), QTime(4, 5, 6), Qt::UTC),
                                QDateTime(QDate(1601, 1, 1), QTime(0, 0, 0), Qt::UTC),
                                QDateTime(QDate(9999, 12, 31), QTime(12, 0, 0), Qt::UTC),
                                QDateTime(QDate(999, 6, 1), QTime(1, 2, 3), Qt::UTC)};
    for (const QDateTime &start : starts) {
        for (int hours = 0; hours < 48; hours += 7) {
            const SYSTEMTIME st = toSystemTime(start.addSecs(hours * 3600 + 59));
            QCOMPARE(systemTimeText(st), fromSystemTime(st).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
        }
    }
}

QTEST_GUILESS_MAIN(TestFileTimes)
#include "test_filetimes.moc"
