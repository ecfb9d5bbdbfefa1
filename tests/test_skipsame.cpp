// The clash option that skips what the library already has: a taken name whose file holds the
// same bytes is a skip, any other clash a rename, and the preview says so row by row.

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include "engine/xcontents.h"
#include "engine/xfilerecord.h"
#include "engine/xprediction.h"
#include "engine/xtidypass.h"
#include "fixtures.h"
#include "rules/xpath.h"

namespace {

QString t(const char *text)
{
    return QString::fromUtf8(text);
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool exists(const QString &path)
{
    struct stat sb;
    return ::lstat(QFile::encodeName(path).constData(), &sb) == 0;
}

/// The names in folder, sorted.
QStringList namesIn(const QString &folder)
{
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

} // namespace

class TestSkipSame : public QObject
{
    Q_OBJECT

    QTemporaryDir home;

    static XPath settingsFor(const QString &base, int clash, bool keep)
    {
        XPath s;
        s.SrcPath = base + t("/src");
        s.DstPath = base + t("/dst");
        s.PathRuleTimeSrc = TimeSourcePhoto;
        s.PathRuleTimeStr = t("yyyy/MM/dd");
        s.FileModTimeSrc = TimeSourcePhoto;
        s.FileCreateTimeSrc = TimeSourcePhoto;
        s.NoOrgTimeOpr = NoCaptureSkip;
        s.FileExistsOpt = clash;
        s.KeepSrcFile = keep;
        s.ReserveAttribute = false;
        s.MoreFileTypes = true;
        return s;
    }

    /// The bytes a destination file holds in a row of the table: the source's ("same"), the
    /// source's with one byte changed ("diff", same size), one byte more ("longer").
    static QByteArray variant(const QByteArray &source, const QString &kind)
    {
        QByteArray bytes = source;
        if (kind == t("diff"))
            bytes[bytes.size() / 2] = char(bytes.at(bytes.size() / 2) ^ 0x5a);
        else if (kind == t("longer"))
            bytes += 'x';
        return bytes;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        qputenv("XDG_STATE_HOME", QFile::encodeName(home.filePath(t("state"))));
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(t("data"))));
    }

    void clash_data()
    {
        QTest::addColumn<int>("clash");
        QTest::addColumn<bool>("keep");
        QTest::addColumn<QString>("atName");   ///< at IMG.jpg: "" nothing, same, diff, longer, folder
        QTest::addColumn<QString>("atOne");    ///< at IMG-1.jpg
        QTest::addColumn<QString>("atTwo");    ///< at IMG-2.jpg
        QTest::addColumn<bool>("companion");   ///< IMG.xmp beside the source
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("final");    ///< the name it lands under; "" when it does not

        const int same = FileExistsSkipSame;
        for (bool keep : {true, false}) {
            const char *mode = keep ? "copy" : "move";
            QTest::addRow("%s: free name", mode) << same << keep << t("") << t("") << t("") << false << 0 << t("IMG.jpg");
            QTest::addRow("%s: same bytes", mode) << same << keep << t("same") << t("") << t("") << false << 1 << t("");
            QTest::addRow("%s: same size, other bytes", mode)
                << same << keep << t("diff") << t("") << t("") << false << 0 << t("IMG-1.jpg");
            QTest::addRow("%s: other size", mode)
                << same << keep << t("longer") << t("") << t("") << false << 0 << t("IMG-1.jpg");
            QTest::addRow("%s: folder in the way", mode)
                << same << keep << t("folder") << t("") << t("") << false << 0 << t("IMG-1.jpg");
            QTest::addRow("%s: same bytes under -1", mode)
                << same << keep << t("diff") << t("same") << t("") << false << 1 << t("");
            QTest::addRow("%s: same bytes under -2", mode)
                << same << keep << t("longer") << t("diff") << t("same") << false << 1 << t("");
            QTest::addRow("%s: first free after others", mode)
                << same << keep << t("diff") << t("longer") << t("") << false << 0 << t("IMG-2.jpg");
            QTest::addRow("%s: companion stays with a skip", mode)
                << same << keep << t("same") << t("") << t("") << true << 1 << t("");
            QTest::addRow("%s: companion follows a rename", mode)
                << same << keep << t("diff") << t("") << t("") << true << 0 << t("IMG-1.jpg");
        }
        // An index beyond the options is refused as before: nothing is written.
        QTest::newRow("unknown option") << 4 << true << t("same") << t("") << t("") << false << -1 << t("");
        // The other options do not look at the bytes.
        QTest::newRow("rename ignores bytes") << int(FileExistsRename) << true << t("same") << t("") << t("") << false
                                              << 0 << t("IMG-1.jpg");
    }

    void clash()
    {
        QFETCH(int, clash);
        QFETCH(bool, keep);
        QFETCH(QString, atName);
        QFETCH(QString, atOne);
        QFETCH(QString, atTwo);
        QFETCH(bool, companion);
        QFETCH(int, code);
        QFETCH(QString, final);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const XPath settings = settingsFor(dir.path(), clash, keep);
        const QString photo = settings.SrcPath + t("/IMG.jpg");
        const QString day = settings.DstPath + t("/2021/05/01");
        QVERIFY(QDir().mkpath(settings.SrcPath));
        QVERIFY(QDir().mkpath(day));
        QVERIFY(Fixtures::writeJpeg(photo, {t("2021:05:01 10:00:00"), {}, {}}, 4000));
        const QByteArray bytes = readAll(photo);
        if (companion)
            QVERIFY(Fixtures::writeBytes(settings.SrcPath + t("/IMG.xmp"), "<x:xmpmeta/>"));
        const std::pair<QString, QString> laid[] = {{t("IMG.jpg"), atName}, {t("IMG-1.jpg"), atOne}, {t("IMG-2.jpg"), atTwo}};
        QHash<QString, QByteArray> before;
        for (const auto &[name, kind] : laid) {
            if (kind == t("folder"))
                QVERIFY(QDir().mkpath(day + QLatin1Char('/') + name));
            else if (!kind.isEmpty())
                QVERIFY(Fixtures::writeBytes(day + QLatin1Char('/') + name, before[name] = variant(bytes, kind)));
        }
        const QStringList dayBefore = namesIn(day);

        // The preview first, with the tidy's own decision.
        XFileRecord previewed;
        previewed.fiSrc = QFileInfo(photo);
        XPrediction prediction(settings);
        prediction.predict(previewed, previewed.prepare(settings));
        const int expectedOutcome = code == 1    ? OutcomeSkip
                                    : code < 0   ? OutcomeFail
                                    : final == t("IMG.jpg") ? OutcomePlain
                                                            : OutcomeRename;
        QCOMPARE(previewed.iPredict, expectedOutcome);
        if (code == 0)
            QCOMPARE(previewed.strDstFinal, final);
        QCOMPARE(previewed.strSkipReason, code == 1 ? t("目标处已有相同的文件") : QString());
        QCOMPARE(predictionText(previewed.iPredict), code == 1 ? t("将跳过") : predictionText(expectedOutcome));

        XTidyPass pass;
        XFileRecord record;
        record.fiSrc = QFileInfo(photo);
        QCOMPARE(record.execute(settings, &pass), code);
        QCOMPARE(pass.flush(), 0);
        QCOMPARE(record.strSkipReason, code == 1 ? t("目标处已有相同的文件") : QString());

        // What was there is untouched, whatever happened.
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            QCOMPARE(readAll(day + QLatin1Char('/') + it.key()), it.value());
        if (code != 0) {
            // Nothing written, and under move the source stays: a copy elsewhere is no reason
            // to remove the user's file.
            QCOMPARE(namesIn(day), dayBefore);
            QCOMPARE(readAll(photo), bytes);
            QVERIFY(!companion || exists(settings.SrcPath + t("/IMG.xmp")));
            return;
        }
        QCOMPARE(record.strDstFinal, final);
        QCOMPARE(readAll(day + QLatin1Char('/') + final), bytes);
        QCOMPARE(exists(photo), keep);
        if (companion) {
            const QString stem = final.left(final.lastIndexOf(QLatin1Char('.')));
            QVERIFY(exists(day + QLatin1Char('/') + stem + t(".xmp")));
            QCOMPARE(exists(settings.SrcPath + t("/IMG.xmp")), keep);
        }
    }

    // A symbolic link under the destination name is never the library's copy of the photo, not
    // even one naming the source itself: skipping would leave the library with a link only. The
    // photo is renamed as another file there renames it, and the link stays as it was.
    void linkAtNameIsNoCopy_data()
    {
        QTest::addColumn<bool>("keep");
        QTest::addColumn<bool>("toSource"); ///< the link names the source, else a copy of it outside
        QTest::newRow("copy, link to the source") << true << true;
        QTest::newRow("move, link to the source") << false << true;
        QTest::newRow("move, link to a copy outside") << false << false;
    }

    void linkAtNameIsNoCopy()
    {
        QFETCH(bool, keep);
        QFETCH(bool, toSource);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const XPath settings = settingsFor(dir.path(), FileExistsSkipSame, keep);
        const QString photo = settings.SrcPath + t("/IMG.jpg");
        const QString day = settings.DstPath + t("/2021/05/01");
        QVERIFY(QDir().mkpath(settings.SrcPath) && QDir().mkpath(day));
        QVERIFY(Fixtures::writeJpeg(photo, {t("2021:05:01 10:00:00"), {}, {}}, 4000));
        const QByteArray bytes = readAll(photo);
        const QString outside = dir.filePath(t("outside.jpg"));
        QVERIFY(QFile::copy(photo, outside));
        const QString link = day + t("/IMG.jpg");
        const QString target = toSource ? photo : outside;
        QVERIFY(QFile::link(target, link));

        XFileRecord previewed;
        previewed.fiSrc = QFileInfo(photo);
        XPrediction prediction(settings);
        prediction.predict(previewed, previewed.prepare(settings));
        QCOMPARE(previewed.iPredict, int(OutcomeRename));

        XTidyPass pass;
        XFileRecord record;
        record.fiSrc = QFileInfo(photo);
        QCOMPARE(record.execute(settings, &pass), 0);
        QCOMPARE(pass.flush(), 0);
        QCOMPARE(record.strDstFinal, t("IMG-1.jpg"));
        QCOMPARE(readAll(day + t("/IMG-1.jpg")), bytes);
        QCOMPARE(QFileInfo(day + t("/IMG-1.jpg")).isSymLink(), false);
        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(QFile::symLinkTarget(link), target);
        QCOMPARE(exists(photo), keep);
    }

    // The same photo in two folders of one dump ends as one file and one skip; a different
    // photo of the same name is renamed, and the preview foresaw each row.
    void twoIdenticalInOneRun_data()
    {
        QTest::addColumn<bool>("keep");
        QTest::newRow("copy") << true;
        QTest::newRow("move") << false;
    }

    void twoIdenticalInOneRun()
    {
        QFETCH(bool, keep);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const XPath settings = settingsFor(dir.path(), FileExistsSkipSame, keep);
        const QStringList paths = {settings.SrcPath + t("/a/IMG.jpg"), settings.SrcPath + t("/b/IMG.jpg"),
                                   settings.SrcPath + t("/c/IMG.jpg"), settings.SrcPath + t("/d/IMG.jpg")};
        for (const QString &path : paths)
            QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QVERIFY(Fixtures::writeJpeg(paths[0], {t("2021:05:01 10:00:00"), {}, {}}, 3000));
        QVERIFY(QFile::copy(paths[0], paths[1]));
        QVERIFY(Fixtures::writeJpeg(paths[2], {t("2021:05:01 11:00:00"), {}, {}}, 3000));
        QVERIFY(QFile::copy(paths[2], paths[3]));
        const QByteArray first = readAll(paths[0]), second = readAll(paths[2]);
        QCOMPARE(first.size(), second.size()); // same size, other bytes: the contents decide

        QList<int> predicted;
        XPrediction prediction(settings);
        for (const QString &path : paths) {
            XFileRecord r;
            r.fiSrc = QFileInfo(path);
            prediction.predict(r, r.prepare(settings));
            predicted << r.iPredict;
        }
        QCOMPARE(predicted, (QList<int>{OutcomePlain, OutcomeSkip, OutcomeRename, OutcomeSkip}));

        QList<int> codes;
        XTidyPass pass;
        for (const QString &path : paths) {
            XFileRecord r;
            r.fiSrc = QFileInfo(path);
            codes << r.execute(settings, &pass);
        }
        QCOMPARE(pass.flush(), 0);
        QCOMPARE(codes, (QList<int>{0, 1, 0, 1}));
        const QString day = settings.DstPath + t("/2021/05/01");
        QCOMPARE(namesIn(day), (QStringList{t("IMG-1.jpg"), t("IMG.jpg")}));
        QCOMPARE(readAll(day + t("/IMG.jpg")), first);
        QCOMPARE(readAll(day + t("/IMG-1.jpg")), second);
        // The skipped sources stay where they were.
        QVERIFY(exists(paths[1]) && exists(paths[3]));
    }

    // The comparison itself: sizes first, then the bytes, across block boundaries.
    void sameContentsCompares_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("flip"); ///< byte changed in the second file, -1 none
        QTest::addColumn<bool>("same");
        QTest::newRow("empty") << 0 << -1 << true;
        QTest::newRow("small same") << 100 << -1 << true;
        QTest::newRow("small first byte") << 100 << 0 << false;
        QTest::newRow("three blocks same") << (3 << 20) + 17 << -1 << true;
        QTest::newRow("three blocks last byte") << (3 << 20) + 17 << (3 << 20) + 16 << false;
        QTest::newRow("byte after the first block") << (2 << 20) << (1 << 20) << false;
    }

    void sameContentsCompares()
    {
        QFETCH(int, size);
        QFETCH(int, flip);
        QFETCH(bool, same);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QByteArray bytes(size, '\0');
        for (int i = 0; i < size; ++i)
            bytes[i] = char((i * 131) >> 3);
        QByteArray other = bytes;
        if (flip >= 0)
            other[flip] = char(other.at(flip) ^ 1);
        QVERIFY(Fixtures::writeBytes(dir.filePath(t("a")), bytes));
        QVERIFY(Fixtures::writeBytes(dir.filePath(t("b")), other));
        QCOMPARE(sameContents(dir.filePath(t("a")), dir.filePath(t("b"))), same);
        QVERIFY(!sameContents(dir.filePath(t("a")), dir.filePath(t("missing"))));
        QVERIFY(!sameContents(dir.path(), dir.path()));
        QVERIFY(Fixtures::writeBytes(dir.filePath(t("c")), bytes + 'x'));
        QVERIFY(!sameContents(dir.filePath(t("a")), dir.filePath(t("c"))));
    }
};

QTEST_GUILESS_MAIN(TestSkipSame)
#include "test_skipsame.moc"
