// A phone and camera library: HEIC, AVIF, DNG and movies filed by their capture time beside the
// JPEGs taken with them, companion files travelling with their photo, and all of it behind a
// setting that leaves everything as it was while off. Run under a zone east and one west of UTC.
#include <QtTest>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <cstdio>
#include <dirent.h>
#include <memory>
#include <vector>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/qkadrelo.h"
#include "engine/listing.h"
#include "engine/xfilerecord.h"
#include "engine/xprediction.h"
#include "engine/xreadahead.h"
#include "engine/xsidecars.h"
#include "engine/xtidypass.h"
#include "history/xundo.h"
#include "fixtures.h"
#include "rules/xpath.h"
#include "timesrc/filetimes.h"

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

/// The names in folder, hidden ones included, sorted.
QStringList namesIn(const QString &folder)
{
    QDir dir(folder);
    QStringList names = dir.entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

/// Last-modification time, whole seconds since 1970.
qint64 modifiedSeconds(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return qint64(st.st_mtim.tv_sec);
}

QStringList listed(const QString &folder, bool more)
{
    QStringList names;
    XPath settings;
    searchImageFolder(
        folder, 1, settings, [&](const QFileInfo &info) { names << info.fileName(); }, {}, more);
    return names;
}

constexpr int kCannotMount = 77;

/// Runs body in a child process with a mount namespace of its own, so that whatever it mounts
/// vanishes with it; its result (kCannotMount where mounting is not allowed), or 128 plus the
/// signal that ended it.
template <typename Body>
int inOwnMountNamespace(Body body)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(kCannotMount);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

class TestMoreTypes : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir home; ///< journals and the trash of the tests, never the user's
    std::unique_ptr<QTemporaryDir> tmp;
    QString src, dst;

    /// Settings of a tidy into dst by capture time, day folders, capture time as file times,
    /// files without a capture time skipped.
    XPath tidySettings() const
    {
        XPath s;
        s.SrcPath = src;
        s.DstPath = dst;
        s.PathRuleTime = 7;
        s.PathRuleTimeStr = pathRuleFormat(7); // yyyy/MM/dd
        s.PathRuleTimeSrc = TimeSourcePhoto;
        s.FileModTimeSrc = TimeSourcePhoto;
        s.FileCreateTimeSrc = TimeSourcePhoto;
        s.NoOrgTimeOpr = NoCaptureSkip;
        s.KeepSrcFile = false;
        s.MoreFileTypes = true;
        return s;
    }

    std::vector<QFileInfo> search(const XPath &settings) const
    {
        std::vector<QFileInfo> files;
        searchImageFolder(
            settings.SrcPath, 1, settings, [&](const QFileInfo &info) { files.push_back(info); }, {},
            settings.MoreFileTypes);
        return files;
    }

    /// What a preview expects of every listed file: the code the tidy will give and the name
    /// the file will take, as "code name".
    QStringList preview(const XPath &settings) const
    {
        QStringList expected;
        XPrediction prediction(settings);
        for (const QFileInfo &info : search(settings)) {
            XFileRecord record;
            record.fiSrc = info;
            prediction.predict(record, record.prepare(settings));
            const int code = record.iPredict == OutcomeSkip ? 1 : record.iPredict >= OutcomeUnreadable ? -1 : 0;
            expected << QString::number(code) + QLatin1Char(' ') + record.strDstFinal;
        }
        return expected;
    }

    /// Runs the execute step on every listed file as one pass, as the program does; their
    /// result codes, in list order. With journal, the pass keeps a journal, finished at the end.
    QList<int> tidy(const XPath &settings, QList<XFileRecord> *records = nullptr, QString *journal = nullptr)
    {
        const std::vector<QFileInfo> files = search(settings);
        QList<int> codes;
        XTidyPass pass;
        if (journal && pass.openJournal(settings) != 0)
            return {-200};
        // The sources are read ahead on two threads, as the program reads them.
        QStringList paths;
        for (const QFileInfo &info : files)
            paths << info.filePath();
        XReadAhead ahead(paths, 2, 0, {}, settings.MoreFileTypes);
        for (const QFileInfo &info : files) {
            XFileRecord record;
            record.fiSrc = info;
            record.preRead = ahead.take(int(codes.size()));
            codes << record.execute(settings, &pass);
            if (records)
                records->append(record);
        }
        if (pass.flush() != 0)
            codes << -100;
        if (journal) {
            *journal = pass.journal()->fileName();
            if (pass.journal()->finish(int(codes.count(0)), int(codes.count(-1)), int(codes.count(1))) != 0)
                codes << -300;
        }
        return codes;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        qputenv("HOME", QFile::encodeName(home.path()));
        qputenv("XDG_STATE_HOME", QFile::encodeName(home.filePath(QStringLiteral("state"))));
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral("data"))));
    }

    void init()
    {
        tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(tmp->isValid());
        src = tmp->filePath(QStringLiteral("src"));
        dst = tmp->filePath(QStringLiteral("dst"));
        QVERIFY(QDir().mkpath(src));
    }

    void cleanup()
    {
        tmp.reset();
    }

    // A day's photos and movies land in that day's folder, whatever the zone: the movies store
    // their creation time in UTC, which at 23:30 local time is the next day west of UTC and the
    // same day's afternoon east of it. Each new file gets that local moment as its times.
    void mixedDayFiledTogether()
    {
        const auto local = [](int h, int m, int s) {
            return QDateTime(QDate(2021, 5, 20), QTime(h, m, s), Qt::LocalTime);
        };
        struct Photo {
            const char *name;
            QDateTime taken;
        };
        const Photo photos[] = {
            {"IMG_0001.jpg", local(23, 29, 0)},  {"IMG_0002.HEIC", local(23, 29, 10)},
            {"IMG_0003.dng", local(23, 29, 20)}, {"IMG_0004.avif", local(23, 29, 30)},
            {"VID_0005.mp4", local(23, 30, 0)},  {"VID_0006.MOV", local(23, 30, 0)},
        };
        for (const Photo &p : photos) {
            const QString path = src + QLatin1Char('/') + QLatin1String(p.name);
            const QString text = p.taken.toString(t("yyyy:MM:dd hh:mm:ss"));
            const Fixtures::ExifDates dates{text, text, {}};
            const QByteArray name(p.name);
            bool ok = false;
            if (name.endsWith(".jpg"))
                ok = Fixtures::writeJpeg(path, dates);
            else if (name.endsWith(".HEIC"))
                ok = Fixtures::writeHeif(path, dates, "heic");
            else if (name.endsWith(".avif"))
                ok = Fixtures::writeHeif(path, dates, "avif");
            else if (name.endsWith(".dng"))
                ok = Fixtures::writeDng(path, dates);
            else {
                Fixtures::MovieTags tags;
                tags.brand = name.endsWith(".MOV") ? QByteArray("qt  ") : QByteArray("isom");
                tags.headerVersion = name.endsWith(".MOV") ? 1 : 0;
                tags.creation = Fixtures::movieSeconds(p.taken.toUTC());
                ok = Fixtures::writeMovie(path, tags);
            }
            QVERIFY2(ok, p.name);
        }
        QVERIFY(Fixtures::writeBytes(src + t("/notes.txt"), "text"));

        // A read made ahead without the setting is not taken for one with it: read again.
        {
            const XPath settings = tidySettings();
            const std::vector<QFileInfo> files = search(settings);
            QStringList paths;
            for (const QFileInfo &info : files)
                paths << info.filePath();
            XReadAhead plain(paths, 2);
            for (int i = 0; i < int(files.size()); ++i) {
                XFileRecord record;
                record.fiSrc = files[size_t(i)];
                record.preRead = plain.take(i);
                QCOMPARE(record.prepare(settings), 0);
                QCOMPARE(record.strPhotoText, photos[i].taken.toString(t("yyyy:MM:dd hh:mm:ss")));
            }
        }

        QList<XFileRecord> records;
        const QList<int> codes = tidy(tidySettings(), &records);
        QCOMPARE(codes, QList<int>(6, 0));
        const QString day = dst + t("/2021/05/20");
        QStringList expected;
        for (const Photo &p : photos)
            expected << QLatin1String(p.name);
        expected.sort();
        QCOMPARE(namesIn(day), expected);
        QCOMPARE(namesIn(src), QStringList{t("notes.txt")});
        for (int i = 0; i < records.size(); ++i) {
            const Photo &p = photos[i];
            QCOMPARE(records.at(i).fiSrc.fileName(), QLatin1String(p.name));
            // The capture column shows the local moment in the Exif form.
            QCOMPARE(records.at(i).strPhotoText, p.taken.toString(t("yyyy:MM:dd hh:mm:ss")));
            QCOMPARE(modifiedSeconds(day + QLatin1Char('/') + QLatin1String(p.name)), p.taken.toSecsSinceEpoch());
        }
    }

    // On the night New York's clocks go back, 01:30 local comes twice: at 05:30 UTC and at 06:30
    // UTC. Movies that know their instant keep it for their file times; the wall time names the
    // folder. A date written with an offset other than the local zone's is a wall time, as an
    // Exif time is.
    void clocksGoBack_data()
    {
        QTest::addColumn<QByteArray>("first");  // how each movie gives its time: "header", or a
        QTest::addColumn<QByteArray>("second"); // QuickTime creation date as written
        QTest::newRow("movie header") << QByteArray("header") << QByteArray("header");
        QTest::newRow("creation date with its offset")
            << QByteArray("2023-11-05T01:30:00-0400") << QByteArray("2023-11-05T01:30:00-0500");
        QTest::newRow("creation date in UTC") << QByteArray("2023-11-05T05:30:00Z") << QByteArray("2023-11-05T06:30:00Z");
    }

    void clocksGoBack()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        const QDateTime instants[2] = {QDateTime(QDate(2023, 11, 5), QTime(5, 30), Qt::UTC),
                                       QDateTime(QDate(2023, 11, 5), QTime(6, 30), Qt::UTC)};
        const QByteArray written[2] = {first, second};
        const QString names[2] = {t("VID_1.mp4"), t("VID_2.mp4")};
        qint64 expected[2];
        for (int i = 0; i < 2; ++i) {
            Fixtures::MovieTags tags;
            if (written[i] == "header")
                tags.creation = Fixtures::movieSeconds(instants[i]);
            else
                tags.appleDate = written[i];
            QVERIFY(Fixtures::writeMovie(src + QLatin1Char('/') + names[i], tags));
            // Where the written wall time is not this zone's time of the instant, it is taken as
            // a local wall time (in New York it always is this zone's).
            const QString wall = t("2023:11:05 01:30:00");
            const bool local = written[i] == "header" || written[i].endsWith('Z')
                || instants[i].toLocalTime().toString(t("yyyy:MM:dd hh:mm:ss")) == wall;
            expected[i] = local ? instants[i].toSecsSinceEpoch()
                                : QDateTime(QDate(2023, 11, 5), QTime(1, 30), Qt::LocalTime).toSecsSinceEpoch();
        }
        if (qgetenv("TZ") == "America/New_York") {
            QCOMPARE(expected[0], instants[0].toSecsSinceEpoch());
            QCOMPARE(expected[1], instants[1].toSecsSinceEpoch());
        }
        QList<XFileRecord> records;
        QCOMPARE(tidy(tidySettings(), &records), QList<int>(2, 0));
        const QString day = dst + t("/2023/11/05");
        QCOMPARE(namesIn(day), (QStringList{names[0], names[1]}));
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(modifiedSeconds(day + QLatin1Char('/') + names[i]), expected[i]);
            QCOMPARE(fromSystemTime(records.at(i).stNewModify).toSecsSinceEpoch(), expected[i]);
        }
    }

    // With the setting off the search lists none of the new types, and the companion of a
    // listed photo stays where it is.
    void offListsNoneAndMovesNoCompanion()
    {
        for (const char *name : {"a.jpg", "b.heic", "c.HEIF", "d.avif", "e.cr2", "f.CR3", "g.nef", "h.nrw", "i.arw",
                                 "j.sr2", "k.srf", "l.dng", "m.orf", "n.rw2", "o.pef", "p.raf", "q.srw", "r.mp4",
                                 "s.MOV", "t.m4v", "u.3gp", "a.xmp", "a.jpg.xmp", "b.aae"})
            QVERIFY(Fixtures::writeBytes(src + QLatin1Char('/') + QLatin1String(name), name));
        QCOMPARE(listed(src, false), QStringList{t("a.jpg")});
        QCOMPARE(listed(src, true).size(), 21);

        QVERIFY(Fixtures::writeJpeg(src + t("/a.jpg"), {t("2021:05:20 10:00:00"), {}, {}}));
        XPath settings = tidySettings();
        settings.MoreFileTypes = false;
        QCOMPARE(tidy(settings), QList<int>{0});
        QCOMPARE(namesIn(dst + t("/2021/05/20")), QStringList{t("a.jpg")});
        QVERIFY(QFile::exists(src + t("/a.xmp")) && QFile::exists(src + t("/a.jpg.xmp")));
    }

    // A companion goes where its photo goes, under the photo's new name, in the same way, and
    // the photo and its companions clash as one: under the skip option a taken companion name
    // skips them all, under the rename option they all take the first number free for all.
    void companionsFollow_data()
    {
        QTest::addColumn<int>("option");
        QTest::addColumn<bool>("keep");
        QTest::addColumn<bool>("timesOnly");
        QTest::addColumn<QString>("photo");
        QTest::addColumn<QStringList>("companions");
        QTest::addColumn<QStringList>("present"); // in the destination folder before
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("arrived"); // name in the destination <- source name
        QTest::addColumn<QStringList>("stayed");  // left in the source folder

        const QStringList raw{t("IMG_1.xmp"), t("IMG_1.DNG.xmp")};
        const QStringList none;
        QTest::newRow("move") << 0 << false << false << t("IMG_1.DNG") << raw << none << 0
                              << QStringList{t("IMG_1.DNG<IMG_1.DNG"), t("IMG_1.DNG.xmp<IMG_1.DNG.xmp"),
                                             t("IMG_1.xmp<IMG_1.xmp")}
                              << none;
        QTest::newRow("copy") << 0 << true << false << t("IMG_1.DNG") << raw << none << 0
                              << QStringList{t("IMG_1.DNG<IMG_1.DNG"), t("IMG_1.DNG.xmp<IMG_1.DNG.xmp"),
                                             t("IMG_1.xmp<IMG_1.xmp")}
                              << QStringList{t("IMG_1.DNG"), t("IMG_1.DNG.xmp"), t("IMG_1.xmp")};
        QTest::newRow("heic and its edits") << 0 << false << false << t("IMG_2.HEIC") << QStringList{t("IMG_2.AAE")}
                                            << none << 0
                                            << QStringList{t("IMG_2.AAE<IMG_2.AAE"), t("IMG_2.HEIC<IMG_2.HEIC")}
                                            << none;
        QTest::newRow("rename, photo name taken")
            << 1 << false << false << t("IMG_1.DNG") << raw << QStringList{t("IMG_1.DNG")} << 0
            << QStringList{t("IMG_1-1.DNG<IMG_1.DNG"), t("IMG_1-1.DNG.xmp<IMG_1.DNG.xmp"), t("IMG_1-1.xmp<IMG_1.xmp"),
                           t("IMG_1.DNG<")}
            << none;
        QTest::newRow("rename, companion name taken")
            << 1 << false << false << t("IMG_1.DNG") << raw << QStringList{t("IMG_1.xmp"), t("IMG_1-1.DNG.xmp")} << 0
            << QStringList{t("IMG_1-1.DNG.xmp<"), t("IMG_1-2.DNG<IMG_1.DNG"), t("IMG_1-2.DNG.xmp<IMG_1.DNG.xmp"),
                           t("IMG_1-2.xmp<IMG_1.xmp"), t("IMG_1.xmp<")}
            << none;
        QTest::newRow("rename, copy") << 1 << true << false << t("IMG_1.DNG") << raw << QStringList{t("IMG_1.DNG")} << 0
                                      << QStringList{t("IMG_1-1.DNG<IMG_1.DNG"), t("IMG_1-1.DNG.xmp<IMG_1.DNG.xmp"),
                                                     t("IMG_1-1.xmp<IMG_1.xmp"), t("IMG_1.DNG<")}
                                      << QStringList{t("IMG_1.DNG"), t("IMG_1.DNG.xmp"), t("IMG_1.xmp")};
        QTest::newRow("skip, companion name taken")
            << 0 << false << false << t("IMG_1.DNG") << raw << QStringList{t("IMG_1.xmp")} << 1
            << QStringList{t("IMG_1.xmp<")} << QStringList{t("IMG_1.DNG"), t("IMG_1.DNG.xmp"), t("IMG_1.xmp")};
        QTest::newRow("skip, photo name taken")
            << 0 << false << false << t("IMG_1.DNG") << raw << QStringList{t("IMG_1.DNG")} << 1
            << QStringList{t("IMG_1.DNG<")} << QStringList{t("IMG_1.DNG"), t("IMG_1.DNG.xmp"), t("IMG_1.xmp")};
        // The old companion goes with the old photo it described; nothing is left aside.
        QTest::newRow("overwrite") << 2 << false << false << t("IMG_1.DNG") << raw
                                   << QStringList{t("IMG_1.DNG"), t("IMG_1.xmp")} << 0
                                   << QStringList{t("IMG_1.DNG<IMG_1.DNG"), t("IMG_1.DNG.xmp<IMG_1.DNG.xmp"),
                                                  t("IMG_1.xmp<IMG_1.xmp")}
                                   << none;
        QTest::newRow("overwrite, only a companion taken")
            << 2 << true << false << t("IMG_1.DNG") << raw << QStringList{t("IMG_1.DNG.xmp")} << 0
            << QStringList{t("IMG_1.DNG<IMG_1.DNG"), t("IMG_1.DNG.xmp<IMG_1.DNG.xmp"), t("IMG_1.xmp<IMG_1.xmp")}
            << QStringList{t("IMG_1.DNG"), t("IMG_1.DNG.xmp"), t("IMG_1.xmp")};
        QTest::newRow("times only") << 0 << false << true << t("IMG_1.DNG") << raw << none << 0 << none
                                    << QStringList{t("IMG_1.DNG"), t("IMG_1.DNG.xmp"), t("IMG_1.xmp")};
        QTest::newRow("names beyond ASCII")
            << 1 << false << false << t("照片 été.DNG") << QStringList{t("照片 été.xmp"), t("照片 été.DNG.XMP")}
            << QStringList{t("照片 été.DNG")} << 0
            << QStringList{t("照片 été-1.DNG<照片 été.DNG"), t("照片 été-1.DNG.XMP<照片 été.DNG.XMP"),
                           t("照片 été-1.xmp<照片 été.xmp"), t("照片 été.DNG<")}
            << none;
        // Upper-case endings and a companion of another photo's stem.
        QTest::newRow("upper case, other stem left")
            << 0 << false << false << t("DSC_7.nef") << QStringList{t("DSC_7.XMP"), t("DSC_77.xmp"), t("DSC_7.txt")}
            << none << 0 << QStringList{t("DSC_7.XMP<DSC_7.XMP"), t("DSC_7.nef<DSC_7.nef")}
            << QStringList{t("DSC_7.txt"), t("DSC_77.xmp")};
    }

    void companionsFollow()
    {
        QFETCH(int, option);
        QFETCH(bool, keep);
        QFETCH(bool, timesOnly);
        QFETCH(QString, photo);
        QFETCH(QStringList, companions);
        QFETCH(QStringList, present);
        QFETCH(int, code);
        QFETCH(QStringList, arrived);
        QFETCH(QStringList, stayed);

        const QString taken = t("2021:05:20 10:00:00");
        const Fixtures::ExifDates dates{taken, {}, {}};
        const QString photoPath = src + QLatin1Char('/') + photo;
        if (photo.endsWith(t(".HEIC")))
            QVERIFY(Fixtures::writeHeif(photoPath, dates, "heic"));
        else
            QVERIFY(Fixtures::writeDng(photoPath, dates));
        // Every file says what it is, so each can be told where it ends up.
        for (const QString &name : companions)
            QVERIFY(Fixtures::writeBytes(src + QLatin1Char('/') + name, "companion " + name.toUtf8()));
        const QString day = dst + t("/2021/05/20");
        QVERIFY(QDir().mkpath(day));
        for (const QString &name : present)
            QVERIFY(Fixtures::writeBytes(day + QLatin1Char('/') + name, "present " + name.toUtf8()));
        const QByteArray photoBytes = readAll(photoPath);

        XPath settings = tidySettings();
        settings.FileExistsOpt = option;
        settings.KeepSrcFile = keep;
        settings.OnlyModFileTime = timesOnly;
        // The preview foresees what the tidy does, companions and all.
        const QStringList foreseen = preview(settings);
        QList<XFileRecord> records;
        QCOMPARE(tidy(settings, &records), QList<int>{code});
        // (The times-only mode names no new file.)
        if (!timesOnly)
            QCOMPARE(foreseen, QStringList{QString::number(code) + QLatin1Char(' ') + records.value(0).strDstFinal});

        QStringList names;
        for (const QString &entry : arrived) {
            const QString name = entry.section(QLatin1Char('<'), 0, 0);
            const QString from = entry.section(QLatin1Char('<'), 1);
            names << name;
            const QByteArray bytes = readAll(day + QLatin1Char('/') + name);
            if (from.isEmpty())
                QCOMPARE(bytes, "present " + name.toUtf8());
            else if (from == photo)
                QCOMPARE(bytes, photoBytes);
            else
                QCOMPARE(bytes, "companion " + from.toUtf8());
        }
        QCOMPARE(namesIn(day), names);
        QCOMPARE(namesIn(src), stayed);
    }

    // A raw file and the JPEG of the same shot, a phone picture and its live movie: each pair
    // lands in one folder, also with the default options (copy, skip on a clash), and the
    // companions named after the stem go once, with the raw file or the picture.
    void pairsLandTogether()
    {
        const QDateTime taken(QDate(2021, 5, 20), QTime(23, 30, 0), Qt::LocalTime);
        const QString text = taken.toString(t("yyyy:MM:dd hh:mm:ss"));
        const Fixtures::ExifDates dates{text, {}, {}};
        QVERIFY(Fixtures::writeJpeg(src + t("/DSC_1.JPG"), dates));
        QVERIFY(Fixtures::writeDng(src + t("/DSC_1.NEF"), dates));
        QVERIFY(Fixtures::writeBytes(src + t("/DSC_1.xmp"), "raw edits"));
        QVERIFY(Fixtures::writeHeif(src + t("/IMG_2.HEIC"), dates, "heic"));
        Fixtures::MovieTags live;
        live.brand = "qt  ";
        live.creation = Fixtures::movieSeconds(taken.toUTC());
        QVERIFY(Fixtures::writeMovie(src + t("/IMG_2.MOV"), live));
        QVERIFY(Fixtures::writeBytes(src + t("/IMG_2.AAE"), "picture edits"));

        XPath settings = tidySettings();
        settings.KeepSrcFile = true;
        settings.FileExistsOpt = FileExistsSkip;
        QCOMPARE(tidy(settings), QList<int>(4, 0));
        const QString day = dst + t("/2021/05/20");
        QCOMPARE(namesIn(day), (QStringList{t("DSC_1.JPG"), t("DSC_1.NEF"), t("DSC_1.xmp"), t("IMG_2.AAE"),
                                            t("IMG_2.HEIC"), t("IMG_2.MOV")}));
        QCOMPARE(namesIn(src).size(), 6);

        // Moved, the companions go with their owner and the others find none left.
        QDir(dst).removeRecursively();
        settings.KeepSrcFile = false;
        QCOMPARE(tidy(settings), QList<int>(4, 0));
        QCOMPARE(namesIn(day).size(), 6);
        QCOMPARE(namesIn(src), QStringList());
    }

    // The journal holds the companions' moves and replacements: an undo takes them back with
    // their photos, and what they replaced comes back from the trash.
    void undoTakesCompanionsBack()
    {
        const Fixtures::ExifDates dates{t("2021:05:20 10:00:00"), {}, {}};
        QVERIFY(Fixtures::writeDng(src + t("/IMG_1.DNG"), dates));
        QVERIFY(Fixtures::writeBytes(src + t("/IMG_1.xmp"), "edits 1"));
        QVERIFY(Fixtures::writeBytes(src + t("/IMG_1.DNG.xmp"), "darktable 1"));
        QVERIFY(Fixtures::writeHeif(src + t("/IMG_2.HEIC"), dates, "heic"));
        QVERIFY(Fixtures::writeBytes(src + t("/IMG_2.AAE"), "edits 2"));
        const QString day = dst + t("/2021/05/20");
        QVERIFY(QDir().mkpath(day));
        QVERIFY(Fixtures::writeBytes(day + t("/IMG_1.xmp"), "old edits"));
        const auto contents = [](const QString &folder) {
            QStringList out;
            for (const QString &name : namesIn(folder))
                out << name + QLatin1Char('=') + QString::fromLatin1(readAll(folder + QLatin1Char('/') + name).toHex());
            return out;
        };
        const QStringList srcBefore = contents(src);
        const QStringList dayBefore = contents(day);

        XPath settings = tidySettings();
        settings.FileExistsOpt = FileExistsOverwrite;
        QString journal;
        QCOMPARE(tidy(settings, nullptr, &journal), (QList<int>{0, 0}));
        QCOMPARE(namesIn(src), QStringList());
        QCOMPARE(readAll(day + t("/IMG_1.xmp")), QByteArray("edits 1"));

        XUndo undo;
        QCOMPARE(undo.open(journal), 0);
        QCOMPARE(undo.count(), 6); // two photos, three companions, one replaced
        QCOMPARE(undo.run(), 0);
        QCOMPARE(undo.iFailed + undo.iRefused, 0);
        QCOMPARE(contents(src), srcBefore);
        QCOMPARE(contents(day), dayBefore);
    }

    // A companion that cannot follow stays where it was, nothing is lost, and the row says so:
    // the photo's own transfer is a success, with the companion named in its note.
    void companionThatCannotFollowIsReported()
    {
        QVERIFY(Fixtures::writeDng(src + t("/IMG_1.DNG"), {t("2021:05:20 10:00:00"), {}, {}}));
        QVERIFY(Fixtures::writeBytes(src + t("/IMG_1.xmp"), "mine"));
        const QString day = dst + t("/2021/05/20");
        // A folder under the companion's name is no file to replace, even under overwrite.
        QVERIFY(QDir().mkpath(day + t("/IMG_1.xmp")));
        XPath settings = tidySettings();
        settings.FileExistsOpt = FileExistsOverwrite;
        QList<XFileRecord> records;
        QCOMPARE(tidy(settings, &records), QList<int>{0});
        QVERIFY(QFile::exists(day + t("/IMG_1.DNG")));
        QCOMPARE(readAll(src + t("/IMG_1.xmp")), QByteArray("mine"));
        QCOMPARE(records.value(0).strError, QString());
        QVERIFY2(records.value(0).strNote.startsWith(t("附属文件未能随照片整理：IMG_1.xmp")),
                 qPrintable(records.value(0).strNote));
        QCOMPARE(namesIn(day), (QStringList{t("IMG_1.DNG"), t("IMG_1.xmp")}));
    }

    // A destination disk too full for the companion: the photo arrives (a success), the
    // companion stays whole at its source, nothing half-written is left beside the photo, and
    // the row's note says so.
    void companionOnFullDisk()
    {
        const QString card = tmp->filePath(QStringLiteral("card"));
        QVERIFY(QDir().mkpath(card));
        QVERIFY(Fixtures::writeDng(src + t("/IMG_1.DNG"), {t("2021:05:20 10:00:00"), {}, {}}));
        const QByteArray companion(600 * 1024, 'x');
        QVERIFY(Fixtures::writeBytes(src + t("/IMG_1.xmp"), companion));
        const int result = inOwnMountNamespace([&] {
            if (::mount("kadrelo-test", QFile::encodeName(card).constData(), "tmpfs", 0, "size=256k") != 0)
                return kCannotMount;
            XPath settings = tidySettings();
            settings.DstPath = card;
            XFileRecord record;
            record.fiSrc = QFileInfo(src + t("/IMG_1.DNG"));
            if (record.execute(settings) != 0)
                return 10;
            if (!record.strNote.contains(t("IMG_1.xmp")) || !record.strError.isEmpty())
                return 11;
            if (namesIn(card + t("/2021/05/20")) != QStringList{t("IMG_1.DNG")})
                return 12;
            if (namesIn(src) != QStringList{t("IMG_1.xmp")} || readAll(src + t("/IMG_1.xmp")) != companion)
                return 13;
            return 0;
        });
        if (result == kCannotMount)
            QSKIP("no file system can be mounted here");
        QCOMPARE(result, 0);
    }

    // The companions found for a photo: the stem and the whole name, the ending in any case
    // where the folder is listed (in upper or lower case where it cannot be), one file reached
    // under two names once; and those named after the stem go with the raw file, not its JPEG.
    void companionNames_data()
    {
        QTest::addColumn<bool>("listed");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("listed") << true
                                << QStringList{t("A.cr2.xmp>B-1.cr2.xmp"), t("A.XMP>B-1.XMP"), t("A.Xmp>B-1.Xmp"),
                                               t("A.AAE>B-1.AAE"), t("A.aae>B-1.aae"), t("|"), t("A.XMP"),
                                               t("A.Xmp"), t("A.AAE"), t("A.aae")};
        QTest::newRow("asked by name") << false
                                       << QStringList{t("A.cr2.xmp>B-1.cr2.xmp"), t("A.XMP>B-1.XMP"),
                                                      t("A.AAE>B-1.AAE"), t("A.aae>B-1.aae"), t("|"), t("A.XMP"),
                                                      t("A.AAE"), t("A.aae")};
    }

    void companionNames()
    {
        QFETCH(bool, listed);
        QFETCH(QStringList, expected);
        for (const char *name : {"A.cr2", "A.xmp", "A.cr2.xmp", "A.aae", "A.AAE", "A.Xmp", "AB.xmp", "A.jpg"})
            QVERIFY(Fixtures::writeBytes(src + QLatin1Char('/') + QLatin1String(name), name));
        // What a file system that ignores case shows: A.XMP is A.xmp.
        QCOMPARE(::link(QFile::encodeName(src + t("/A.xmp")).constData(),
                        QFile::encodeName(src + t("/A.XMP")).constData()),
                 0);
        const auto names = [this] {
            QStringList out;
            XSidecars found;
            found.find(src + t("/A.cr2"));
            for (int i = 0; i < found.size(); ++i)
                out << QFileInfo(found.source(i)).fileName() + QLatin1Char('>')
                           + QFileInfo(found.target(i, t("/x/"), t("B-1.cr2"))).fileName();
            // The JPEG of the same shot leaves them alone; alone, it takes them.
            found.find(src + t("/A.jpg"));
            out << t("|");
            if (!found.isEmpty())
                return out << t("JPEG took them");
            QFile::rename(src + t("/A.cr2"), src + t("/A.cr2.away"));
            found.find(src + t("/A.jpg"));
            for (int i = 0; i < found.size(); ++i)
                out << QFileInfo(found.source(i)).fileName();
            return out;
        };
        if (listed) {
            QCOMPARE(names(), expected);
            return;
        }
        // A folder that cannot be listed but whose names can be asked for: only for another
        // user than root, who lists anything.
        QVERIFY(QFile::setPermissions(tmp->path(), QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther
                                                       | QFile::ReadOwner | QFile::WriteOwner));
        QCOMPARE(::chmod(QFile::encodeName(src).constData(), 0733), 0);
        const pid_t pid = ::fork();
        QVERIFY(pid >= 0);
        if (pid == 0) {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(2);
            if (::opendir(QFile::encodeName(src).constData()))
                ::_exit(3);
            const QStringList got = names();
            if (got != expected)
                std::fprintf(stderr, "got %s\n", qPrintable(got.join(QLatin1Char(' '))));
            ::_exit(got == expected ? 0 : 1);
        }
        int status = 0;
        QCOMPARE(::waitpid(pid, &status, 0), pid);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }

    // The window: the check box below the times-only box, bound to the setting, lists again
    // when ticked, and with the setting off the file written is the file of before.
    void windowCheckBox()
    {
        const QString oldCwd = QDir::currentPath();
        QVERIFY(QDir::setCurrent(tmp->path()));
        QKadrelo::warningBox = [](QWidget *, const QString &, const QString &) {};
        QVERIFY(Fixtures::writeBytes(src + t("/a.jpg"), "x"));
        QVERIFY(Fixtures::writeBytes(src + t("/b.heic"), "x"));
        XPath stored;
        stored.SrcPath = src;
        QCOMPARE(stored.saveFile(t("./Kadrelo.cfg")), 0);
        const QByteArray before = readAll(t("./Kadrelo.cfg"));
        {
            QKadrelo w;
            auto *box = w.findChild<QCheckBox *>(t("cbMoreFileTypes"));
            auto *timesOnly = w.findChild<QCheckBox *>(t("cbOnlyModFileTime"));
            auto *list = w.findChild<QTreeWidget *>(t("twFileList"));
            QVERIFY(box && timesOnly && list);
            QCOMPARE(box->text(), t("同时整理 HEIC、RAW 和视频文件"));
            QVERIFY(!box->isChecked());
            w.show();
            QVERIFY(QTest::qWaitForWindowExposed(&w));
            QVERIFY(box->mapTo(&w, QPoint()).y() > timesOnly->mapTo(&w, QPoint()).y());
            QCOMPARE(list->topLevelItemCount(), 1);
            box->setChecked(true);
            QCOMPARE(list->topLevelItemCount(), 2);
            QCOMPARE(list->topLevelItem(1)->text(1), t("b.heic"));
            QVERIFY(w.close());
        }
        XPath saved;
        QCOMPARE(saved.loadFile(t("./Kadrelo.cfg")), 0);
        QVERIFY(saved.MoreFileTypes);
        {
            QKadrelo w;
            auto *box = w.findChild<QCheckBox *>(t("cbMoreFileTypes"));
            QVERIFY(box->isChecked());
            QCOMPARE(w.findChild<QTreeWidget *>(t("twFileList"))->topLevelItemCount(), 2);
            box->setChecked(false);
            QCOMPARE(w.findChild<QTreeWidget *>(t("twFileList"))->topLevelItemCount(), 1);
            QVERIFY(w.close());
        }
        QCOMPARE(readAll(t("./Kadrelo.cfg")), before);
        QDir::setCurrent(oldCwd);
    }
};

QTEST_MAIN(TestMoreTypes)
#include "test_moretypes.moc"
