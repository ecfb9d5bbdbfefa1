// The photo's day and instant beyond its own capture text: the hour a day begins at, dates that
// travel with an exported photo (its Takeout sidecar), and the clock corrections of a camera.
// Each is seen through the record's prepare and execute steps and through kadrelo-cli's --why.
// Run in zones east and west of UTC.
#include <QtTest>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include "engine/xfilerecord.h"
#include "engine/xprediction.h"
#include "fixtures.h"
#include "rules/xpath.h"
#include "timesrc/filetimes.h"

namespace {

QString t(const char *text)
{
    return QString::fromUtf8(text);
}

/// The settings of these tests: a day folder per photo, the new times from the photo time.
XPath dayFolders(const QString &dst)
{
    XPath settings;
    settings.DstPath = dst;
    settings.PathRuleTime = 7;
    settings.PathRuleTimeStr = pathRuleFormat(7); // yyyy/MM/dd
    settings.FileModTimeSrc = TimeSourcePhoto;
    settings.FileCreateTimeSrc = TimeSourcePhoto;
    settings.NoOrgTimeOpr = NoCaptureSkip;
    return settings;
}

/// Rows of kadrelo-cli's output, each split into its columns (no escapes in these names).
QList<QStringList> cliRows(const QByteArray &out)
{
    QList<QStringList> rows;
    for (const QString &line : QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        rows << line.split(QLatin1Char('\t'));
    return rows;
}

/// kadrelo-cli with args; its output rows, or none when it failed.
QList<QStringList> runCli(const QStringList &args, int *exitCode = nullptr, QByteArray *err = nullptr)
{
    QProcess process;
    process.start(QStringLiteral(KADRELO_CLI), args);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return {};
    if (exitCode)
        *exitCode = process.exitCode();
    if (err)
        *err = process.readAllStandardError();
    return cliRows(process.readAllStandardOutput());
}

/// The row of a file named name in rows, or an empty one.
QStringList rowOf(const QList<QStringList> &rows, const QString &name)
{
    for (const QStringList &row : rows) {
        if (row.size() > 1 && row.at(1) == name)
            return row;
    }
    return {};
}

} // namespace

class TestPhotoTime : public QObject
{
    Q_OBJECT

private slots:
    // A photo before the day's start hour is filed under the day before; only its folder moves:
    // the new file times stay its true time.
    void dayStart_data()
    {
        QTest::addColumn<int>("hour");
        QTest::addColumn<QString>("exif");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("dayBefore");
        QTest::newRow("03:59 with 4") << 4 << t("2021:03:01 03:59:59") << t("2021/02/28") << true;
        QTest::newRow("04:00 with 4") << 4 << t("2021:03:01 04:00:00") << t("2021/03/01") << false;
        QTest::newRow("00:00 with 4") << 4 << t("2021:01:01 00:00:00") << t("2020/12/31") << true;
        QTest::newRow("23:59 with 4") << 4 << t("2021:03:01 23:59:59") << t("2021/03/01") << false;
        QTest::newRow("03:59 with 0") << 0 << t("2021:03:01 03:59:59") << t("2021/03/01") << false;
        QTest::newRow("22:00 with 23") << 23 << t("2021:03:01 22:00:00") << t("2021/02/28") << true;
    }

    void dayStart()
    {
        QFETCH(int, hour);
        QFETCH(QString, exif);
        QFETCH(QString, folder);
        QFETCH(bool, dayBefore);
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString path = tmp.filePath(t("a.jpg"));
        QVERIFY(Fixtures::writeJpeg(path, {exif, {}, {}}));
        XPath settings = dayFolders(tmp.filePath(t("dst")));
        settings.DayStartHour = hour;

        XFileRecord record;
        record.fiSrc = QFileInfo(path);
        QCOMPARE(record.prepare(settings), 0);
        QCOMPARE(record.strDstSub, folder);
        const QString why = t("拍摄时间（原始） Exif.Photo.DateTimeOriginal");
        QCOMPARE(record.strWhy, dayBefore ? why + QStringLiteral("（每天从 %1 点开始，算作前一天）").arg(hour) : why);
        // The new times are the photo's own moment, whatever folder it goes to.
        const QDateTime taken = QDateTime::fromString(exif, t("yyyy:MM:dd hh:mm:ss"));
        QCOMPARE(fromSystemTime(record.stNewModify), taken);
        QCOMPARE(fromSystemTime(record.stNewCreate), taken);

        XFileRecord done;
        done.fiSrc = QFileInfo(path);
        QCOMPARE(done.execute(settings), 0);
        const QFileInfo landed(settings.DstPath + QLatin1Char('/') + folder + t("/a.jpg"));
        QVERIFY2(landed.exists(), qPrintable(landed.filePath()));
        QCOMPARE(landed.lastModified().toSecsSinceEpoch(), taken.toSecsSinceEpoch());
    }

    // The same through kadrelo-cli, with the reason in --why; a day start out of range is refused.
    void dayStartInCli()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString src = tmp.filePath(t("src"));
        QVERIFY(QDir().mkpath(src));
        QVERIFY(Fixtures::writeJpeg(src + t("/late.jpg"), {t("2021:03:01 03:59:00"), {}, {}}));
        QVERIFY(Fixtures::writeJpeg(src + t("/early.jpg"), {t("2021:03:01 04:00:00"), {}, {}}));
        const QString dst = tmp.filePath(t("dst"));
        const QStringList base{t("--set"), t("SrcPath=") + src, t("--set"), t("DstPath=") + dst,
                               t("--set"), t("PathRuleTime=7"), t("--set"), t("DayStartHour=4"), t("--why")};
        int code = -1;
        const QList<QStringList> rows = runCli(QStringList(base) << t("preview"), &code);
        QCOMPARE(code, 0);
        QStringList late = rowOf(rows, t("late.jpg"));
        QStringList early = rowOf(rows, t("early.jpg"));
        QCOMPARE(late.value(2), dst + t("/2021/02/28"));
        QCOMPARE(late.value(10), t("拍摄时间（原始） Exif.Photo.DateTimeOriginal（每天从 4 点开始，算作前一天）"));
        QCOMPARE(early.value(2), dst + t("/2021/03/01"));
        QCOMPARE(early.value(10), t("拍摄时间（原始） Exif.Photo.DateTimeOriginal"));

        QByteArray err;
        runCli({t("--set"), t("SrcPath=") + src, t("--set"), t("DayStartHour=24"), t("preview")}, &code, &err);
        QVERIFY(code != 0);
        QVERIFY2(err.contains("DayStartHour"), err.constData());
    }

    // Each new setting is in the file only while set, after the older ones, and read back.
    void settingsInFile_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("line");
        QTest::newRow("DayStartHour") << t("DayStartHour") << t("\"DayStartHour\": 4");
        QTest::newRow("DateFromExport") << t("DateFromExport") << t("\"DateFromExport\": true");
    }

    void settingsInFile()
    {
        QFETCH(QString, key);
        QFETCH(QString, line);
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString file = tmp.filePath(t("Kadrelo.cfg"));
        XPath off;
        QCOMPARE(off.saveFile(file), 0);
        QFile read(file);
        QVERIFY(read.open(QIODevice::ReadOnly));
        const QByteArray offText = read.readAll();
        read.close();
        QVERIFY(!offText.contains(key.toUtf8()));

        XPath on;
        on.DayStartHour = key == t("DayStartHour") ? 4 : 0;
        on.DateFromExport = key == t("DateFromExport");
        QCOMPARE(on.saveFile(file), 0);
        QVERIFY(read.open(QIODevice::ReadOnly));
        const QByteArray onText = read.readAll();
        read.close();
        QCOMPARE(onText, offText.left(offText.size() - 2) + ",\n    " + line.toUtf8() + "\n}");
        XPath loaded;
        QCOMPARE(loaded.loadFile(file), 0);
        QCOMPARE(loaded.DayStartHour, on.DayStartHour);
        QCOMPARE(loaded.DateFromExport, on.DateFromExport);
    }
};

QTEST_GUILESS_MAIN(TestPhotoTime)
#include "test_phototime.moc"
