// A phone's whole dump, copied off the phone today, tidied into a library that already holds
// part of it, by the command-line program: camera photos and videos by their own times,
// screenshots and chat-app images by the dates in their names, nothing filed by a name that only
// looks dated, each photo's bytes once in the library, nothing lost, the preview right about
// every row, and a second import that only skips. Run under a zone east and one west of UTC.
#include <QtTest>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include "fixtures.h"
#include "programrun.h"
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

/// Every regular file below folder: its path relative to folder, with its bytes.
QMap<QString, QByteArray> filesBelow(const QString &folder)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(folder).relativeFilePath(path), readAll(path));
    }
    return files;
}

QByteArray zone()
{
    const QByteArray tz = qgetenv("TZ");
    return tz.isEmpty() ? QByteArray("UTC") : tz;
}

/// A file of the dump: where it lies, what it is, and the day folder it must land in (empty
/// when it has no knowable day and must stay where it is).
struct DumpFile {
    QString path;     ///< below the source folder
    QString exif;     ///< an image's capture time, a movie's creation time (local); "" none
    QString day;      ///< "yyyy/MM/dd", or "" for no knowable day
    QString copyOf;   ///< a byte-for-byte copy of this other dump file
    int variant = 0;  ///< tells apart images that are otherwise alike
};

} // namespace

class TestPhoneDump : public QObject
{
    Q_OBJECT

    QTemporaryDir home;

    struct Run {
        int exitCode = -1;
        QList<QStringList> rows; ///< without the header
        QByteArray err;
    };

    static Run cli(const QStringList &args, const QString &workDir)
    {
        const Fixtures::ProgramRun ran = Fixtures::runProgram(QStringLiteral(KADRELO_CLI), args, workDir, {}, 120000);
        Run result;
        if (ran.exitCode < 0)
            return result;
        result.exitCode = ran.exitCode;
        result.err = ran.err;
        QString text = QString::fromUtf8(ran.out);
        if (text.endsWith(QLatin1Char('\n')))
            text.chop(1);
        const QStringList lines = text.split(QLatin1Char('\n'));
        for (qsizetype i = 1; i < lines.size(); ++i)
            result.rows << lines.at(i).split(QLatin1Char('\t'));
        return result;
    }

    static QList<DumpFile> dump()
    {
        // mmexport's milliseconds are 18:00 UTC on 1 September: the 2nd in Shanghai, the 1st
        // in New York.
        const QString mmDay = zone() == "Asia/Shanghai" ? t("2021/09/02") : t("2021/09/01");
        return {
            // The camera's own photos: Exif decides, also over a name that says otherwise.
            {t("DCIM/Camera/IMG_20210305_081530.jpg"), t("2021:03:05 08:15:30"), t("2021/03/05"), {}, 0},
            {t("DCIM/Camera/IMG_20210306_120000.jpg"), t("2021:03:07 07:00:00"), t("2021/03/07"), {}, 0},
            {t("DCIM/Camera/IMG_0001.jpg"), t("2021:04:10 09:00:00"), t("2021/04/10"), {}, 0},
            {t("DCIM/Camera/PXL_20210312_101112345.jpg"), {}, t("2021/03/12"), {}, 0},
            {t("DCIM/Camera/MVIMG_20210313_010203.jpg"), {}, t("2021/03/13"), {}, 0},
            {t("DCIM/Camera/PANO_20210314_235959.jpg"), {}, t("2021/03/14"), {}, 0},
            // A second camera counting the same numbers: another photo of the same name.
            {t("DCIM/Camera2/IMG_0001.jpg"), t("2021:04:10 10:00:00"), t("2021/04/10"), {}, 1},
            // Videos with their own times (23:30 local stays that day in every zone), and one
            // without any, dated by its name.
            {t("DCIM/Camera/VID_20210305_090000.mp4"), t("2021-03-05 09:00:00"), t("2021/03/05"), {}, 0},
            {t("DCIM/Camera/VID_0002.mp4"), t("2021-05-20 23:30:00"), t("2021/05/20"), {}, 0},
            {t("DCIM/Camera/VID_20210308_101010.mp4"), {}, t("2021/03/08"), {}, 0},
            // Screenshots and chat-app images: no Exif, their names carry the time.
            {t("Pictures/Screenshots/Screenshot_20210501-210007.png"), {}, t("2021/05/01"), {}, 0},
            {t("Pictures/Screenshots/Screenshot_2021-05-11-09-10-11-017_com.tencent.mm.jpg"), {}, t("2021/05/11"), {}, 0},
            {t("Pictures/WeiXin/mmexport1630519200250.jpg"), {}, mmDay, {}, 0},
            {t("Pictures/WeiXin/wx_camera_1631000000000.jpg"), {}, t("2021/09/07"), {}, 0},
            {t("WhatsApp/Media/WhatsApp Images/IMG-20210701-WA0003.jpg"), {}, t("2021/07/01"), {}, 0},
            {t("Desktop/微信图片_20210601120001.jpg"), {}, t("2021/06/01"), {}, 0},
            {t("Desktop/QQ图片20210611120001.jpg"), {}, t("2021/06/11"), {}, 0},
            {t("Desktop/2021-08-13 22.40.12.jpg"), {}, t("2021/08/13"), {}, 0},
            {t("Desktop/Screen Shot 2021-08-01 at 22.40.12.png"), {}, t("2021/08/01"), {}, 0},
            {t("Desktop/截屏2021-08-05 22.40.12.png"), {}, t("2021/08/05"), {}, 0},
            {t("Desktop/屏幕截图 2021-08-09 224012.png"), {}, t("2021/08/09"), {}, 0},
            // The same images again elsewhere in the dump.
            {t("Download/mmexport1630519200250.jpg"), {}, mmDay, t("Pictures/WeiXin/mmexport1630519200250.jpg"), 0},
            {t("Download/IMG_0001.jpg"), {}, t("2021/04/10"), t("DCIM/Camera/IMG_0001.jpg"), 0},
            // Names that only look dated: no day to know.
            {t("Pictures/IMG_1234.jpg"), {}, {}, {}, 0},
            {t("Pictures/WeiXin/mmexport99.jpg"), {}, {}, {}, 0},
            {t("Pictures/IMG_20211345_000000.jpg"), {}, {}, {}, 0},
            {t("Desktop/微信图片_202106011200011.jpg"), {}, {}, {}, 0},
        };
    }

    static bool writeDump(const QString &root, const QList<DumpFile> &files)
    {
        for (int i = 0; i < files.size(); ++i) {
            const DumpFile &f = files.at(i);
            const QString path = root + QLatin1Char('/') + f.path;
            if (!QDir().mkpath(QFileInfo(path).path()))
                return false;
            bool ok = false;
            if (!f.copyOf.isEmpty()) {
                ok = QFile::copy(root + QLatin1Char('/') + f.copyOf, path);
            } else if (f.path.endsWith(t(".mp4"))) {
                Fixtures::MovieTags tags;
                if (!f.exif.isEmpty())
                    tags.creation = Fixtures::movieSeconds(
                        QDateTime::fromString(f.exif, t("yyyy-MM-dd hh:mm:ss")).toUTC());
                ok = Fixtures::writeMovie(path, tags);
            } else if (f.path.endsWith(t(".png"))) {
                // A screenshot without Exif, of a size of its own so that no two are alike.
                QImage image(8 + i, 8, QImage::Format_RGB32);
                image.fill(QColor(10 * i % 256, 80, 160));
                ok = image.save(path, "PNG");
            } else {
                // Every image gets bytes of its own (an Exif comment of its own length).
                ok = Fixtures::writeJpeg(path, {f.exif, {}, {}}, 200 + 13 * i + f.variant);
            }
            if (!ok)
                return false;
        }
        return true;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        qputenv("XDG_STATE_HOME", QFile::encodeName(home.filePath(t("state"))));
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(t("data"))));
    }

    void dumpLandsRight()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString pristine = dir.filePath(t("pristine"));
        const QString src = dir.filePath(t("phone"));
        const QString dst = dir.filePath(t("library"));
        const QList<DumpFile> files = dump();
        QVERIFY(writeDump(pristine, files));
        const QMap<QString, QByteArray> original = filesBelow(pristine);
        QCOMPARE(original.size(), files.size());
        QVERIFY(QDir().mkpath(src));
        for (auto it = original.cbegin(); it != original.cend(); ++it) {
            QVERIFY(QDir().mkpath(QFileInfo(src + QLatin1Char('/') + it.key()).path()));
            QVERIFY(Fixtures::writeBytes(src + QLatin1Char('/') + it.key(), it.value()));
        }

        // The library holds part of the dump already: one photo as it is, and another camera's
        // IMG_0001 of that day.
        QVERIFY(QDir().mkpath(dst + t("/2021/03/05")));
        QVERIFY(QDir().mkpath(dst + t("/2021/04/10")));
        const QByteArray had = original.value(t("DCIM/Camera/IMG_20210305_081530.jpg"));
        QVERIFY(Fixtures::writeBytes(dst + t("/2021/03/05/IMG_20210305_081530.jpg"), had));
        QVERIFY(Fixtures::writeJpeg(dst + t("/2021/04/10/IMG_0001.jpg"), {t("2021:04:10 08:00:00"), {}, {}}, 999));
        const QMap<QString, QByteArray> libraryBefore = filesBelow(dst);

        XPath settings;
        settings.SrcPath = src;
        settings.DstPath = dst;
        settings.PathRuleTime = 7; // yyyy/MM/dd
        settings.PathRuleTimeStr = pathRuleFormat(7);
        settings.PathRuleTimeSrc = TimeSourcePhoto;
        settings.FileModTimeSrc = TimeSourcePhoto;
        settings.FileCreateTimeSrc = TimeSourcePhoto;
        settings.NoOrgTimeOpr = NoCaptureSkip;
        settings.FileExistsOpt = FileExistsSkipSame;
        settings.KeepSrcFile = false;
        settings.MoreFileTypes = true;
        const QString config = dir.filePath(t("Kadrelo.cfg"));
        QCOMPARE(settings.saveFile(config), 0);
        const QStringList args = {t("--config"), config, t("--set"), t("DateFromFileName=true"), t("--why")};

        const Run preview = cli(args + QStringList{t("preview")}, dir.path());
        QCOMPARE(preview.exitCode, 0);
        QCOMPARE(preview.rows.size(), files.size());
        const Run tidy = cli(args + QStringList{t("tidy")}, dir.path());
        QVERIFY2(tidy.exitCode == 0, tidy.err.constData());
        QCOMPARE(tidy.rows.size(), preview.rows.size());

        // The preview foresaw every row: the same folder, name and reason, and the outcome.
        int skippedSame = 0;
        for (int i = 0; i < tidy.rows.size(); ++i) {
            const QStringList &p = preview.rows.at(i);
            const QStringList &d = tidy.rows.at(i);
            const QString row = p.value(0) + QLatin1Char('/') + p.value(1);
            QCOMPARE(d.value(1), p.value(1));
            QVERIFY2(d.value(2) == p.value(2) && d.value(3) == p.value(3), qPrintable(row));
            QVERIFY2(d.value(10) == p.value(10), qPrintable(row + QLatin1Char(' ') + d.value(10)));
            const QString expected = p.value(9) == t("将跳过") ? t("跳过") : t("成功");
            QVERIFY2(d.value(9) == expected, qPrintable(row + QLatin1Char(' ') + d.value(9)));
            if (d.value(10).endsWith(t("目标处已有相同的文件")))
                ++skippedSame;
        }
        // The photo the library had, and the two copies inside the dump.
        QCOMPARE(skippedSame, 3);

        // Each file with a knowable day is in that day's folder under its name (or a numbered
        // one), and no file without one left the phone.
        const QMap<QString, QByteArray> library = filesBelow(dst);
        const QMap<QString, QByteArray> left = filesBelow(src);
        for (const DumpFile &f : files) {
            const QByteArray bytes = original.value(f.path);
            const QString name = QFileInfo(f.path).fileName();
            if (f.day.isEmpty()) {
                QVERIFY2(left.value(f.path) == bytes, qPrintable(f.path));
                for (auto it = library.cbegin(); it != library.cend(); ++it)
                    QVERIFY2(it.value() != bytes, qPrintable(f.path));
                continue;
            }
            const QString stem = f.day + QLatin1Char('/') + QFileInfo(name).completeBaseName();
            bool found = false;
            for (auto it = library.cbegin(); it != library.cend(); ++it)
                found |= it.key().startsWith(stem) && it.value() == bytes;
            QVERIFY2(found, qPrintable(f.path + t(" not in ") + f.day));
        }
        // The library holds each photo's bytes once, and what it had before as it was.
        QSet<QByteArray> seen;
        for (auto it = library.cbegin(); it != library.cend(); ++it) {
            const QByteArray sum = QCryptographicHash::hash(it.value(), QCryptographicHash::Sha256);
            QVERIFY2(!seen.contains(sum), qPrintable(it.key()));
            seen.insert(sum);
        }
        for (auto it = libraryBefore.cbegin(); it != libraryBefore.cend(); ++it)
            QCOMPARE(library.value(it.key()), it.value());
        QCOMPARE(library.value(t("2021/04/10/IMG_0001-1.jpg")), original.value(t("DCIM/Camera/IMG_0001.jpg")));
        QCOMPARE(library.value(t("2021/04/10/IMG_0001-2.jpg")), original.value(t("DCIM/Camera2/IMG_0001.jpg")));
        // Nothing lost: every file of the dump is in the library or still on the phone.
        for (auto it = original.cbegin(); it != original.cend(); ++it) {
            const bool kept = left.value(it.key()) == it.value();
            const bool filed = std::any_of(library.cbegin(), library.cend(), [&](const QByteArray &b) { return b == it.value(); });
            QVERIFY2(kept || filed, qPrintable(it.key()));
        }
        // The skipped copies stay on the phone: a copy elsewhere never removes a user's file.
        QVERIFY(left.contains(t("Pictures/WeiXin/mmexport1630519200250.jpg")));
        QVERIFY(left.contains(t("Download/IMG_0001.jpg")));
        QVERIFY(left.contains(t("DCIM/Camera/IMG_20210305_081530.jpg")));

        // The same phone imported again: every row a skip, the library unchanged.
        for (auto it = original.cbegin(); it != original.cend(); ++it) {
            QVERIFY(QDir().mkpath(QFileInfo(src + QLatin1Char('/') + it.key()).path()));
            QVERIFY(Fixtures::writeBytes(src + QLatin1Char('/') + it.key(), it.value()));
        }
        const Run again = cli(args + QStringList{t("tidy")}, dir.path());
        QCOMPARE(again.exitCode, 0);
        QCOMPARE(again.rows.size(), files.size());
        for (const QStringList &row : again.rows)
            QVERIFY2(row.value(9) == t("跳过"), qPrintable(row.join(QLatin1Char(' '))));
        QCOMPARE(filesBelow(dst), library);
        QCOMPARE(filesBelow(src), original);
    }
};

QTEST_GUILESS_MAIN(TestPhoneDump)
#include "test_phonedump.moc"
