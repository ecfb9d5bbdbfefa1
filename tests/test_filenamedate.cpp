// Dates from file names: every known name and every name that only looks dated, and how a row
// without a capture time of its own takes the name's date. Run under zones east and west of UTC.
#include <QtTest>

#include <QDir>
#include <QJsonObject>
#include <QTemporaryDir>

#include "engine/xfilerecord.h"
#include "engine/xprediction.h"
#include "fixtures.h"
#include "rules/xpath.h"
#include "timesrc/capturetime.h"
#include "timesrc/filenamedate.h"
#include "timesrc/filetimes.h"

namespace {

QString t(const char *text)
{
    return QString::fromUtf8(text);
}

/// The wall-clock text of a local date-time.
QString wall(const QDateTime &local)
{
    return local.toString(t("yyyy-MM-dd hh:mm:ss"));
}

/// The name of the zone the test runs in, as the test's environment sets it.
QByteArray zone()
{
    const QByteArray tz = qgetenv("TZ");
    return tz.isEmpty() ? QByteArray("UTC") : tz;
}

} // namespace

class TestFileNameDate : public QObject
{
    Q_OBJECT

private slots:
    // Each known name gives its date and time as local wall-clock time, in every zone; the
    // milliseconds since 1970 are UTC and so give a zone's own wall clock.
    void knownNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("expected"); ///< wall clock, or per zone "zone=wall|..."

        const int full = FileNameDateTime;
        QTest::newRow("camera IMG") << t("IMG_20210305_081530.jpg") << full << t("2021-03-05 08:15:30");
        QTest::newRow("camera VID dash") << t("VID_20210305-081530.mp4") << full << t("2021-03-05 08:15:30");
        QTest::newRow("camera lower case") << t("img_20210305_081530.JPG") << full << t("2021-03-05 08:15:30");
        QTest::newRow("pixel with ms") << t("PXL_20210312_101112345.jpg") << full << t("2021-03-12 10:11:12");
        QTest::newRow("pixel portrait suffix") << t("PXL_20210312_101112345.PORTRAIT.jpg") << full
                                               << t("2021-03-12 10:11:12");
        QTest::newRow("motion photo") << t("MVIMG_20210313_010203.jpg") << full << t("2021-03-13 01:02:03");
        QTest::newRow("panorama") << t("PANO_20210314_235959.jpg") << full << t("2021-03-14 23:59:59");
        QTest::newRow("burst copy") << t("IMG_20210305_081530_1.jpg") << full << t("2021-03-05 08:15:30");
        QTest::newRow("android screenshot") << t("Screenshot_20210501-210007.png") << full
                                            << t("2021-05-01 21:00:07");
        QTest::newRow("samsung camera") << t("20210305_081530.jpg") << full << t("2021-03-05 08:15:30");
        QTest::newRow("miui screenshot") << t("Screenshot_2021-05-11-09-10-11-017_com.tencent.mm.jpg") << full
                                         << t("2021-05-11 09:10:11");
        QTest::newRow("miui no ms") << t("Screenshot_2021-05-11-09-10-11.png") << full << t("2021-05-11 09:10:11");
        QTest::newRow("wechat pc") << t("微信图片_20210601120001.jpg") << full << t("2021-06-01 12:00:01");
        QTest::newRow("qq pc") << t("QQ图片20210611120001.jpg") << full << t("2021-06-11 12:00:01");
        QTest::newRow("dropbox") << t("2021-08-13 22.40.12.jpg") << full << t("2021-08-13 22:40:12");
        QTest::newRow("dropbox copy") << t("2021-08-13 22.40.12-1.jpg") << full << t("2021-08-13 22:40:12");
        QTest::newRow("mac screen shot") << t("Screen Shot 2021-08-01 at 22.40.12.png") << full
                                         << t("2021-08-01 22:40:12");
        QTest::newRow("mac 12h pm") << t("Screenshot 2021-08-01 at 9.40.12 PM.png") << full
                                    << t("2021-08-01 21:40:12");
        QTest::newRow("mac 12 am") << t("Screen Shot 2021-08-01 at 12.05.00 AM.png") << full
                                   << t("2021-08-01 00:05:00");
        QTest::newRow("mac 12h narrow space") << t("Screenshot 2021-08-01 at 12.05.00\u202fPM.png") << full
                                              << t("2021-08-01 12:05:00");
        QTest::newRow("mac chinese") << t("截屏2021-08-05 22.40.12.png") << full << t("2021-08-05 22:40:12");
        QTest::newRow("windows chinese") << t("屏幕截图 2021-08-09 224012.png") << full << t("2021-08-09 22:40:12");
        QTest::newRow("windows english") << t("Screenshot 2021-08-09 224012.png") << full
                                         << t("2021-08-09 22:40:12");
        QTest::newRow("wechat pc screenshot") << t("微信截图_20200204082417.png") << full
                                              << t("2020-02-04 08:24:17");
        QTest::newRow("qq pc screenshot") << t("QQ截图20210805174955.png") << full << t("2021-08-05 17:49:55");
        QTest::newRow("telegram desktop") << t("photo_2016-02-09_12-16-46.jpg") << full << t("2016-02-09 12:16:46");
        QTest::newRow("telegram desktop copy") << t("photo_2016-02-09_12-16-46 (2).jpg") << full
                                               << t("2016-02-09 12:16:46");
        QTest::newRow("signal old") << t("signal-2018-08-21-100217.jpg") << full << t("2018-08-21 10:02:17");
        QTest::newRow("signal desktop") << t("signal-attachment-2020-06-02-101112.jpeg") << full
                                        << t("2020-06-02 10:11:12");
        QTest::newRow("signal phone") << t("signal-2022-12-17-15-16-04-718.jpg") << full << t("2022-12-17 15:16:04");
        QTest::newRow("signal phone batch") << t("signal-2022-12-17-15-16-04-718-2.jpg") << full
                                            << t("2022-12-17 15:16:04");
        QTest::newRow("signal phone no ms") << t("signal-2022-12-17-15-16-04.mp4") << full << t("2022-12-17 15:16:04");
        QTest::newRow("google burst cover") << t("00000IMG_00000_BURST20200904115433782_COVER.jpg") << full
                                            << t("2020-09-04 11:54:33");
        QTest::newRow("google portrait") << t("00100lrPORTRAIT_00100_BURST20200906112205538.jpg") << full
                                         << t("2020-09-06 11:22:05");
        QTest::newRow("wechat mmexport")
            << t("mmexport1630519200250.jpg") << full
            << t("Asia/Shanghai=2021-09-02 02:00:00|America/New_York=2021-09-01 14:00:00|UTC=2021-09-01 18:00:00");
        QTest::newRow("wechat camera")
            << t("wx_camera_1630519200250.jpg") << full
            << t("Asia/Shanghai=2021-09-02 02:00:00|America/New_York=2021-09-01 14:00:00|UTC=2021-09-01 18:00:00");
        // New York's clocks went back at 02:00 on 7 November 2021: 05:30 and 06:30 UTC are both
        // 01:30 there, and each keeps its own instant.
        QTest::newRow("mmexport repeated hour")
            << t("mmexport1636263000000.jpg") << full
            << t("Asia/Shanghai=2021-11-07 13:30:00|America/New_York=2021-11-07 01:30:00|UTC=2021-11-07 05:30:00");
        QTest::newRow("whatsapp image") << t("IMG-20210701-WA0003.jpg") << int(FileNameDateOnly)
                                        << t("2021-07-01 00:00:00");
        QTest::newRow("whatsapp video") << t("VID-20210702-WA0011.mp4") << int(FileNameDateOnly)
                                        << t("2021-07-02 00:00:00");
        const int next = QDate::currentDate().year() + 1;
        QTest::newRow("next year") << QStringLiteral("IMG_") + QString::number(next) + QStringLiteral("0101_000000.jpg") << full
                                   << QStringLiteral("%1-01-01 00:00:00").arg(next);
        QTest::newRow("first year") << t("IMG_19900101_000000.jpg") << full << t("1990-01-01 00:00:00");
    }

    void knownNames()
    {
        QFETCH(QString, name);
        QFETCH(int, kind);
        QFETCH(QString, expected);
        if (expected.contains(QLatin1Char('='))) {
            const QStringList zones = expected.split(QLatin1Char('|'));
            expected.clear();
            for (const QString &z : zones) {
                if (z.startsWith(QString::fromLatin1(zone()) + QLatin1Char('=')))
                    expected = z.mid(z.indexOf(QLatin1Char('=')) + 1);
            }
            if (expected.isEmpty())
                QSKIP("no expected time for this zone");
        }
        QDateTime local;
        QCOMPARE(dateFromFileName(name, local), kind);
        QCOMPARE(local.timeSpec(), Qt::LocalTime);
        QCOMPARE(wall(local), expected);
        // Milliseconds since 1970 keep their instant, also in an hour the clocks repeat.
        const QRegularExpression epoch(t("^(?:mmexport|wx_camera_)([0-9]{13})"));
        const QRegularExpressionMatch m = epoch.match(name);
        if (m.hasMatch())
            QCOMPARE(local.toSecsSinceEpoch(), m.captured(1).toLongLong() / 1000);
    }

    // A name that only looks dated gives nothing, and leaves the time it was given alone.
    void refusedNames_data()
    {
        QTest::addColumn<QString>("name");
        const int after = QDate::currentDate().year() + 2;
        QTest::newRow("camera counter") << t("IMG_1234.jpg");
        QTest::newRow("mmexport counter") << t("mmexport99.jpg");
        QTest::newRow("month 13") << t("IMG_20211345_000000.jpg");
        QTest::newRow("30 February") << t("IMG_20210230_120000.jpg");
        QTest::newRow("hour 24") << t("IMG_20210305_240000.jpg");
        QTest::newRow("minute 60") << t("IMG_20210305_086000.jpg");
        QTest::newRow("second 60") << t("Screenshot_2021-05-11-09-10-60.png");
        QTest::newRow("before 1990") << t("IMG_19891231_235959.jpg");
        QTest::newRow("after next year") << QStringLiteral("IMG_") + QString::number(after) + QStringLiteral("0101_000000.jpg");
        QTest::newRow("mmexport before 1990") << t("mmexport0600000000000.jpg");
        QTest::newRow("mmexport far future") << t("mmexport9999999999999.jpg");
        QTest::newRow("date run too long") << t("IMG_202103051_081530.jpg");
        QTest::newRow("time run too long") << t("IMG_20210305_0815301.jpg");
        QTest::newRow("wechat 15 digits") << t("微信图片_202106011200011.jpg");
        QTest::newRow("wechat 13 digits") << t("微信图片_2021060112000.jpg");
        QTest::newRow("mmexport 14 digits") << t("mmexport16305192002501.jpg");
        QTest::newRow("mmexport 12 digits") << t("mmexport163051920025.jpg");
        QTest::newRow("digits before the date") << t("12021-08-13 22.40.12.jpg");
        QTest::newRow("prefix inside a word") << t("XIMG_20210305_081530.jpg");
        QTest::newRow("samsung run too long") << t("920210305_081530.jpg");
        QTest::newRow("whatsapp month 13") << t("IMG-20211301-WA0003.jpg");
        QTest::newRow("whatsapp counter too long") << t("IMG-20210701-WA00031.jpg");
        QTest::newRow("mac 13 pm") << t("Screenshot 2021-08-01 at 13.40.12 PM.png");
        QTest::newRow("mac 0 am") << t("Screenshot 2021-08-01 at 0.40.12 AM.png");
        QTest::newRow("wechat screenshot 13 digits") << t("微信截图_2020020408241.png");
        QTest::newRow("qq screenshot 15 digits") << t("QQ截图202108051749551.png");
        QTest::newRow("telegram no seconds") << t("photo_2016-02-09_12-16.jpg");
        QTest::newRow("telegram month 13") << t("photo_2016-13-09_12-16-46.jpg");
        // The desktop app has written hundredths where the seconds belong: no such second.
        QTest::newRow("signal second 90") << t("signal-2026-05-23-164190.jpeg");
        QTest::newRow("signal short time") << t("signal-2018-08-21-1002.jpg");
        QTest::newRow("signal other word") << t("signals-2018-08-21-100217.jpg");
        QTest::newRow("burst no ms") << t("00000IMG_00000_BURST20200904115433.jpg");
        QTest::newRow("burst short counter") << t("0000IMG_00000_BURST20200904115433782.jpg");
        QTest::newRow("windows english no time") << t("Screenshot 2021-08-09.png");
        QTest::newRow("no date at all") << t("holiday.jpg");
        QTest::newRow("unknown app") << t("DSC_20210305_081530.jpg");
        QTest::newRow("full-width digits") << t("IMG_２０２１０３０５_０８１５３０.jpg");
    }

    void refusedNames()
    {
        QFETCH(QString, name);
        const QDateTime given(QDate(2000, 1, 2), QTime(3, 4, 5), Qt::LocalTime);
        QDateTime local = given;
        QCOMPARE(dateFromFileName(name, local), int(FileNameDateNone));
        QCOMPARE(local, given);
    }

    // Every example of the table is a name the parser knows: the README shows these.
    void tableExamplesAreKnown()
    {
        for (const XFileNamePattern &row : fileNamePatterns()) {
            const QStringList examples = QString::fromUtf8(row.example).split(t(", "));
            for (const QString &example : examples) {
                QDateTime local;
                QVERIFY2(dateFromFileName(example, local) != FileNameDateNone, qPrintable(example));
            }
        }
    }

    // A row takes the name's date only without a usable capture time of its own, only with the
    // setting, and then as a capture time: folder, new times, the skip test and the reason.
    void recordTakesName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("exif");      ///< the image's own capture time ("" none)
        QTest::addColumn<bool>("movie");        ///< a movie; exif is then its creation time
        QTest::addColumn<bool>("setting");
        QTest::addColumn<QString>("folder");    ///< expected day folder, "" when skipped
        QTest::addColumn<QString>("why");
        QTest::addColumn<QString>("shown");     ///< capture column

        const QString mm = zone() == "Asia/Shanghai"      ? t("2021/09/02")
                           : zone() == "America/New_York" ? t("2021/09/01")
                                                          : t("2021/09/01");
        const QString mmShown = zone() == "Asia/Shanghai"      ? t("2021:09:02 02:00:00")
                                : zone() == "America/New_York" ? t("2021:09:01 14:00:00")
                                                               : t("2021:09:01 18:00:00");
        QTest::newRow("screenshot") << t("Screenshot_20210501-210007.png") << QString() << false << true
                                    << t("2021/05/01") << t("文件名") << t("2021:05:01 21:00:07");
        QTest::newRow("mmexport") << t("mmexport1630519200250.jpg") << QString() << false << true << mm << t("文件名")
                                  << mmShown;
        QTest::newRow("whatsapp") << t("IMG-20210701-WA0003.jpg") << QString() << false << true << t("2021/07/01")
                                  << t("文件名（仅日期）") << t("2021:07:01");
        QTest::newRow("setting off") << t("Screenshot_20210501-210007.png") << QString() << false << false
                                     << QString() << t("没有拍摄时间，跳过") << QString();
        QTest::newRow("exif wins") << t("IMG_20210305_081530.jpg") << t("2020:01:02 03:04:05") << false << true
                                   << t("2020/01/02") << t("拍摄时间（原始） Exif.Photo.DateTimeOriginal") << t("2020:01:02 03:04:05");
        QTest::newRow("invalid exif") << t("IMG_20210305_081530.jpg") << t("0000:00:00 00:00:00") << false << true
                                      << t("2021/03/05") << t("文件名") << t("2021:03:05 08:15:30");
        QTest::newRow("counter name") << t("IMG_1234.jpg") << QString() << false << true << QString()
                                      << t("没有拍摄时间，跳过") << QString();
        // A movie with a creation time of its own keeps it; one without takes its name's.
        QTest::newRow("video own time") << t("VID_20210305_081530.mp4") << t("2020-06-07 23:30:00") << true
                                        << true << t("2020/06/07") << t("影片创建时间") << t("2020:06:07 23:30:00");
        QTest::newRow("video no time") << t("VID_20210305_081530.mp4") << QString() << true << true
                                       << t("2021/03/05") << t("文件名") << t("2021:03:05 08:15:30");
    }

    void recordTakesName()
    {
        QFETCH(QString, name);
        QFETCH(QString, exif);
        QFETCH(bool, movie);
        QFETCH(bool, setting);
        QFETCH(QString, folder);
        QFETCH(QString, why);
        QFETCH(QString, shown);

        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString path = tmp.filePath(name);
        if (movie) {
            Fixtures::MovieTags tags;
            if (!exif.isEmpty()) {
                const QDateTime local = QDateTime::fromString(exif, t("yyyy-MM-dd hh:mm:ss"));
                tags.creation = Fixtures::movieSeconds(local.toUTC());
                exif = local.toString(t("yyyy:MM:dd hh:mm:ss"));
            }
            QVERIFY(Fixtures::writeMovie(path, tags));
        } else if (name.endsWith(t(".png"))) {
            QVERIFY(Fixtures::writePng(path, {exif, {}, {}}));
        } else {
            QVERIFY(Fixtures::writeJpeg(path, {exif, {}, {}}));
        }

        XPath settings;
        settings.DstPath = tmp.filePath(t("dst"));
        settings.PathRuleTimeStr = pathRuleFormat(7); // yyyy/MM/dd
        settings.FileModTimeSrc = TimeSourcePhoto;
        settings.NoOrgTimeOpr = NoCaptureSkip;
        settings.MoreFileTypes = true;
        settings.DateFromFileName = setting;

        XFileRecord record;
        record.fiSrc = QFileInfo(path);
        QCOMPARE(record.prepare(settings), 0);
        QCOMPARE(record.strWhy, why);
        QCOMPARE(record.strPhotoText, shown);
        XPrediction prediction(settings);
        prediction.predict(record, 0);
        if (folder.isEmpty()) {
            QCOMPARE(record.iPhotoFlag, 0);
            QCOMPARE(record.iPredict, int(OutcomeSkip));
        } else {
            QCOMPARE(record.iPhotoFlag, 1);
            QCOMPARE(record.strDstSub, folder);
            QCOMPARE(record.iPredict, int(OutcomePlain));
            // The new file's times are the name's moment, as a capture time's would be.
            QCOMPARE(record.stNewModify.wYear, record.stPhoto.wYear);
            QCOMPARE(record.ftNewModify.dwLowDateTime, record.ftPhoto.dwLowDateTime);
        }

        XFileRecord done;
        done.fiSrc = QFileInfo(path);
        const int code = done.execute(settings);
        QCOMPARE(code, folder.isEmpty() ? 1 : 0);
        if (!folder.isEmpty()) {
            const QFileInfo landed(settings.DstPath + QLatin1Char('/') + folder + QLatin1Char('/') + name);
            QVERIFY2(landed.exists(), qPrintable(landed.filePath()));
            const QDateTime photo = fromSystemTime(done.stPhoto);
            QCOMPARE(landed.lastModified().toSecsSinceEpoch(), photo.toSecsSinceEpoch());
        }
    }

    // The setting is written only while it is on, after the other members, and read back.
    void settingInFile()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString file = tmp.filePath(t("Kadrelo.cfg"));
        XPath off;
        QCOMPARE(off.saveFile(file), 0);
        QFile read(file);
        QVERIFY(read.open(QIODevice::ReadOnly));
        const QByteArray offText = read.readAll();
        read.close();
        QVERIFY(!offText.contains("DateFromFileName"));

        XPath on;
        on.DateFromFileName = true;
        QCOMPARE(on.saveFile(file), 0);
        QVERIFY(read.open(QIODevice::ReadOnly));
        const QByteArray onText = read.readAll();
        read.close();
        QCOMPARE(onText, offText.left(offText.size() - 2) + ",\n    \"DateFromFileName\": true\n}");
        XPath loaded;
        QCOMPARE(loaded.loadFile(file), 0);
        QVERIFY(loaded.DateFromFileName);
        QVERIFY(XPath::memberProblems(QJsonObject{{t("DateFromFileName"), t("yes")}})
                    .contains(t("DateFromFileName is not true or false")));
    }
};

QTEST_GUILESS_MAIN(TestFileNameDate)
#include "test_filenamedate.moc"
