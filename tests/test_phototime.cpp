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

#include <memory>

#include <fcntl.h>
#include <sys/stat.h>

#include "engine/xfilerecord.h"
#include "engine/xprediction.h"
#include "fixtures.h"
#include "programrun.h"
#include "rules/timeshift.h"
#include "rules/xpath.h"
#include "timesrc/capturetime.h"
#include "timesrc/filetimes.h"
#include "timesrc/takeout.h"

namespace {

// Checks which day folder, which file times and which reason text a photo ends up with, using
// pictures, sidecars and settings made new for each test. Data rows feed test slots that either
// call XFileRecord's prepare and execute and the sidecar functions directly, or run kadrelo-cli
// and pick columns from its tab-separated rows. Expected times that depend on the local zone are
// worked out at run time, so the same rows hold east and west of UTC. Reason texts are compared
// whole, so a change to the program's wording has to be made here too.
QString t(const char *text)
{
    return QString::fromUtf8(text);
}

/// A sidecar as the exports write it, with the moment given (seconds since 1970, as text).
QByteArray sidecarJson(const QString &title, const QString &timestamp)
{
    // The timestamp goes in as a JSON string, not a number. The formatted text is fixed and does
    // not follow the timestamp passed in, so a caller with another moment gets a sidecar whose two
    // values differ.
    QJsonObject taken{{t("timestamp"), timestamp}, {t("formatted"), t("1 Sept 2021, 18:00:00 UTC")}};
    // creationTime holds another moment, in November 2023, more than two years after kTaken. A
    // reader that took this key in place of photoTakenTime would therefore fail the comparisons
    // with 1630519200.
    QJsonObject object{{t("title"), title}, {t("photoTakenTime"), taken},
                       {t("creationTime"), QJsonObject{{t("timestamp"), t("1700000000")}}}};
    return QJsonDocument(object).toJson();
}

/// 2021-09-01 18:00:00 UTC: 2 September in Shanghai, 1 September in New York.
const char *const kTaken = "1630519200";

/// The settings of these tests: a day folder per photo, the new times from the photo time.
XPath dayFolders(const QString &dst)
{
    // Fields not set here keep XPath's defaults. Tests change the returned copy afterwards, for
    // example DayStartHour or DateFromExport, so what is set here is shared by the tests that
    // drive XFileRecord directly, apart from the DstPath passed in.
    XPath settings;
    settings.DstPath = dst;
    settings.PathRuleTime = 7;
    settings.PathRuleTimeStr = pathRuleFormat(7); // yyyy/MM/dd
    settings.FileModTimeSrc = TimeSourcePhoto;
    settings.FileCreateTimeSrc = TimeSourcePhoto;
    // With this choice a photo without any time is skipped instead of being filed some other way.
    // The rows that expect the reason 没有拍摄时间，跳过 depend on it.
    settings.NoOrgTimeOpr = NoCaptureSkip;
    return settings;
}

/// Rows of kadrelo-cli's output, each split into its columns (no escapes in these names).
QList<QStringList> cliRows(const QByteArray &out)
{
    QList<QStringList> rows;
    // Empty lines are dropped, among them the piece after the last newline, so no row is without
    // columns.
    for (const QString &line : QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        rows << line.split(QLatin1Char('\t'));
    // Empty columns are kept, unlike empty lines. Tests address columns by fixed index, and
    // dropping an empty one would shift those behind it. The tests here read column 1 as the file
    // name, 2 as the destination folder, 3 as the new name, 6 as the capture text, 7 and 8 as the
    // new times and 10 as the reason given by --why.
    return rows;
}

/// kadrelo-cli with args; its output rows, or none when it failed.
QList<QStringList> runCli(const QStringList &args, int *exitCode = nullptr, QByteArray *err = nullptr)
{
    // A negative exit code returns before exitCode and err are written. A caller that starts its
    // variable at -1 thus still holds a value other than 0 when no run came about, and its check
    // for 0 fails.
    const Fixtures::ProgramRun ran = Fixtures::runProgram(QStringLiteral(KADRELO_CLI), args);
    if (ran.exitCode < 0)
        return {};
    if (exitCode)
        *exitCode = ran.exitCode;
    if (err)
        *err = ran.err;
    return cliRows(ran.out);
}

/// The row of a file named name in rows, or an empty one.
QStringList rowOf(const QList<QStringList> &rows, const QString &name)
{
    // The first row with that name wins, so names have to be unique within a run. A missing file
    // gives an empty list, and callers read it with value(), which returns an empty string for an
    // index out of range: the comparison then fails with a message instead of the test stopping on
    // a bad index.
    for (const QStringList &row : rows) {
        if (row.size() > 1 && row.at(1) == name)
            return row;
    }
    return {};
}

} // namespace

// Qt Test runs the private slots as tests, once for each row of the matching _data slot. QVERIFY
// and QCOMPARE return from the current function on failure, so cleanup has to hang on destructors,
// as it does with QTemporaryDir, the pass scopes and the scope guard. Each test builds its own
// folder, and none relies on files left by another.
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
        // The limit belongs to the new day: with hour 4, 03:59:59 still counts as the day before
        // and 04:00:00 does not. The dates are chosen so that one day back crosses a month (1
        // March to 28 February 2021) or a year (1 January 2021 to 31 December 2020). Hour 0 moves
        // nothing, and hour 23 moves nearly the whole day.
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
        // Set after dayFolders, which leaves it alone. Rows with hour 0 show the plain calendar
        // day.
        settings.DayStartHour = hour;

        XFileRecord record;
        record.fiSrc = QFileInfo(path);
        QCOMPARE(record.prepare(settings), 0);
        QCOMPARE(record.strDstSub, folder);
        const QString why = t("拍摄时间（原始） Exif.Photo.DateTimeOriginal");
        // The note about the day before is expected only when the day really moved. A photo at
        // 04:00 with hour 4 gets the plain reason, though the setting is on.
        QCOMPARE(record.strWhy, dayBefore ? why + QStringLiteral("（每天从 %1 点开始，算作前一天）").arg(hour) : why);
        // The new times are the photo's own moment, whatever folder it goes to.
        const QDateTime taken = QDateTime::fromString(exif, t("yyyy:MM:dd hh:mm:ss"));
        QCOMPARE(fromSystemTime(record.stNewModify), taken);
        QCOMPARE(fromSystemTime(record.stNewCreate), taken);

        // A new record runs execute with no call to prepare in the test, so execute has to reach
        // the same folder from the file and the settings alone.
        XFileRecord done;
        done.fiSrc = QFileInfo(path);
        QCOMPARE(done.execute(settings), 0);
        const QFileInfo landed(settings.DstPath + QLatin1Char('/') + folder + t("/a.jpg"));
        QVERIFY2(landed.exists(), qPrintable(landed.filePath()));
        // Whole seconds are compared, since the capture text has no finer part. For 03:59:59 on 1
        // March the file lands in 2021/02/28 but still carries the 1 March time.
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
        // Kept apart from the command word, which each call appends to a copy. PathRuleTime=7
        // gives the same day folders as dayFolders does for the direct tests.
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
        // 24 is the first hour beyond the range: 23 is a valid start in the rows of dayStart, 24
        // has to end the run with an exit code other than 0. The message must name the setting, so
        // that a user with several --set arguments can tell which one was refused.
        runCli({t("--set"), t("SrcPath=") + src, t("--set"), t("DayStartHour=24"), t("preview")}, &code, &err);
        QVERIFY(code != 0);
        QVERIFY2(err.contains("DayStartHour"), err.constData());
    }

    // Every naming rule of the exports finds the photo's sidecar; a sidecar of another photo is
    // never taken. names: the folder's files ("/" ends a folder); the photo is the first.
    void sidecarNames_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("sidecar"); ///< the one found, "" none
        QTest::addColumn<bool>("own");
        // This name has 54 characters. Its first 46 end in "_C", inside the word COVER, so the cut
        // sidecar name has lost the photo's suffix and the end of its stem. With .json added, the
        // sidecar's name is 51 characters long.
        const QString longName = t("00100lrPORTRAIT_00100_BURST20191208205917060_COVER.jpg");
        const QString cut = longName.left(46);
        QTest::newRow("2024 form") << QStringList{t("IMG_1.jpg"), t("IMG_1.jpg.supplemental-metadata.json")}
                                   << t("IMG_1.jpg.supplemental-metadata.json") << true;
        QTest::newRow("older form") << QStringList{t("IMG_1.jpg"), t("IMG_1.jpg.json")} << t("IMG_1.jpg.json") << true;
        // The same limit seen from the other side: the photo's name has 29 characters and
        // ".supplemental-met" 17, which makes 46 before .json. Here the cut falls in the added
        // word, and the photo's name is still whole.
        QTest::newRow("cut to supplemental-me")
            << QStringList{t("PXL_20230812_123456789.MP.jpg"), t("PXL_20230812_123456789.MP.jpg.supplemental-met.json")}
            << t("PXL_20230812_123456789.MP.jpg.supplemental-met.json") << true;
        // A cut inside the added word is accepted however little of it is left, even the single
        // letter s, and even when the name is far below 46 characters. Compare the row cut at 40
        // below, where the photo's own name is cut and the length does matter.
        QTest::newRow("cut to s") << QStringList{t("IMG_1.jpg"), t("IMG_1.jpg.s.json")} << t("IMG_1.jpg.s.json") << true;
        QTest::newRow("cut to supplemental") << QStringList{t("IMG_1.jpg"), t("IMG_1.jpg.supplemental.json")}
                                             << t("IMG_1.jpg.supplemental.json") << true;
        // With both forms present the full supplemental-metadata name wins over the older one, so
        // the result does not hang on the order in which the folder lists them.
        QTest::newRow("full form before a cut one")
            << QStringList{t("IMG_1.jpg"), t("IMG_1.jpg.json"), t("IMG_1.jpg.supplemental-metadata.json")}
            << t("IMG_1.jpg.supplemental-metadata.json") << true;
        QTest::newRow("cut inside a long name") << QStringList{longName, cut + t(".json")} << cut + t(".json") << true;
        // The copy number moves: IMG_1(1).jpg belongs to IMG_1.jpg(1).json, with the number behind
        // the suffix. The original's sidecar lies beside it to show that the number decides, not
        // just the stem.
        QTest::newRow("copy, older form") << QStringList{t("IMG_1(1).jpg"), t("IMG_1.jpg(1).json"), t("IMG_1.jpg.json")}
                                          << t("IMG_1.jpg(1).json") << true;
        QTest::newRow("copy, 2024 form")
            << QStringList{t("IMG_1(1).jpg"), t("IMG_1.jpg.supplemental-metadata(1).json")}
            << t("IMG_1.jpg.supplemental-metadata(1).json") << true;
        // The copy number does not count towards the 46 characters. It is taken off the photo's
        // name, the rest is cut, and the number is put back before .json, giving 46 + 3 + 5 = 54
        // characters. The unnumbered sidecar beside it belongs to the original and must be left.
        QTest::newRow("copy of a long name") << QStringList{t("00100lrPORTRAIT_00100_BURST20191208205917060_COVER(1).jpg"),
                                                            cut + t("(1).json"), cut + t(".json")}
                                             << cut + t("(1).json") << true;
        // An edited copy has no sidecar in its own name, so its ending is taken off and the
        // original's is used. own is false in these rows: the moment may be borrowed, but the file
        // stays with the original.
        QTest::newRow("edited") << QStringList{t("IMG_1-edited.jpg"), t("IMG_1.jpg.supplemental-metadata.json")}
                                << t("IMG_1.jpg.supplemental-metadata.json") << false;
        QTest::newRow("edited in German") << QStringList{t("IMG_1-bearbeitet.jpg"), t("IMG_1.jpg.json")}
                                          << t("IMG_1.jpg.json") << false;
        QTest::newRow("edited in French") << QStringList{t("IMG_1-modifié.jpg"), t("IMG_1.jpg.json")}
                                          << t("IMG_1.jpg.json") << false;
        // The same word with é stored as the letter e and a combining accent, as some file systems
        // and archives hand names back. Compared code point by code point it differs from the
        // composed form, so the ending has to be matched in a normalised form.
        QTest::newRow("edited in French, decomposed")
            << QStringList{t("IMG_1-modifié.jpg").normalized(QString::NormalizationForm_D), t("IMG_1.jpg.json")}
            << t("IMG_1.jpg.json") << false;
        // Refusals.
        QTest::newRow("copy never takes the original's") << QStringList{t("IMG_1(1).jpg"), t("IMG_1.jpg.json")}
                                                         << QString() << false;
        QTest::newRow("original never takes a copy's") << QStringList{t("IMG_1.jpg"), t("IMG_1.jpg(1).json")}
                                                       << QString() << false;
        QTest::newRow("another suffix") << QStringList{t("IMG_1.jpeg"), t("IMG_1.jpg.json")} << QString() << false;
        // The sidecar's name begins with the photo's whole name, IMG_1.jp, yet goes on with g. A
        // plain test for a common beginning would take it, so what follows the name has to be
        // checked too.
        QTest::newRow("a shorter suffix") << QStringList{t("IMG_1.jp"), t("IMG_1.jpg.json")} << QString() << false;
        QTest::newRow("another stem") << QStringList{t("IMG_10.jpg"), t("IMG_1.jpg.json")} << QString() << false;
        // IMG_1.jpg.s.json could be the cut form for IMG_1.jpg or the older form for the file
        // IMG_1.jpg.s. As a file of that second name exists, the sidecar counts as that file's,
        // and the photo gets nothing. Without it, the row "cut to s" takes the same sidecar.
        QTest::newRow("the sidecar of a file named like the cut")
            << QStringList{t("IMG_1.jpg"), t("IMG_1.jpg.s"), t("IMG_1.jpg.s.json")} << QString() << false;
        // Only 40 characters of the name are left where the cut form keeps 46, so this is not a
        // name the exports would cut to, though it is a true beginning of the photo's.
        QTest::newRow("cut shorter than 46 inside the name")
            << QStringList{longName, longName.left(40) + t(".json")} << QString() << false;
        QTest::newRow("a folder") << QStringList{t("IMG_1.jpg"), t("IMG_1.jpg.json/")} << QString() << false;
        QTest::newRow("edited of another photo") << QStringList{t("IMG_1-edited.jpg"), t("IMG_2.jpg.json")}
                                                 << QString() << false;
        // The endings are matched as whole words from a known set: -edit is not -edited, and the
        // original's sidecar is refused.
        QTest::newRow("not an edited ending") << QStringList{t("IMG_1-edit.jpg"), t("IMG_1.jpg.json")} << QString()
                                              << false;
    }

    void sidecarNames()
    {
        QFETCH(QStringList, names);
        QFETCH(QString, sidecar);
        QFETCH(bool, own);
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        // Each .json file gets the photo's own name as its title, so a refusal in these rows
        // cannot come from a title that does not match: the names alone decide. A name ending in a
        // slash becomes a folder, which has to be passed over though its name fits.
        for (const QString &name : names) {
            if (name.endsWith(QLatin1Char('/')))
                QVERIFY(QDir().mkpath(tmp.filePath(name)));
            else
                QVERIFY(Fixtures::writeBytes(tmp.filePath(name), name.endsWith(t(".json")) ? sidecarJson(names.first(), t(kTaken)) : QByteArray("x")));
        }
        const QString photo = tmp.filePath(names.first());
        const XTakeoutSidecar found = findTakeoutSidecar(photo);
        // strPath is the full path, and empty when nothing was found. Rows without a sidecar
        // expect own to be false as well.
        QCOMPARE(found.strPath, sidecar.isEmpty() ? QString() : tmp.filePath(sidecar));
        QCOMPARE(found.bOwn, own);
        // What travels with the photo is its own only.
        QCOMPARE(findTakeoutSidecar(photo, true).strPath, own ? found.strPath : QString());
        // The same within a pass, where the folder's listing answers which names are there.
        const XTakeoutPassScope pass(XTakeoutPassScope::newPass());
        // The pass scope lives until the end of the function, so both lookups run inside it. They
        // are held against the result from outside a pass: the listing may save work but must not
        // change an answer.
        QCOMPARE(findTakeoutSidecar(photo).strPath, found.strPath);
        QCOMPARE(findTakeoutSidecar(photo, true).strPath, own ? found.strPath : QString());
    }

    // A sidecar that comes after a pass listed its folder is found by the next pass, even when
    // the folder's modification time says nothing changed (an unpacked archive sets it back).
    void sidecarAfterAListingFoundByTheNextPass()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString photo = tmp.filePath(t("IMG_1-edited.jpg"));
        QVERIFY(Fixtures::writeBytes(photo, "x"));
        // Read after the photo was written, so that putting these times back later hides the
        // sidecar's arrival and nothing else.
        struct stat before;
        QVERIFY(::stat(QFile::encodeName(tmp.path()).constData(), &before) == 0);
        qint64 seconds = 0;
        {
            // The inner block ends the pass before the sidecar is written. In that pass the folder
            // is listed while it holds the photo alone, and the answer is no.
            const XTakeoutPassScope pass(XTakeoutPassScope::newPass());
            QVERIFY(!takeoutTime(photo, seconds));
        }
        QVERIFY(!takeoutTime(photo, seconds));
        QVERIFY(
            Fixtures::writeBytes(tmp.filePath(t("IMG_1.jpg.json")), sidecarJson(t("IMG_1.jpg"), t(kTaken))));
        // utimensat takes the access time first and the modification time second. The path is
        // absolute, so AT_FDCWD has no effect.
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(tmp.path()).constData(), times, 0) == 0);
        // newPass starts a pass of its own, and this is what lets the sidecar be found: the
        // folder's modification time is the same as when the earlier pass listed it.
        const XTakeoutPassScope pass(XTakeoutPassScope::newPass());
        QVERIFY(takeoutTime(photo, seconds));
        QCOMPARE(seconds, qint64(1630519200));
    }

    // A listing kept from an earlier pass is taken only while the folder has not changed: a
    // sidecar that comes later, or goes, is seen by the next pass, even with the folder's
    // modification time set back. (The test trusts a listing made at once after a change.)
    void keptListingFollowsTheFolder()
    {
        // Set to 0 so that a listing made right after a change may be kept at once. The value is
        // read from the environment of the whole process, hence the guard below: it also runs when
        // a failed check leaves the function early, so later tests do not inherit it.
        qputenv("KADRELO_TAKEOUT_RACY_MS", "0");
        const auto unset = qScopeGuard([] { qunsetenv("KADRELO_TAKEOUT_RACY_MS"); });
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString photo = tmp.filePath(t("IMG_1-edited.jpg"));
        const QString sidecar = tmp.filePath(t("IMG_1.jpg.json"));
        QVERIFY(Fixtures::writeBytes(photo, "x"));
        struct stat before;
        QVERIFY(::stat(QFile::encodeName(tmp.path()).constData(), &before) == 0);
        // Past the clock's tick, so that each change below moves the folder's times.
        const auto tick = [] { QThread::msleep(30); };
        qint64 seconds = 0;
        // Two passes in a row: the first has to list the folder, the second can meet the listing
        // kept from the first. Both must give the same answer while the folder is unchanged.
        for (int pass = 0; pass < 2; ++pass) {
            tick();
            const XTakeoutPassScope scope(XTakeoutPassScope::newPass());
            QVERIFY(!takeoutTime(photo, seconds));
        }
        tick();
        QVERIFY(Fixtures::writeBytes(sidecar, sidecarJson(t("IMG_1.jpg"), t(kTaken))));
        // Writing the sidecar moves the folder's modification time, and this puts it back. The
        // call itself moves the folder's change time, which utimensat has no way to set back.
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(tmp.path()).constData(), times, 0) == 0);
        // The first of these passes must notice that the kept listing is out of date, in spite of
        // the old modification time. The second checks that the listing made in its place holds
        // the sidecar too.
        for (int pass = 0; pass < 2; ++pass) {
            tick();
            const XTakeoutPassScope scope(XTakeoutPassScope::newPass());
            QVERIFY(takeoutTime(photo, seconds));
            QCOMPARE(seconds, qint64(1630519200));
        }
        tick();
        // The opposite direction: now the kept listing names a sidecar that is gone. A pass that
        // trusted it would still report a file that cannot be read.
        QVERIFY(QFile::remove(sidecar));
        tick();
        const XTakeoutPassScope scope(XTakeoutPassScope::newPass());
        QVERIFY(!takeoutTime(photo, seconds));
    }

    // Two long names that begin alike share the cut sidecar name: only the photo its title
    // names takes its moment, and only that one takes it along.
    void cutSidecarTakenByItsTitleOnly()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        // Both names agree in their first 46 characters, up to the C of COVER and CROP, so the
        // file names cannot tell whose sidecar it is. The title inside holds the full name and
        // settles it.
        const QString a = t("00100lrPORTRAIT_00100_BURST20191208205917060_COVER.jpg");
        const QString b = t("00100lrPORTRAIT_00100_BURST20191208205917060_CROP.jpg");
        QVERIFY(Fixtures::writeBytes(tmp.filePath(a), "x"));
        QVERIFY(Fixtures::writeBytes(tmp.filePath(b), "x"));
        QVERIFY(Fixtures::writeBytes(tmp.filePath(a.left(46) + t(".json")), sidecarJson(a, t(kTaken))));
        qint64 seconds = 0;
        QVERIFY(takeoutTime(tmp.filePath(a), seconds));
        QCOMPARE(seconds, qint64(1630519200));
        // The second photo gets no moment at all. Taking the cut sidecar by its name alone would
        // give it the first photo's time without any sign of it.
        QVERIFY(!takeoutTime(tmp.filePath(b), seconds));
        const QString cut = tmp.filePath(a.left(46) + t(".json"));
        // The unique_ptr makes the pass last for one turn of the loop, and on the first turn there
        // is none. With b, the plain lookup must come back empty too, not just the one for the
        // sidecar that travels: the title is asked while searching.
        for (const bool inPass : {false, true}) {
            std::unique_ptr<XTakeoutPassScope> pass;
            if (inPass)
                pass.reset(new XTakeoutPassScope(XTakeoutPassScope::newPass()));
            QCOMPARE(findTakeoutSidecar(tmp.filePath(a), true).strPath, cut);
            QCOMPARE(findTakeoutSidecar(tmp.filePath(b), true).strPath, QString());
            QCOMPARE(findTakeoutSidecar(tmp.filePath(b)).strPath, QString());
        }
    }

    // What a sidecar holds: a damaged, cut short or non-UTF-8 file, or a timestamp of 0 or out
    // of range, gives nothing.
    void sidecarContents_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<qint64>("seconds"); ///< -1: nothing
        const QByteArray good = sidecarJson(t("IMG_1.jpg"), t(kTaken));
        QTest::newRow("as exported") << good << qint64(1630519200);
        // A timestamp written as a JSON number counts the same as one written as text.
        QTest::newRow("a number") << QByteArray("{\"photoTakenTime\": {\"timestamp\": 1630519200}}") << qint64(1630519200);
        // Half the text and the text with its colons replaced are no longer valid JSON. The whole
        // sidecar is then refused, and no timestamp is fished out of what is still legible.
        QTest::newRow("cut short") << good.left(good.size() / 2) << qint64(-1);
        QTest::newRow("damaged") << QByteArray(good).replace(':', ';') << qint64(-1);
        // The bytes 0xff and 0xfe cannot occur in UTF-8. The timestamp beside them is a good one,
        // so this row shows that a damaged title spoils the whole file.
        QTest::newRow("not UTF-8") << QByteArray("{\"title\": \"IMG\xff\xfe.jpg\", \"photoTakenTime\": {\"timestamp\": \"1630519200\"}}")
                                   << qint64(-1);
        QTest::newRow("zero") << sidecarJson(t("IMG_1.jpg"), t("0")) << qint64(-1);
        // 315532800 is 1 January 1980, so it falls below the range, while 99999999999 in the next
        // row lies beyond the year 5000. Zero and a negative value are refused as well, which
        // keeps a default value from filing photos under 1970.
        QTest::newRow("before 1990") << sidecarJson(t("IMG_1.jpg"), t("315532800")) << qint64(-1);
        QTest::newRow("far future") << sidecarJson(t("IMG_1.jpg"), t("99999999999")) << qint64(-1);
        QTest::newRow("negative") << sidecarJson(t("IMG_1.jpg"), t("-1630519200")) << qint64(-1);
        QTest::newRow("not digits") << sidecarJson(t("IMG_1.jpg"), t("1630519200.5")) << qint64(-1);
        // creationTime is no substitute: a sidecar without photoTakenTime gives nothing, even when
        // the other moment is in range.
        QTest::newRow("no taken time") << QByteArray("{\"title\": \"IMG_1.jpg\", \"creationTime\": {\"timestamp\": \"1630519200\"}}")
                                       << qint64(-1);
        QTest::newRow("an array") << QByteArray("[1630519200]") << qint64(-1);
        QTest::newRow("empty") << QByteArray() << qint64(-1);
        // Valid JSON with a good timestamp and 307200 filler bytes. Nothing but its size speaks
        // against it, so this row fails if the limit on what is read is lifted above that.
        QTest::newRow("too large") << QByteArray("{\"photoTakenTime\": {\"timestamp\": \"1630519200\"}, \"x\": \"")
                                          + QByteArray(300 * 1024, 'a') + QByteArray("\"}")
                                   << qint64(-1);
    }

    void sidecarContents()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(qint64, seconds);
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        QVERIFY(Fixtures::writeBytes(tmp.filePath(t("IMG_1.jpg")), "x"));
        QVERIFY(Fixtures::writeBytes(tmp.filePath(t("IMG_1.jpg.supplemental-metadata.json")), bytes));
        // Starts at -1 because read is compared only when a time was found. For the rows with -1
        // the return value is the whole check, and what read holds then is left open.
        qint64 read = -1;
        QCOMPARE(takeoutTime(tmp.filePath(t("IMG_1.jpg")), read), seconds >= 0);
        if (seconds >= 0)
            QCOMPARE(read, seconds);
        // Within a pass, where the listing says it is a regular file and the read tells its size.
        const XTakeoutPassScope pass(XTakeoutPassScope::newPass());
        read = -1;
        QCOMPARE(takeoutTime(tmp.filePath(t("IMG_1.jpg")), read), seconds >= 0);
        if (seconds >= 0)
            QCOMPARE(read, seconds);
    }

    // What stands under a sidecar's name but is no regular file is not read (a pipe would hold
    // the reader up for ever); a link to a sidecar is one. Outside a pass and within one.
    void sidecarNameOfAnotherKind()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        // The title says IMG_1.jpg, yet IMG_2.jpg is expected to take the moment through its link
        // below. The title is thus not held against a sidecar whose file name carries the photo's
        // full name, unlike with a cut name that two photos share.
        const QByteArray json = sidecarJson(t("IMG_1.jpg"), t(kTaken));
        for (const char *name : {"IMG_1.jpg", "IMG_2.jpg", "IMG_3.jpg"})
            QVERIFY(Fixtures::writeBytes(tmp.filePath(QString::fromLatin1(name)), "x"));
        // Opening a pipe for reading waits until some process opens it for writing, and none does
        // here. If the kind of file were not checked first, the test would hang instead of
        // failing.
        QVERIFY(::mkfifo(QFile::encodeName(tmp.filePath(t("IMG_1.jpg.json"))).constData(), 0600) == 0);
        QVERIFY(Fixtures::writeBytes(tmp.filePath(t("target.data")), json));
        // The link's target has a name that is no sidecar name. What counts is the link's own name
        // and the kind of file it leads to.
        QVERIFY(QFile::link(tmp.filePath(t("target.data")), tmp.filePath(t("IMG_2.jpg.json"))));
        // A link whose target does not exist. Its name is in the folder's listing, so within a
        // pass the name alone must not be taken as proof of a readable file.
        QVERIFY(QFile::link(tmp.filePath(t("missing.data")), tmp.filePath(t("IMG_3.jpg.json"))));
        for (const bool inPass : {false, true}) {
            std::unique_ptr<XTakeoutPassScope> pass;
            if (inPass)
                pass.reset(new XTakeoutPassScope(XTakeoutPassScope::newPass()));
            qint64 seconds = 0;
            QVERIFY2(!takeoutTime(tmp.filePath(t("IMG_1.jpg")), seconds), inPass ? "pass" : "alone");
            QVERIFY2(takeoutTime(tmp.filePath(t("IMG_2.jpg")), seconds), inPass ? "pass" : "alone");
            QCOMPARE(seconds, qint64(1630519200));
            QVERIFY2(!takeoutTime(tmp.filePath(t("IMG_3.jpg")), seconds), inPass ? "pass" : "alone");
        }
    }

    // A file without a capture time of its own takes the sidecar's moment (UTC, in local time)
    // with the setting; its own Exif time wins, and the sidecar comes before the name.
    void recordTakesSidecar_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("exif");
        QTest::addColumn<bool>("setting");
        QTest::addColumn<QString>("folder"); ///< "" skipped; "taken" the sidecar's local day
        QTest::addColumn<QString>("why");
        QTest::newRow("sidecar") << t("IMG_1.jpg") << QString() << true << t("taken") << t("Google 相册导出信息");
        // IMG_1.jpg holds no date, so with the sidecar switched off the file name cannot help out,
        // though DateFromFileName is on. The photo is left without a time.
        QTest::newRow("setting off") << t("IMG_1.jpg") << QString() << false << QString() << t("没有拍摄时间，跳过");
        QTest::newRow("exif wins") << t("IMG_1.jpg") << t("2020:01:02 03:04:05") << true << t("2020/01/02")
                                   << t("拍摄时间（原始） Exif.Photo.DateTimeOriginal");
        // The name says 4 March 2020 and the sidecar 1 September 2021. Both sources are switched
        // on, so the order between them decides, and the sidecar has to win.
        QTest::newRow("before the name") << t("IMG_20200304_050607.jpg") << QString() << true << t("taken")
                                         << t("Google 相册导出信息");
    }

    void recordTakesSidecar()
    {
        QFETCH(QString, name);
        QFETCH(QString, exif);
        QFETCH(bool, setting);
        QFETCH(QString, folder);
        QFETCH(QString, why);
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString path = tmp.filePath(name);
        QVERIFY(Fixtures::writeJpeg(path, {exif, {}, {}}));
        QVERIFY(Fixtures::writeBytes(path + t(".supplemental-metadata.json"), sidecarJson(name, t(kTaken))));
        XPath settings = dayFolders(tmp.filePath(t("dst")));
        settings.DateFromExport = setting;
        settings.DateFromFileName = true;
        // The expected day depends on the zone the test runs in: 18:00 UTC is 02:00 on 2 September
        // in Shanghai and 14:00 on 1 September in New York. A fixed folder in the rows would hold
        // in just one of them, hence the placeholder "taken".
        const QDateTime taken = QDateTime::fromSecsSinceEpoch(1630519200, Qt::UTC).toLocalTime();
        if (folder == t("taken"))
            folder = taken.toString(t("yyyy/MM/dd"));

        XFileRecord record;
        record.fiSrc = QFileInfo(path);
        // prepare returns 0 for the photo without a time as well. That it will be skipped is no
        // error and shows only in the reason and in the prediction below.
        QCOMPARE(record.prepare(settings), 0);
        QCOMPARE(record.strWhy, why);
        XPrediction prediction(settings);
        prediction.predict(record, 0);
        if (folder.isEmpty()) {
            QCOMPARE(record.iPredict, int(OutcomeSkip));
            return;
        }
        QCOMPARE(record.strDstSub, folder);
        if (why == t("Google 相册导出信息")) {
            // The moment from the sidecar is put into the Exif form of a capture text, in local
            // time, so it reads like a text from the picture itself.
            QCOMPARE(record.strPhotoText, taken.toString(t("yyyy:MM:dd hh:mm:ss")));
            QCOMPARE(fromSystemTime(record.stNewModify).toSecsSinceEpoch(), qint64(1630519200));
        }
    }

    // The sidecar travels with its photo and takes its new name; an edited copy leaves it to
    // the original. Through kadrelo-cli, with the time source in --why.
    void sidecarTravelsWithItsPhoto()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString src = tmp.filePath(t("src"));
        const QString dst = tmp.filePath(t("dst"));
        QVERIFY(QDir().mkpath(src));
        QVERIFY(Fixtures::writeJpeg(src + t("/IMG_1.jpg")));
        QVERIFY(Fixtures::writeJpeg(src + t("/IMG_1-edited.jpg")));
        // The sidecar is named in the cut form, and the edited copy beside the original borrows
        // from it. Both photos therefore get the same day, but one sidecar can go with just one of
        // them.
        QVERIFY(Fixtures::writeBytes(src + t("/IMG_1.jpg.supplemental-me.json"), sidecarJson(t("IMG_1.jpg"), t(kTaken))));
        QVERIFY(Fixtures::writeJpeg(src + t("/IMG_2.jpg")));
        QVERIFY(Fixtures::writeBytes(src + t("/IMG_2.jpg.json"), sidecarJson(t("IMG_2.jpg"), t(kTaken))));
        const QString day = QDateTime::fromSecsSinceEpoch(1630519200, Qt::UTC).toLocalTime().toString(t("yyyy/MM/dd"));
        // IMG_2.jpg's name is taken at the destination: it is renamed, and its sidecar with it.
        QVERIFY(QDir().mkpath(dst + QLatin1Char('/') + day));
        QVERIFY(Fixtures::writeBytes(dst + QLatin1Char('/') + day + t("/IMG_2.jpg"), "taken"));
        // KeepSrcFile=false makes the run move files, which the checks on the source folder below
        // need. With FileExistsOpt=1 a name already taken at the destination leads to a new name
        // for the incoming file, IMG_2-1.jpg here.
        const QStringList base{t("--set"), t("SrcPath=") + src, t("--set"), t("DstPath=") + dst,
                               t("--set"), t("PathRuleTime=7"), t("--set"), t("DateFromExport=true"),
                               t("--set"), t("KeepSrcFile=false"), t("--set"), t("FileExistsOpt=1"),
                               t("--set"), t("FileModTimeSrc=0"), t("--why")};
        int code = -1;
        const QList<QStringList> preview = runCli(QStringList(base) << t("preview"), &code);
        QCOMPARE(code, 0);
        // The edited copy is in the list too: it shows the export as its time source although the
        // sidecar is not its own.
        for (const char *name : {"IMG_1.jpg", "IMG_1-edited.jpg", "IMG_2.jpg"}) {
            const QStringList row = rowOf(preview, t(name));
            QCOMPARE(row.value(2), dst + QLatin1Char('/') + day);
            QCOMPARE(row.value(10), t("Google 相册导出信息"));
        }
        QCOMPARE(rowOf(preview, t("IMG_2.jpg")).value(3), t("IMG_2-1.jpg"));

        const QList<QStringList> tidy = runCli(QStringList(base) << t("tidy"), &code);
        QCOMPARE(code, 0);
        const QString folder = dst + QLatin1Char('/') + day + QLatin1Char('/');
        QVERIFY(QFile::exists(folder + t("IMG_1.jpg")));
        QVERIFY(QFile::exists(folder + t("IMG_1-edited.jpg")));
        // This photo kept its name, and its sidecar keeps the cut form it came with. The renamed
        // photo's sidecar, two checks on, is instead written in the full supplemental-metadata
        // form, although it came in the older one.
        QVERIFY(QFile::exists(folder + t("IMG_1.jpg.supplemental-me.json")));
        QVERIFY(QFile::exists(folder + t("IMG_2-1.jpg")));
        QVERIFY(QFile::exists(folder + t("IMG_2-1.jpg.supplemental-metadata.json")));
        // Moved, not copied: a sidecar left at the source would have lost its photo.
        QVERIFY(!QFile::exists(src + t("/IMG_1.jpg.supplemental-me.json")));
        QVERIFY(!QFile::exists(src + t("/IMG_2.jpg.json")));
        // Where it went, the sidecar is found again for its photo.
        qint64 seconds = 0;
        // The title inside still says IMG_2.jpg while the photo is now IMG_2-1.jpg. The lookup has
        // to go by the file name here, or a second tidy would lose the date.
        QVERIFY(takeoutTime(folder + t("IMG_2-1.jpg"), seconds));
        QCOMPARE(QFileInfo(folder + t("IMG_1.jpg")).lastModified().toSecsSinceEpoch(), qint64(1630519200));

        // The undo takes the sidecars back with their photos, under their own names.
        runCli({t("undo")}, &code);
        // undo is given no folders or settings, so it has to work from what the tidy run recorded.
        // IMG_2-1.jpg must become IMG_2.jpg again, and its sidecar must get back the older form of
        // its name, which cannot be told from the name it had at the destination.
        QCOMPARE(code, 0);
        QVERIFY(QFile::exists(src + t("/IMG_1.jpg.supplemental-me.json")));
        QVERIFY(QFile::exists(src + t("/IMG_2.jpg.json")));
        QVERIFY(QFile::exists(src + t("/IMG_2.jpg")));
        QVERIFY(!QFile::exists(folder + t("IMG_2-1.jpg.supplemental-metadata.json")));
    }

    // A capture text with its own UTC offset is a true instant: the new times are that instant
    // in every zone, the folder the photo's own wall-clock day, and the time source says the
    // offset. XMP dates come in only without an Exif time, with the setting, before the sidecar.
    void offsetsAndXmp_data()
    {
        QTest::addColumn<QString>("exif");          ///< DateTimeOriginal, "" none
        QTest::addColumn<QStringList>("tags");      ///< key=value pairs set on the picture
        QTest::addColumn<bool>("setting");          ///< DateFromExport
        QTest::addColumn<bool>("sidecar");          ///< a Takeout sidecar lies beside it
        QTest::addColumn<QString>("folder");        ///< "" skipped
        QTest::addColumn<QString>("instant");       ///< UTC of the new times, ISO; "" local wall
        QTest::addColumn<QString>("why");
        const QString original = t("拍摄时间（原始） Exif.Photo.DateTimeOriginal");
        // 0x9011 is the Exif tag OffsetTimeOriginal and 0x9010, in the next row, OffsetTime, which
        // is used when the first is missing. 23:30 at +09:00 is 14:30 UTC, while the folder stays
        // the day on the photographer's own clock.
        QTest::newRow("+09:00 original")
            << t("2021:09:01 23:30:00") << QStringList{t("Exif.Photo.0x9011=+09:00")} << false << false
            << t("2021/09/01") << t("2021-09-01T14:30:00Z") << t("拍摄时间（UTC+09:00） Exif.Photo.DateTimeOriginal");
        QTest::newRow("OffsetTime alone")
            << t("2021:09:01 23:30:00") << QStringList{t("Exif.Photo.0x9010=+09:00")} << false << false
            << t("2021/09/01") << t("2021-09-01T14:30:00Z") << t("拍摄时间（UTC+09:00） Exif.Photo.DateTimeOriginal");
        // A negative offset with minutes: 00:10 at -05:30 is 00:10 + 5:30 = 05:40 UTC. Applying
        // the sign to the hours alone would give 04:40.
        QTest::newRow("-05:30")
            << t("2021:09:01 00:10:00") << QStringList{t("Exif.Photo.0x9011=-05:30")} << false << false
            << t("2021/09/01") << t("2021-09-01T05:40:00Z") << t("拍摄时间（UTC-05:30） Exif.Photo.DateTimeOriginal");
        QTest::newRow("no offset") << t("2021:09:01 23:30:00") << QStringList() << false << false << t("2021/09/01")
                                   << QString() << original;
        // "+9" is not of the form sign, two digits, colon, two digits. It is dropped as if absent:
        // the text counts as local time, and the reason mentions no offset.
        QTest::newRow("offset not of the form")
            << t("2021:09:01 23:30:00") << QStringList{t("Exif.Photo.0x9011=+9")} << false << false << t("2021/09/01")
            << QString() << original;
        QTest::newRow("xmp with offset")
            << QString() << QStringList{t("Xmp.xmp.CreateDate=2021-09-01T23:30:00+09:00")} << true << false
            << t("2021/09/01") << t("2021-09-01T14:30:00Z") << t("XMP（UTC+09:00）");
        QTest::newRow("xmp exif date, local")
            << QString() << QStringList{t("Xmp.exif.DateTimeOriginal=2020-05-06T07:08:09")} << true << false
            << t("2020/05/06") << QString() << t("XMP");
        QTest::newRow("xmp photoshop date alone")
            << QString() << QStringList{t("Xmp.photoshop.DateCreated=2019-03-04")} << true << false << t("2019/03/04")
            << QString() << t("XMP");
        QTest::newRow("xmp before the sidecar")
            << QString() << QStringList{t("Xmp.xmp.CreateDate=2020-05-06T07:08:09")} << true << true << t("2020/05/06")
            << QString() << t("XMP");
        // An XMP value that does not parse does not end the search. The next source, the sidecar,
        // is asked, and the reason names that one.
        QTest::newRow("xmp not a date, the sidecar")
            << QString() << QStringList{t("Xmp.xmp.CreateDate=yesterday")} << true << true << t("sidecar")
            << t("2021-09-01T18:00:00Z") << t("Google 相册导出信息");
        QTest::newRow("xmp without the setting")
            << QString() << QStringList{t("Xmp.xmp.CreateDate=2020-05-06T07:08:09")} << false << false << QString()
            << QString() << t("没有拍摄时间，跳过");
        QTest::newRow("exif before xmp")
            << t("2021:09:01 23:30:00") << QStringList{t("Xmp.xmp.CreateDate=2020-05-06T07:08:09")} << true << false
            << t("2021/09/01") << QString() << original;
    }

    void offsetsAndXmp()
    {
        QFETCH(QString, exif);
        QFETCH(QStringList, tags);
        QFETCH(bool, setting);
        QFETCH(bool, sidecar);
        QFETCH(QString, folder);
        QFETCH(QString, instant);
        QFETCH(QString, why);
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString path = tmp.filePath(t("IMG_1.jpg"));
        QVERIFY(Fixtures::writeJpeg(path, {exif, {}, {}}));
        QList<QPair<QString, QString>> pairs;
        // Cut at the first equals sign: the part before it is the key, and the rest is the value,
        // including any further equals signs.
        for (const QString &tag : tags)
            pairs.append({tag.section(QLatin1Char('='), 0, 0), tag.section(QLatin1Char('='), 1)});
        if (!pairs.isEmpty())
            QVERIFY(Fixtures::setTags(path, pairs));
        // Named in the older form here, while recordTakesSidecar uses the 2024 form, so the record
        // is seen to work with both.
        if (sidecar)
            QVERIFY(Fixtures::writeBytes(path + t(".json"), sidecarJson(t("IMG_1.jpg"), t(kTaken))));
        if (folder == t("sidecar"))
            folder = QDateTime::fromSecsSinceEpoch(1630519200, Qt::UTC).toLocalTime().toString(t("yyyy/MM/dd"));
        XPath settings = dayFolders(tmp.filePath(t("dst")));
        settings.DateFromExport = setting;

        XFileRecord record;
        record.fiSrc = QFileInfo(path);
        QCOMPARE(record.prepare(settings), 0);
        QCOMPARE(record.strWhy, why);
        // prepare still returns 0 without a time, and iPhotoFlag at 0 says that none was found.
        // There is no folder or moment to compare, so the row ends here.
        if (folder.isEmpty()) {
            QCOMPARE(record.iPhotoFlag, 0);
            return;
        }
        QCOMPARE(record.strDstSub, folder);
        QDateTime expected;
        // Without an offset the capture text is a wall-clock time in the local zone. The expected
        // moment is made from the Exif text if there is one, otherwise from the value of the first
        // tag, which matches the order in which the record prefers them.
        if (instant.isEmpty()) {
            const QString text = !exif.isEmpty() ? exif : tags.first().section(QLatin1Char('='), 1);
            expected = parseCaptureTime(text);
        } else {
            expected = QDateTime::fromString(instant, Qt::ISODate);
        }
        // Seconds since 1970 are compared, as expected may be in UTC and the record's time in
        // local time. The two then agree whatever zone the test runs in.
        QCOMPARE(fromSystemTime(record.stNewModify).toSecsSinceEpoch(), expected.toSecsSinceEpoch());
        QCOMPARE(fromSystemTime(record.stNewCreate).toSecsSinceEpoch(), expected.toSecsSinceEpoch());

        XFileRecord done;
        done.fiSrc = QFileInfo(path);
        QCOMPARE(done.execute(settings), 0);
        const QFileInfo landed(settings.DstPath + QLatin1Char('/') + folder + t("/IMG_1.jpg"));
        QVERIFY2(landed.exists(), qPrintable(landed.filePath()));
        QCOMPARE(landed.lastModified().toSecsSinceEpoch(), expected.toSecsSinceEpoch());
    }

    // The same instant and folder through kadrelo-cli, with the offset in --why; an XMP-only
    // photo and libheif's HEIC likewise.
    void offsetInCli()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString src = tmp.filePath(t("src"));
        QVERIFY(QDir().mkpath(src));
        // Three photos that give their offset in different places: this one in Exif tags, the next
        // in an XMP date alone, the last in the Exif data of a HEIC made by libheif. The reason
        // column tells Exif and XMP apart.
        QVERIFY(Fixtures::writeJpeg(src + t("/tokyo.jpg"), {t("2021:09:01 23:30:00"), {}, {}}));
        QVERIFY(Fixtures::setTags(src + t("/tokyo.jpg"), {{t("Exif.Photo.0x9011"), t("+09:00")}}));
        QVERIFY(Fixtures::writeJpeg(src + t("/xmp.jpg")));
        QVERIFY(Fixtures::setTags(src + t("/xmp.jpg"), {{t("Xmp.xmp.CreateDate"), t("2021-09-01T23:30:00+09:00")}}));
        QVERIFY(QFile::copy(QFINDTESTDATA("data/heif/libheif-encoder.heic"), src + t("/libheif.heic")));
        const QString dst = tmp.filePath(t("dst"));
        int code = -1;
        const QList<QStringList> rows =
            runCli({t("--set"), t("SrcPath=") + src, t("--set"), t("DstPath=") + dst, t("--set"), t("PathRuleTime=7"),
                    t("--set"), t("FileModTimeSrc=0"), t("--set"), t("FileCreateTimeSrc=0"), t("--set"),
                    t("DateFromExport=true"), t("--set"), t("MoreFileTypes=true"), t("--why"), t("preview")},
                   &code);
        const QStringList xmp = rowOf(rows, t("xmp.jpg"));
        QCOMPARE(xmp.value(2), dst + t("/2021/09/01"));
        QCOMPARE(xmp.value(10), t("XMP（UTC+09:00）"));
        const QStringList heic = rowOf(rows, t("libheif.heic"));
        QCOMPARE(heic.value(2), dst + t("/2022/07/08"));
        QCOMPARE(heic.value(10), t("拍摄时间（UTC+09:00） Exif.Photo.DateTimeOriginal"));
        QCOMPARE(code, 0);
        const QStringList row = rowOf(rows, t("tokyo.jpg"));
        QCOMPARE(row.value(2), dst + t("/2021/09/01"));
        // Column 6 stays the text as the camera wrote it, 23:30, and is not converted to the zone
        // of the machine. Column 7 is where the offset takes effect.
        QCOMPARE(row.value(6), t("2021:09:01 23:30:00"));
        // Column 7, the new modification time, in local time here: the instant 14:30 UTC.
        QCOMPARE(row.value(7), QDateTime::fromString(t("2021-09-01T14:30:00Z"), Qt::ISODate).toLocalTime().toString(t("yyyy-MM-dd hh:mm:ss")));
        QCOMPARE(row.value(10), t("拍摄时间（UTC+09:00） Exif.Photo.DateTimeOriginal"));
    }

    // HEIC and AVIF from any writer: libheif's encoder (heif-enc 1.15, tests/data/heif) keeps
    // its Exif where the metadata library's reader does not look; a phone's HEIC reads as before;
    // a damaged one gives no date.
    void heifFromAnyWriter_data()
    {
        // In the rows "phone" and "cut" are no file names but tell the test to make the picture
        // itself. Other values name a file to copy.
        QTest::addColumn<QString>("file");   ///< in tests/data/heif, or "phone"/"cut" made here
        QTest::addColumn<QString>("text");   ///< capture text, "" none
        QTest::addColumn<QString>("why");
        QTest::newRow("libheif heic, +09:00") << t("libheif-encoder.heic") << t("2022:07:08 09:10:11")
                                              << t("拍摄时间（UTC+09:00） Exif.Photo.DateTimeOriginal");
        QTest::newRow("libheif avif") << t("libheif-encoder.avif") << t("2022:07:08 09:10:11")
                                      << t("拍摄时间（原始） Exif.Photo.DateTimeOriginal");
        QTest::newRow("phone heic") << t("phone") << t("2021:04:05 06:07:08") << t("拍摄时间（原始） Exif.Photo.DateTimeOriginal");
        QTest::newRow("libheif heic cut short") << t("cut") << QString() << t("没有拍摄时间，跳过");
    }

    void heifFromAnyWriter()
    {
        QFETCH(QString, file);
        QFETCH(QString, text);
        QFETCH(QString, why);
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        // The picture is stored as photo.heic in all rows, the AVIF one included, so its date has
        // to be found from the content whatever the suffix says.
        const QString path = tmp.filePath(t("photo.heic"));
        if (file == t("phone")) {
            QVERIFY(Fixtures::writeHeif(path, {text, {}, {}}));
        } else if (file == t("cut")) {
            // Keeps the first 400 bytes of a good file, so it still opens like a HEIC but breaks
            // off.
            QFile whole(QFINDTESTDATA("data/heif/libheif-encoder.heic"));
            QVERIFY(whole.open(QIODevice::ReadOnly));
            QVERIFY(Fixtures::writeBytes(path, whole.readAll().left(400)));
        } else {
            QVERIFY(QFile::copy(QFINDTESTDATA(QStringLiteral("data/heif/") + file), path));
        }
        XPath settings = dayFolders(tmp.filePath(t("dst")));
        settings.MoreFileTypes = true;
        XFileRecord record;
        record.fiSrc = QFileInfo(path);
        const int code = record.prepare(settings);
        // A damaged file may be reported as an error or come back as a photo without a time.
        // Either is accepted, but the capture text has to be empty, and the reason is compared
        // only when prepare returned 0.
        QVERIFY(code == 0 || file == t("cut"));
        QCOMPARE(record.strPhotoText, text);
        if (code == 0)
            QCOMPARE(record.strWhy, why);
        // The first ten characters of the text are the date: 2022:07:08 becomes the folder
        // 2022/07/08.
        if (!text.isEmpty())
            QCOMPARE(record.strDstSub, text.left(10).replace(QLatin1Char(':'), QLatin1Char('/')));
        // This file alone carries an offset among the rows: 09:10:11 at +09:00 is 00:10:11 UTC on
        // the same day.
        if (file == t("libheif-encoder.heic"))
            QCOMPARE(fromSystemTime(record.stNewModify).toUTC(), QDateTime(QDate(2022, 7, 8), QTime(0, 10, 11), Qt::UTC));
    }

    // The text form of the clock corrections: what it takes and what it refuses.
    void timeShiftForm_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("camera"); ///< of the first entry
        QTest::addColumn<qint64>("seconds");
        QTest::newRow("one hour") << t("Canon EOS 5D=+01:00:00") << true << t("Canon EOS 5D") << qint64(3600);
        // The sign covers the days and the time together: -(86400 + 2 * 3600 + 30 * 60) = -95400
        // seconds, not one day back and two and a half hours forward.
        QTest::newRow("days back") << t("NIKON D90=-1d02:30:00") << true << t("NIKON D90") << qint64(-95400);
        // The C++ literal stands for the text a\=b\;c\\d, so a backslash lets a camera's name hold
        // the equals sign, the semicolon and the backslash itself. A second entry follows, to show
        // that the escaped semicolon did not end the first one.
        QTest::newRow("escaped") << t("a\\=b\\;c\\\\d=+00:00:05;X=-00:01:00") << true << t("a=b;c\\d") << qint64(5);
        QTest::newRow("unknown camera of a folder") << t("未知相机 /home/me/DCIM=+00:10:00") << true
                                                    << t("未知相机 /home/me/DCIM") << qint64(600);
        // An empty text is valid and means no corrections, which is how the setting looks by
        // default. It differs from a malformed text by the return value, as the list is empty for
        // both.
        QTest::newRow("empty") << QString() << true << QString() << qint64(0);
        QTest::newRow("no sign") << t("A=01:00:00") << false << QString() << qint64(0);
        QTest::newRow("hour 24") << t("A=+24:00:00") << false << QString() << qint64(0);
        QTest::newRow("short field") << t("A=+1:00:00") << false << QString() << qint64(0);
        // A camera named twice is refused instead of letting one entry win, since the text would
        // not tell which was meant.
        QTest::newRow("camera twice") << t("A=+01:00:00;A=+02:00:00") << false << QString() << qint64(0);
        QTest::newRow("no camera") << t("=+01:00:00") << false << QString() << qint64(0);
        QTest::newRow("trailing separator") << t("A=+01:00:00;") << false << QString() << qint64(0);
        QTest::newRow("too many days") << t("A=+99999d00:00:00") << false << QString() << qint64(0);
    }

    void timeShiftForm()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(QString, camera);
        QFETCH(qint64, seconds);
        QList<XTimeShift> list;
        QCOMPARE(parseTimeShifts(text, list), ok);
        // A refused text leaves nothing in the list, not even the good entries before the bad one.
        // In "camera twice", for instance, the first entry is valid by itself.
        if (!ok || text.isEmpty()) {
            QVERIFY(list.isEmpty());
            return;
        }
        QCOMPARE(list.first().strCamera, camera);
        QCOMPARE(list.first().iSeconds, seconds);
        // Written again, the text reads back as the same list.
        QList<XTimeShift> again;
        // Goes through the whole list, so the second entry of the row "escaped" is checked here
        // though the table names only the first. The written text itself is not compared, just
        // what it means when read back.
        QVERIFY(parseTimeShifts(timeShiftsText(list), again));
        QCOMPARE(again.size(), list.size());
        for (int i = 0; i < list.size(); ++i) {
            QCOMPARE(again.at(i).strCamera, list.at(i).strCamera);
            QCOMPARE(again.at(i).iSeconds, list.at(i).iSeconds);
        }
    }

    // A shifted camera's photos move, folders and new times alike, previewed and tidied; a
    // second camera's stay; a file naming no camera is shifted by its folder's "未知相机" entry.
    // Through kadrelo-cli, with the correction in --why; a malformed form is refused.
    void shiftedCamera()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString src = tmp.filePath(t("src"));
        QVERIFY(QDir().mkpath(src));
        // The camera was left an hour and a half behind: 23:00 was really 00:30 the next day.
        QVERIFY(Fixtures::writeJpeg(src + t("/canon.jpg"), {t("2021:09:01 23:00:00"), {}, {}}));
        // The correction below names the camera by the Model text, Canon EOS 5D. The Make, Canon,
        // is not put in front of it a second time.
        QVERIFY(Fixtures::setTags(src + t("/canon.jpg"), {{t("Exif.Image.Make"), t("Canon")},
                                                          {t("Exif.Image.Model"), t("Canon EOS 5D")}}));
        QVERIFY(Fixtures::writeJpeg(src + t("/phone.jpg"), {t("2021:09:01 23:00:00"), {}, {}}));
        QVERIFY(Fixtures::setTags(src + t("/phone.jpg"), {{t("Exif.Image.Make"), t("Google")},
                                                          {t("Exif.Image.Model"), t("Pixel 5")}}));
        QVERIFY(Fixtures::writeJpeg(src + t("/plain.jpg"), {t("2021:09:01 10:00:00"), {}, {}}));
        const QString dst = tmp.filePath(t("dst"));
        // Files that name no camera are grouped by folder, under 未知相机, a space and the folder's
        // path. The path is put in without escaping, which works as long as it holds no equals
        // sign, semicolon or backslash.
        const QString shifts = t("Canon EOS 5D=+01:30:00;未知相机 ") + src + t("=-1d00:00:00");
        const QStringList base{t("--set"), t("SrcPath=") + src, t("--set"), t("DstPath=") + dst,
                               t("--set"), t("PathRuleTime=7"), t("--set"), t("FileModTimeSrc=0"),
                               t("--set"), t("FileCreateTimeSrc=0"), t("--set"), t("TimeShifts=") + shifts, t("--why")};
        const auto local = [](const char *text) {
            return QDateTime::fromString(QString::fromUtf8(text), t("yyyy-MM-dd hh:mm:ss")).toString(t("yyyy-MM-dd hh:mm:ss"));
        };
        int code = -1;
        const QList<QStringList> preview = runCli(QStringList(base) << t("preview"), &code);
        QCOMPARE(code, 0);
        const QStringList canon = rowOf(preview, t("canon.jpg"));
        // 23:00 on 1 September plus 01:30 is 00:30 on 2 September, so the correction has to come
        // before the day is chosen. Applied to the file times alone, it would leave the photo in
        // 2021/09/01.
        QCOMPARE(canon.value(2), dst + t("/2021/09/02"));
        QCOMPARE(canon.value(6), t("2021:09:01 23:00:00")); // the file's own text, as read
        QCOMPARE(canon.value(7), local("2021-09-02 00:30:00"));
        QCOMPARE(canon.value(8), local("2021-09-02 00:30:00"));
        QCOMPARE(canon.value(10), t("拍摄时间（已校正 +01:30:00） Exif.Photo.DateTimeOriginal"));
        // Same capture text as the Canon's, but no entry for its camera: it stays on 1 September,
        // and its reason mentions no correction.
        const QStringList phone = rowOf(preview, t("phone.jpg"));
        QCOMPARE(phone.value(2), dst + t("/2021/09/01"));
        QCOMPARE(phone.value(7), local("2021-09-01 23:00:00"));
        QCOMPARE(phone.value(10), t("拍摄时间（原始） Exif.Photo.DateTimeOriginal"));
        const QStringList plain = rowOf(preview, t("plain.jpg"));
        // This one names no camera and falls under the folder's entry: 10:00 on 1 September less
        // one day is 31 August, which also crosses a month.
        QCOMPARE(plain.value(2), dst + t("/2021/08/31"));
        QCOMPARE(plain.value(10), t("拍摄时间（已校正 -1d00:00:00） Exif.Photo.DateTimeOriginal"));

        // Read before the tidy run, so the comparison does not depend on the source file still
        // being there. If it cannot be opened the bytes are empty, and the comparison with the
        // tidied file fails.
        const QByteArray canonBytes = [&] {
            QFile f(src + t("/canon.jpg"));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        runCli(QStringList(base) << t("tidy"), &code);
        QCOMPARE(code, 0);
        const QFileInfo movedCanon(dst + t("/2021/09/02/canon.jpg"));
        QVERIFY(movedCanon.exists());
        QCOMPARE(movedCanon.lastModified().toString(t("yyyy-MM-dd hh:mm:ss")), local("2021-09-02 00:30:00"));
        QVERIFY(QFile::exists(dst + t("/2021/09/01/phone.jpg")));
        QCOMPARE(QFileInfo(dst + t("/2021/09/01/phone.jpg")).lastModified().toString(t("yyyy-MM-dd hh:mm:ss")),
                 local("2021-09-01 23:00:00"));
        QVERIFY(QFile::exists(dst + t("/2021/08/31/plain.jpg")));
        // The file's own bytes are never changed.
        QFile copied(movedCanon.filePath());
        QVERIFY(copied.open(QIODevice::ReadOnly));
        QCOMPARE(copied.readAll(), canonBytes);

        QByteArray err;
        // "1h" has neither the sign nor the two-digit fields. The run must stop with the setting's
        // name in its message instead of going on without the correction.
        runCli({t("--set"), t("SrcPath=") + src, t("--set"), t("TimeShifts=Canon=1h"), t("preview")}, &code, &err);
        QVERIFY(code != 0);
        QVERIFY2(err.contains("TimeShifts"), err.constData());
    }

    // Each new setting is in the file only while set, after the older ones, and read back.
    void settingsInFile_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("line");
        QTest::newRow("DayStartHour") << t("DayStartHour") << t("\"DayStartHour\": 4");
        QTest::newRow("DateFromExport") << t("DateFromExport") << t("\"DateFromExport\": true");
        QTest::newRow("TimeShifts") << t("TimeShifts") << t("\"TimeShifts\": \"Canon EOS 5D=+01:00:00\"");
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
        // Closed before saving again under the same name and opened anew afterwards, so that the
        // second read sees the new file from its start.
        read.close();
        QVERIFY(!offText.contains(key.toUtf8()));

        XPath on;
        // Sets the one setting the row is about and leaves the other two at their defaults, so the
        // saved file can differ by a single line.
        on.DayStartHour = key == t("DayStartHour") ? 4 : 0;
        on.DateFromExport = key == t("DateFromExport");
        on.TimeShifts = key == t("TimeShifts") ? t("Canon EOS 5D=+01:00:00") : QString();
        QCOMPARE(on.saveFile(file), 0);
        QVERIFY(read.open(QIODevice::ReadOnly));
        const QByteArray onText = read.readAll();
        read.close();
        // The file ends in a newline and a closing brace. Those two characters are cut off and the
        // new line is put in with a comma before it, so the text must match byte for byte: the
        // older settings unchanged and in order, the new one last.
        QCOMPARE(onText, offText.left(offText.size() - 2) + ",\n    " + line.toUtf8() + "\n}");
        XPath loaded;
        QCOMPARE(loaded.loadFile(file), 0);
        // The two settings the row leaves out are compared as well: a key missing from the file
        // has to read back as its default.
        QCOMPARE(loaded.DayStartHour, on.DayStartHour);
        QCOMPARE(loaded.DateFromExport, on.DateFromExport);
        QCOMPARE(loaded.TimeShifts, on.TimeShifts);
    }
};

// Starts the tests with a QCoreApplication and no GUI. The class with Q_OBJECT is defined in a
// .cpp file, so the moc output has to be included after it for the slots to be known.
QTEST_GUILESS_MAIN(TestPhotoTime)
#include "test_phototime.moc"
