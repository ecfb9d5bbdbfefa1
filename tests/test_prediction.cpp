// The preview's expected outcome of every row against what the following tidy does, on real
// trees with name clashes on disk and within the pass.

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include "engine/xfilerecord.h"
#include "engine/xprediction.h"
#include "engine/xtidypass.h"
#include "fixtures.h"
#include "rules/pathtext.h"
#include "rules/xpath.h"

namespace {

struct Row {
    QString folder;  ///< column 2
    QString name;    ///< column 3
    int outcome;     ///< an XOutcome
    bool operator==(const Row &o) const { return folder == o.folder && name == o.name && outcome == o.outcome; }
};

QString describe(const QList<Row> &rows)
{
    QStringList out;
    for (const Row &r : rows)
        out << QStringLiteral("%1 | %2 | %3").arg(r.folder, r.name).arg(r.outcome);
    return out.join(QLatin1Char('\n'));
}

bool exists(const QString &path)
{
    struct stat sb;
    return ::lstat(QFile::encodeName(path).constData(), &sb) == 0;
}

} // namespace

Q_DECLARE_METATYPE(Fixtures::ExifDates)

class TestPrediction : public QObject
{
    Q_OBJECT

    /// Lays out the tree and returns its rows in list order.
    static QStringList makeTree(const QString &base)
    {
        const QString src = base + QStringLiteral("/src");
        const QString dst = base + QStringLiteral("/dst");
        const QString month = dst + QStringLiteral("/2020/01");
        QDir().mkpath(src + QStringLiteral("/x"));
        QDir().mkpath(src + QStringLiteral("/y"));
        QDir().mkpath(src + QStringLiteral("/z"));
        QDir().mkpath(month);
        const QDateTime old(QDate(2019, 6, 1), QTime(12, 0));
        bool ok = true;
        // On disk already: the name the first photos want, and one of its numbered names.
        ok &= Fixtures::writeJpeg(month + QStringLiteral("/IMG.jpg"), {QStringLiteral("2020:01:05 10:00:00"), {}, {}});
        ok &= Fixtures::writeJpeg(month + QStringLiteral("/IMG-2.jpg"), {QStringLiteral("2020:01:06 10:00:00"), {}, {}});
        // Three of one name for one folder: clashes within the pass.
        ok &= Fixtures::writeJpeg(src + QStringLiteral("/x/IMG.jpg"), {QStringLiteral("2020:01:02 10:00:00"), {}, {}});
        ok &= Fixtures::writeJpeg(src + QStringLiteral("/y/IMG.jpg"), {QStringLiteral("2020:01:03 10:00:00"), {}, {}});
        ok &= Fixtures::writeJpeg(src + QStringLiteral("/z/IMG.jpg"), {QStringLiteral("2020:01:04 10:00:00"), {}, {}});
        // Two without a capture time and of one name.
        ok &= Fixtures::writeJpeg(src + QStringLiteral("/nodate.jpg"));
        ok &= Fixtures::writeJpeg(src + QStringLiteral("/x/nodate.jpg"));
        ok &= Fixtures::setTimes(src + QStringLiteral("/nodate.jpg"), old);
        ok &= Fixtures::setTimes(src + QStringLiteral("/x/nodate.jpg"), old);
        // Not an image at all.
        ok &= Fixtures::writeBytes(src + QStringLiteral("/bad.jpg"), QByteArrayLiteral("not a picture"));
        // Not a regular file: its read fails.
        ok &= QDir().mkpath(src + QStringLiteral("/dir.jpg"));
        if (!ok)
            return {};
        return {src + QStringLiteral("/x/IMG.jpg"),     month + QStringLiteral("/IMG.jpg"),
                src + QStringLiteral("/y/IMG.jpg"),     src + QStringLiteral("/z/IMG.jpg"),
                src + QStringLiteral("/nodate.jpg"),    src + QStringLiteral("/x/nodate.jpg"),
                src + QStringLiteral("/bad.jpg"),       src + QStringLiteral("/dir.jpg")};
    }

private slots:
    void previewMatchesTidy_data()
    {
        QTest::addColumn<int>("clash");
        QTest::addColumn<int>("noCapture");
        QTest::addColumn<bool>("keep");
        QTest::addColumn<QString>("spelling"); ///< how the destination root is written
        const char *clashNames[] = {"skip", "rename", "overwrite", "skipsame"};
        const char *noCaptureNames[] = {"skip", "earlier", "modify", "create", "now"};
        for (int clash = FileExistsSkip; clash <= FileExistsSkipSame; ++clash) {
            for (int noCapture = NoCaptureSkip; noCapture <= NoCaptureNow; ++noCapture) {
                for (bool keep : {false, true}) {
                    QTest::addRow("%s/%s/%s", clashNames[clash], noCaptureNames[noCapture], keep ? "copy" : "move")
                        << clash << noCapture << keep << QStringLiteral("/dst");
                }
            }
        }
        // One destination, spelt with doubled separators, "." and ".." folders and a separator at
        // the end: the names the rows claim are still one name each.
        for (const char *spelling : {"//dst//", "/./dst/.", "/dst/../dst/"}) {
            for (bool keep : {false, true})
                QTest::addRow("rename/earlier/%s, %s", keep ? "copy" : "move", spelling)
                    << int(FileExistsRename) << int(NoCaptureEarlier) << keep << QString::fromLatin1(spelling);
        }
    }

    void previewMatchesTidy()
    {
        QFETCH(int, clash);
        QFETCH(int, noCapture);
        QFETCH(bool, keep);
        QFETCH(QString, spelling);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QStringList paths = makeTree(dir.path());
        QVERIFY(!paths.isEmpty());

        XPath settings;
        settings.DstPath = dir.path() + spelling;
        settings.PathRuleTimeSrc = TimeSourcePhoto;
        settings.PathRuleTimeStr = QStringLiteral("yyyy/MM");
        settings.FileModTimeSrc = TimeSourcePhoto;
        settings.FileCreateTimeSrc = TimeSourcePhoto;
        settings.NoOrgTimeOpr = noCapture;
        settings.FileExistsOpt = clash;
        settings.KeepSrcFile = keep;
        settings.OnlyModFileTime = false;
        settings.ReserveAttribute = false;

        QList<Row> previewed;
        XPrediction prediction(settings);
        for (const QString &path : paths) {
            XFileRecord r;
            r.fiSrc = QFileInfo(path);
            prediction.predict(r, r.prepare(settings));
            const QStringList texts = recordColumnTexts(r);
            previewed << Row{texts.at(0), texts.at(1), r.iPredict};
        }

        // The tidy's outcome is read from the disk: a planned name taken before the row and
        // then replaced is an overwrite, a name other than the planned one a rename.
        QList<Row> tidied;
        XTidyPass pass;
        for (const QString &path : paths) {
            XFileRecord r;
            r.fiSrc = QFileInfo(path);
            const bool readable = r.prepare(settings) == 0;
            const QString planned = destinationFolder(r) + QLatin1Char('/') + r.strDstName;
            const bool wasTaken = readable && exists(planned);
            const int code = r.execute(settings, &pass);
            int outcome = OutcomePlain;
            if (!readable)
                outcome = OutcomeUnreadable;
            else if (code < 0)
                outcome = OutcomeFail;
            else if (code > 0)
                outcome = OutcomeSkip;
            else if (r.strDstFinal != r.strDstName)
                outcome = OutcomeRename;
            else if (wasTaken)
                outcome = OutcomeOverwrite;
            QStringList texts = recordColumnTexts(r);
            if (!readable)
                texts[0] = texts[1] = QString();
            tidied << Row{texts.at(0), texts.at(1), outcome};
            if (code == 0)
                QVERIFY2(exists(destinationFolder(r) + QLatin1Char('/') + r.strDstFinal), qPrintable(r.strDstFinal));
        }
        QVERIFY(pass.flush() == 0);
        QVERIFY2(previewed == tidied, qPrintable(QStringLiteral("preview:\n%1\ntidy:\n%2")
                                                     .arg(describe(previewed), describe(tidied))));
        // The tree has every kind of clash in it: the table is not trivially equal.
        QVERIFY(std::any_of(previewed.cbegin(), previewed.cend(), [clash](const Row &row) {
            return row.outcome == (clash == FileExistsSkip                                    ? OutcomeSkip
                                   : clash == FileExistsRename || clash == FileExistsSkipSame ? OutcomeRename
                                                                                              : OutcomeOverwrite);
        }));
        QCOMPARE(previewed.at(1).outcome, int(OutcomeSkip)); // already in place
        QCOMPARE(previewed.at(7).outcome, int(OutcomeUnreadable));
    }

    // Which time named the folder, and why: the tag of the capture text, the fallback taken for
    // a photo without one, or the file time the settings name folders by.
    void pathKey_data()
    {
        QTest::addColumn<QString>("path");
        for (const char *path : {"", "/", "//", "a", "/a/b.jpg", "a/b", "/a//b", "/a/b/", "/a/./b", "/a/../b", "./a",
                                 "../a", "/a/.", "/a/..", ".", "..", "/.hidden/.b", "/a/..b/...", "/a/b./c",
                                 "/a\\b/c", "/照片/2021年/a.jpg", "///a", "/a/b//"})
            QTest::newRow(path) << QString::fromUtf8(path);
    }

    // The names a preview remembers are the paths as QDir::cleanPath spells them.
    void pathKey()
    {
        QFETCH(QString, path);
        QCOMPARE(::pathKey(path), QDir::cleanPath(path));
    }

    void folderTimeReason_data()
    {
        QTest::addColumn<Fixtures::ExifDates>("dates");
        QTest::addColumn<int>("folderSource");
        QTest::addColumn<int>("noCapture");
        QTest::addColumn<QString>("why");
        const QString date = QStringLiteral("2021:02:03 04:05:06");
        const Fixtures::ExifDates none;
        QTest::newRow("original") << Fixtures::ExifDates{date, {}, {}} << int(TimeSourcePhoto) << int(NoCaptureSkip)
                                  << QStringLiteral("拍摄时间 DateTimeOriginal");
        QTest::newRow("digitized") << Fixtures::ExifDates{{}, date, {}} << int(TimeSourcePhoto) << int(NoCaptureSkip)
                                   << QStringLiteral("数字化时间 DateTimeDigitized");
        QTest::newRow("image") << Fixtures::ExifDates{{}, {}, date} << int(TimeSourcePhoto) << int(NoCaptureSkip)
                               << QStringLiteral("修改时间 DateTime");
        QTest::newRow("none, skip") << none << int(TimeSourcePhoto) << int(NoCaptureSkip)
                                    << QStringLiteral("没有拍摄时间，跳过");
        QTest::newRow("none, earlier") << none << int(TimeSourcePhoto) << int(NoCaptureEarlier)
                                       << QStringLiteral("没有拍摄时间，使用修改和创建时间中较早的");
        QTest::newRow("none, modify") << none << int(TimeSourcePhoto) << int(NoCaptureModify)
                                      << QStringLiteral("没有拍摄时间，使用修改时间");
        QTest::newRow("none, create") << none << int(TimeSourcePhoto) << int(NoCaptureCreate)
                                      << QStringLiteral("没有拍摄时间，使用创建时间");
        QTest::newRow("none, now") << none << int(TimeSourcePhoto) << int(NoCaptureNow)
                                   << QStringLiteral("没有拍摄时间，使用当前时间");
        QTest::newRow("invalid, modify") << Fixtures::ExifDates{QStringLiteral("1970:01:01 00:00:00"), {}, {}}
                                         << int(TimeSourcePhoto) << int(NoCaptureModify)
                                         << QStringLiteral("拍摄时间无效，使用修改时间");
        QTest::newRow("by modification time") << Fixtures::ExifDates{date, {}, {}} << int(TimeSourceModify)
                                              << int(NoCaptureSkip) << QStringLiteral("按文件修改时间");
        QTest::newRow("by creation time") << none << int(TimeSourceCreate) << int(NoCaptureSkip)
                                          << QStringLiteral("按文件创建时间");
        QTest::newRow("by the time now") << none << int(TimeSourceNow) << int(NoCaptureSkip)
                                         << QStringLiteral("按当前时间");
    }

    void folderTimeReason()
    {
        QFETCH(Fixtures::ExifDates, dates);
        QFETCH(int, folderSource);
        QFETCH(int, noCapture);
        QFETCH(QString, why);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("p.jpg"));
        QVERIFY(Fixtures::writeJpeg(path, dates));
        XPath settings;
        settings.DstPath = dir.filePath(QStringLiteral("dst"));
        settings.PathRuleTimeSrc = folderSource;
        settings.PathRuleTimeStr = QStringLiteral("yyyy/MM");
        settings.NoOrgTimeOpr = noCapture;
        XFileRecord r;
        r.fiSrc = QFileInfo(path);
        QCOMPARE(r.prepare(settings), 0);
        QCOMPARE(r.strWhy, why);
    }

    void predictionTexts()
    {
        QCOMPARE(predictionText(OutcomePlain), QString());
        QCOMPARE(predictionText(OutcomeSkip), QStringLiteral("将跳过"));
        QCOMPARE(predictionText(OutcomeRename), QStringLiteral("将改名"));
        QCOMPARE(predictionText(OutcomeOverwrite), QStringLiteral("将覆盖"));
        QCOMPARE(predictionText(OutcomeUnreadable), QStringLiteral("无法读取"));
    }
};

QTEST_GUILESS_MAIN(TestPrediction)
#include "test_prediction.moc"
