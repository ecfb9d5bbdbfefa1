// The preview's expected outcome of every row against what the following tidy does, on real
// trees with name clashes on disk and within the pass.

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/rowtexts.h"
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
    QString reason;  ///< why it fails, or is expected to
    QString skip;    ///< why it is skipped, or is expected to be
    bool operator==(const Row &o) const
    {
        return folder == o.folder && name == o.name && outcome == o.outcome && reason == o.reason && skip == o.skip;
    }
};

QString describe(const QList<Row> &rows)
{
    QStringList out;
    for (const Row &r : rows)
        out << QStringLiteral("%1 | %2 | %3 | %4 | %5").arg(r.folder, r.name).arg(r.outcome).arg(r.reason, r.skip);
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

    /// What stands in the destination before a tidy of predictedFailures.
    enum Obstacle {
        NoObstacle,
        FileForYear,   ///< a file where the year folder must go
        FileForMonth,  ///< a file where the month folder must go
        FolderForName, ///< a folder under the photos' name
        NameOnDisk,    ///< a file under the photos' name
        LongRoot,      ///< a root so long that the first photo's path is as long as can be
        LongerRoot,    ///< a root so long that no photo's path fits
        ReadOnlyYear,  ///< the year folder cannot be written, its month folder is missing
        ReadOnlyMonth, ///< the month folder cannot be written, the name is taken there
        ReadOnlySource, ///< the first photo's source folder cannot be written
    };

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

    /// The rows as a preview shows them.
    static QList<Row> previewRows(const QStringList &paths, const XPath &settings)
    {
        QList<Row> previewed;
        XPrediction prediction(settings);
        for (const QString &path : paths) {
            XFileRecord r;
            r.fiSrc = QFileInfo(path);
            prediction.predict(r, r.prepare(settings));
            const QStringList texts = recordColumnTexts(r);
            previewed << Row{texts.at(0), texts.at(1), r.iPredict, r.strError, r.strSkipReason};
        }
        return previewed;
    }

    /// The rows as a tidy leaves them, in the preview's terms. missing receives the rows
    /// reported done whose file is not where they say.
    static QList<Row> tidyRows(const QStringList &paths, const XPath &settings, QStringList &missing)
    {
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
            tidied << Row{texts.at(0), texts.at(1), outcome, r.strError, r.strSkipReason};
            if (code == 0 && !exists(destinationFolder(r) + QLatin1Char('/') + r.strDstFinal))
                missing << r.strDstFinal;
        }
        if (pass.flush() != 0)
            missing << QStringLiteral("(the pass's flush failed)");
        return tidied;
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

        const QList<Row> previewed = previewRows(paths, settings);
        QStringList missing;
        const QList<Row> tidied = tidyRows(paths, settings, missing);
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QLatin1Char('\n'))));
        QVERIFY2(previewed == tidied, qPrintable(QStringLiteral("preview:\n%1\ntidy:\n%2")
                                                     .arg(describe(previewed), describe(tidied))));
        // The tree has every kind of clash in it: the table is not trivially equal.
        QVERIFY(std::any_of(previewed.cbegin(), previewed.cend(), [clash](const Row &row) {
            return row.outcome == (clash == FileExistsSkip                                    ? OutcomeSkip
                                   : clash == FileExistsRename || clash == FileExistsSkipSame ? OutcomeRename
                                                                                              : OutcomeOverwrite);
        }));
        QCOMPARE(previewed.at(1).outcome, int(OutcomeSkip)); // already in place
        QCOMPARE(previewed.at(1).skip, QStringLiteral("文件已在目标位置"));
        // Every skipped row says why (and only those), and goes to no folder.
        for (const Row &row : previewed) {
            QVERIFY2((row.outcome == OutcomeSkip) == !row.skip.isEmpty(), qPrintable(describe(previewed)));
            QVERIFY2((row.outcome == OutcomeSkip) == (row.folder == QStringLiteral("—")), qPrintable(describe(previewed)));
        }
        if (noCapture == NoCaptureSkip)
            QCOMPARE(previewed.at(4).skip, QStringLiteral("没有拍摄时间"));
        QCOMPARE(previewed.at(7).outcome, int(OutcomeUnreadable));
    }

    // Rows the tidy will fail: the preview says so, with the tidy's own reason, and such a row
    // claims no name, so the rows of the same name after it are predicted as the tidy treats
    // them. Three photos of one name and day, then one of another name and day; every table
    // row runs the preview and then the tidy on the same tree and compares them row by row.
    void predictedFailures_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("clash");
        QTest::addColumn<bool>("keep");
        QTest::addColumn<int>("obstacle");
        QTest::addColumn<QString>("name");        ///< of the three photos of one day
        QTest::addColumn<QList<int>>("expected"); ///< the outcome of each row
        QTest::addColumn<QString>("reason");      ///< of the first row expected to fail

        const QString month = QStringLiteral("yyyy/MM");
        const QString img = QStringLiteral("IMG.jpg");
        // 251 bytes and ".jpg": as long as a file name may be, so "-1" makes it too long.
        const QString longest = QString(251, QLatin1Char('a')) + QStringLiteral(".jpg");
        const int P = OutcomePlain, S = OutcomeSkip, R = OutcomeRename, O = OutcomeOverwrite, F = OutcomeFail;
        const QString outside = QStringLiteral("目标文件夹不在目标根目录之下");
        const QString fileInWay = QStringLiteral("路径中有文件挡住了文件夹");

        QTest::newRow("format ../yyyy") << QStringLiteral("../yyyy/MM") << int(FileExistsRename) << false
                                        << int(NoObstacle) << img << QList<int>{F, F, F, F} << outside;
        QTest::newRow("format up with backslashes, skip")
            << QStringLiteral("yyyy\\..\\..\\MM") << int(FileExistsSkip) << true << int(NoObstacle) << img
            << QList<int>{F, F, F, F} << outside;
        QTest::newRow("format up after a folder, overwrite")
            << QStringLiteral("yyyy/../../MM") << int(FileExistsOverwrite) << false << int(NoObstacle) << img
            << QList<int>{F, F, F, F} << outside;
        // A leading separator is trimmed by the join: the folder is below the root after all.
        QTest::newRow("absolute format stays below the root")
            << QStringLiteral("/yyyy/MM") << int(FileExistsRename) << false << int(NoObstacle) << img
            << QList<int>{P, R, R, P} << QString();
        QTest::newRow("file where a folder must go, skip") << month << int(FileExistsSkip) << false
                                                          << int(FileForYear) << img << QList<int>{F, F, F, P}
                                                          << fileInWay;
        QTest::newRow("file where a folder must go, rename") << month << int(FileExistsRename) << false
                                                            << int(FileForYear) << img << QList<int>{F, F, F, P}
                                                            << fileInWay;
        QTest::newRow("file where a folder must go, overwrite, copy")
            << month << int(FileExistsOverwrite) << true << int(FileForYear) << img << QList<int>{F, F, F, P}
            << fileInWay;
        QTest::newRow("file as the month folder, rename") << month << int(FileExistsRename) << false
                                                         << int(FileForMonth) << img << QList<int>{F, F, F, P}
                                                         << fileInWay;
        // A day folder each: what one row found of the folders above it holds for the next.
        const QString day = QStringLiteral("yyyy/MM/dd");
        QTest::newRow("file as the year folder, a folder a day") << day << int(FileExistsRename) << false
                                                                << int(FileForYear) << img << QList<int>{F, F, F, P}
                                                                << fileInWay;
        QTest::newRow("file as the month folder, a folder a day") << day << int(FileExistsRename) << false
                                                                 << int(FileForMonth) << img << QList<int>{F, F, F, P}
                                                                 << fileInWay;
        QTest::newRow("folder in the way, overwrite") << month << int(FileExistsOverwrite) << false
                                                     << int(FolderForName) << img << QList<int>{F, F, F, P}
                                                     << QStringLiteral("目标是文件夹");
        QTest::newRow("folder in the way, overwrite, copy") << month << int(FileExistsOverwrite) << true
                                                           << int(FolderForName) << img
                                                           << QList<int>{F, F, F, P} << QStringLiteral("目标是文件夹");
        QTest::newRow("folder in the way, rename") << month << int(FileExistsRename) << false << int(FolderForName)
                                                  << img << QList<int>{R, R, R, P} << QString();
        QTest::newRow("255-byte name, rename") << month << int(FileExistsRename) << false << int(NoObstacle)
                                              << longest << QList<int>{P, F, F, P}
                                              << QStringLiteral("改名后文件名太长（超过255字节）");
        QTest::newRow("255-byte name, rename, copy") << month << int(FileExistsRename) << true << int(NoObstacle)
                                                    << longest << QList<int>{P, F, F, P}
                                                    << QStringLiteral("改名后文件名太长（超过255字节）");
        QTest::newRow("255-byte name taken on disk, rename") << month << int(FileExistsRename) << false
                                                            << int(NameOnDisk) << longest << QList<int>{F, F, F, P}
                                                            << QStringLiteral("改名后文件名太长（超过255字节）");
        QTest::newRow("255-byte name, skip") << month << int(FileExistsSkip) << false << int(NoObstacle) << longest
                                            << QList<int>{P, S, S, P} << QString();
        QTest::newRow("255-byte name, overwrite") << month << int(FileExistsOverwrite) << false << int(NoObstacle)
                                                 << longest << QList<int>{P, O, O, P} << QString();
        // The first photo's path is exactly as long as the tidy takes, with room left for the
        // temporary and set-aside names it writes beside it; its "-1" name and the other
        // photo's longer name are not. Overwriting sets the file in the way aside there.
        QTest::newRow("path at the limit, rename") << month << int(FileExistsRename) << false << int(LongRoot)
                                                  << img << QList<int>{P, F, F, F}
                                                  << QStringLiteral("改名后路径太长（超过%1字节）").arg(kDestinationPathMax);
        QTest::newRow("path at the limit, rename, copy") << month << int(FileExistsRename) << true << int(LongRoot)
                                                        << img << QList<int>{P, F, F, F}
                                                        << QStringLiteral("改名后路径太长（超过%1字节）").arg(kDestinationPathMax);
        QTest::newRow("path at the limit, overwrite, copy") << month << int(FileExistsOverwrite) << true
                                                           << int(LongRoot) << img << QList<int>{P, O, O, F}
                                                           << QStringLiteral("路径太长（超过%1字节）").arg(kDestinationPathMax);
        QTest::newRow("path past the limit, skip") << month << int(FileExistsSkip) << true << int(LongerRoot)
                                                  << img << QList<int>{F, F, F, F}
                                                  << QStringLiteral("路径太长（超过%1字节）").arg(kDestinationPathMax);
        QTest::newRow("folder name too long") << QStringLiteral("yyyy/") + QString(300, QLatin1Char('_'))
                                             << int(FileExistsRename) << false << int(NoObstacle) << img
                                             << QList<int>{F, F, F, F}
                                             << QStringLiteral("文件夹名太长（超过255字节）");
        // Permission bits do not hold root back: these rows run only for another user.
        QTest::newRow("read-only year folder, rename") << month << int(FileExistsRename) << false
                                                      << int(ReadOnlyYear) << img << QList<int>{F, F, F, P}
                                                      << QStringLiteral("没有权限");
        QTest::newRow("read-only year folder, a folder a day") << day << int(FileExistsRename) << false
                                                              << int(ReadOnlyYear) << img << QList<int>{F, F, F, P}
                                                              << QStringLiteral("没有权限");
        QTest::newRow("read-only month folder, overwrite") << month << int(FileExistsOverwrite) << false
                                                          << int(ReadOnlyMonth) << img << QList<int>{F, F, F, P}
                                                          << QStringLiteral("没有权限");
        // The first photo cannot leave its folder: it claims no name, and the next photo of that
        // name takes it instead of being renamed.
        QTest::newRow("read-only source folder, move") << month << int(FileExistsRename) << false
                                                      << int(ReadOnlySource) << img << QList<int>{F, P, R, P}
                                                      << QStringLiteral("没有权限");
        QTest::newRow("read-only month folder, skip") << month << int(FileExistsSkip) << false
                                                     << int(ReadOnlyMonth) << img << QList<int>{S, S, S, P}
                                                     << QString();
    }

    void predictedFailures()
    {
        QFETCH(QString, format);
        QFETCH(int, clash);
        QFETCH(bool, keep);
        QFETCH(int, obstacle);
        QFETCH(QString, name);
        QFETCH(QList<int>, expected);
        QFETCH(QString, reason);
        if ((obstacle == ReadOnlyYear || obstacle == ReadOnlyMonth || obstacle == ReadOnlySource) && ::geteuid() == 0)
            QSKIP("permission bits do not hold root back");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString base = dir.path();
        const QString src = base + QStringLiteral("/src");
        QString dst = base + QStringLiteral("/dst");
        if (obstacle == LongRoot || obstacle == LongerRoot) {
            // Padded with long folder names so that dst/2020/01/IMG.jpg is as long as the tidy
            // takes (or past what the system takes).
            const qsizetype length = obstacle == LongRoot ? kDestinationPathMax : PATH_MAX + 100;
            const qsizetype target = length - qsizetype(strlen("/2020/01/IMG.jpg"));
            while (dst.size() < target) {
                const qsizetype left = target - dst.size();
                const qsizetype piece = left > 201 ? std::min<qsizetype>(200, left - 3) : left - 1;
                dst += QLatin1Char('/') + QString(piece, QLatin1Char('d'));
            }
            QCOMPARE(QFile::encodeName(dst + QStringLiteral("/2020/01/IMG.jpg")).size(), length);
        }
        const QString year = dst + QStringLiteral("/2020");
        const QString month = year + QStringLiteral("/01");
        bool ok = QDir().mkpath(src + QStringLiteral("/x")) && QDir().mkpath(src + QStringLiteral("/y"))
            && QDir().mkpath(src + QStringLiteral("/z"));
        ok = ok && Fixtures::writeJpeg(src + QStringLiteral("/x/") + name, {QStringLiteral("2020:01:02 10:00:00"), {}, {}});
        ok = ok && Fixtures::writeJpeg(src + QStringLiteral("/y/") + name, {QStringLiteral("2020:01:03 10:00:00"), {}, {}});
        ok = ok && Fixtures::writeJpeg(src + QStringLiteral("/z/") + name, {QStringLiteral("2020:01:04 10:00:00"), {}, {}});
        ok = ok && Fixtures::writeJpeg(src + QStringLiteral("/other.jpg"), {QStringLiteral("2021:05:06 10:00:00"), {}, {}});
        switch (obstacle) {
        case FileForYear:
            ok = ok && QDir().mkpath(dst) && Fixtures::writeBytes(year, "a file named like the year");
            break;
        case FileForMonth:
            ok = ok && QDir().mkpath(year) && Fixtures::writeBytes(month, "a file named like the month");
            break;
        case FolderForName:
            ok = ok && QDir().mkpath(month + QLatin1Char('/') + name + QStringLiteral("/inside"));
            break;
        case NameOnDisk:
            ok = ok && QDir().mkpath(month) && Fixtures::writeBytes(month + QLatin1Char('/') + name, "taken");
            break;
        case ReadOnlyYear:
            ok = ok && QDir().mkpath(year) && QFile::setPermissions(year, QFile::ReadOwner | QFile::ExeOwner);
            break;
        case ReadOnlyMonth:
            ok = ok && QDir().mkpath(month) && Fixtures::writeBytes(month + QLatin1Char('/') + name, "taken")
                && QFile::setPermissions(month, QFile::ReadOwner | QFile::ExeOwner);
            break;
        case ReadOnlySource:
            ok = ok && QFile::setPermissions(src + QStringLiteral("/x"), QFile::ReadOwner | QFile::ExeOwner);
            break;
        default:
            break;
        }
        QVERIFY(ok);
        const auto unlock = qScopeGuard([&] {
            QFile::setPermissions(src + QStringLiteral("/x"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            QFile::setPermissions(year, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            QFile::setPermissions(month, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        });
        const QStringList paths{src + QStringLiteral("/x/") + name, src + QStringLiteral("/y/") + name,
                                src + QStringLiteral("/z/") + name, src + QStringLiteral("/other.jpg")};

        XPath settings;
        settings.DstPath = dst;
        settings.PathRuleTimeSrc = TimeSourcePhoto;
        settings.PathRuleTimeStr = format;
        settings.NoOrgTimeOpr = NoCaptureSkip;
        settings.FileExistsOpt = clash;
        settings.KeepSrcFile = keep;
        settings.OnlyModFileTime = false;
        settings.ReserveAttribute = false;

        const QList<Row> previewed = previewRows(paths, settings);
        QList<int> outcomes;
        QString firstReason;
        for (const Row &row : previewed) {
            outcomes << row.outcome;
            if (row.outcome == OutcomeFail && firstReason.isEmpty())
                firstReason = row.reason;
            // A failing row still shows where it was to go.
            QVERIFY(!row.folder.isEmpty() && !row.name.isEmpty());
        }
        QCOMPARE(outcomes, expected);
        QCOMPARE(firstReason, reason);

        QStringList missing;
        const QList<Row> tidied = tidyRows(paths, settings, missing);
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QLatin1Char('\n'))));
        QVERIFY2(previewed == tidied, qPrintable(QStringLiteral("preview:\n%1\ntidy:\n%2")
                                                     .arg(describe(previewed), describe(tidied))));
        // Nothing was written beside the destination root, and a failed row left its photo.
        const QStringList beside = QDir(base).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QString &entry : beside)
            QVERIFY2(entry == QLatin1String("src") || entry == QLatin1String("dst"), qPrintable(entry));
        for (int i = 0; i < paths.size(); ++i) {
            if (tidied.at(i).outcome == OutcomeFail)
                QVERIFY2(exists(paths.at(i)), qPrintable(paths.at(i)));
        }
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
                                  << QStringLiteral("拍摄时间（原始） Exif.Photo.DateTimeOriginal");
        QTest::newRow("digitized") << Fixtures::ExifDates{{}, date, {}} << int(TimeSourcePhoto) << int(NoCaptureSkip)
                                   << QStringLiteral("数字化时间 Exif.Photo.DateTimeDigitized");
        QTest::newRow("image") << Fixtures::ExifDates{{}, {}, date} << int(TimeSourcePhoto) << int(NoCaptureSkip)
                               << QStringLiteral("修改时间 Exif.Image.DateTime");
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
        QCOMPARE(predictionText(OutcomeFail), QStringLiteral("将失败"));
    }
};

QTEST_GUILESS_MAIN(TestPrediction)
#include "test_prediction.moc"
