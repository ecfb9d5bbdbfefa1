// The file record: photo time and its fallback, destination, new times, the execute step on disk,
// and the row's ownership of its record.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include <QApplication>
#include <QProcess>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <future>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/qfiletreeitem.h"
#include "engine/rowtexts.h"
#include "engine/xfilerecord.h"
#include "engine/xtidypass.h"
#include "fixtures.h"
#include "platform/filetimecalendar.h"
#include "platform/leftovers.h"
#include "rules/pathtext.h"
#include "rules/xpath.h"
#include "timesrc/filetimes.h"

namespace {

const QString kPhotoText = QStringLiteral("2021:02:03 04:05:06");
const QDateTime kPhotoLocal(QDate(2021, 2, 3), QTime(4, 5, 6));

uint64_t ticks(const SYSTEMTIME &st)
{
    FILETIME ft{};
    SystemTimeToFileTime(&st, &ft);
    return fileTimeTicks(ft);
}

uint64_t ticks(const QDateTime &local)
{
    return ticks(toSystemTime(local));
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

/// Every entry of a folder, hidden ones included, sorted.
QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

/// Every entry of a folder with its content (empty for anything but a regular file), by the
/// bytes of its name: names here may hold any byte.
QMap<QByteArray, QByteArray> rawEntries(const QString &folder)
{
    QMap<QByteArray, QByteArray> out;
    const QByteArray path = QFile::encodeName(folder);
    DIR *dir = opendir(path.constData());
    if (!dir)
        return out;
    while (const dirent *e = readdir(dir)) {
        const QByteArray name(e->d_name);
        if (name == "." || name == "..")
            continue;
        QByteArray content;
        const int fd = ::open((path + '/' + name).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat sb;
        if (fd >= 0 && fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode)) {
            char buffer[65536];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
                content.append(buffer, n);
        }
        if (fd >= 0)
            ::close(fd);
        out.insert(name, content);
    }
    closedir(dir);
    return out;
}

/// Removes a tree whatever bytes its names hold (QDir cannot name every one of them).
void removeTree(const QString &path)
{
    nftw(QFile::encodeName(path).constData(),
         [](const char *entry, const struct stat *, int, FTW *) { return ::remove(entry) == 0 ? 0 : 0; }, 16,
         FTW_DEPTH | FTW_PHYS);
}

bool writeRaw(const QByteArray &path, const QByteArray &bytes)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    return ::close(fd) == 0 && ok;
}

/// The mark of a process that has ended: what a killed pass's names carry.
QByteArray deadMark()
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--print-mark")});
    if (!child.waitForFinished(30000) || child.exitCode() != 0)
        return QByteArray();
    return child.readAllStandardOutput().trimmed();
}

/// Lifts a file-size limit when it leaves scope.
struct FileSizeLimit {
    rlimit old{};
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit lim = old;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old); }
};

} // namespace

class TestFileRecord : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir tmp;

    QString src() const { return tmp.path() + QStringLiteral("/src"); }
    QString dst() const { return tmp.path() + QStringLiteral("/dst"); }

    /// A JPEG in the source folder; an empty text stores no Exif date.
    QString photo(const QString &name, const QString &original = kPhotoText, int padding = 0)
    {
        const QString path = src() + QLatin1Char('/') + name;
        // A short name for the making, so that names up to the longest allowed can be made.
        const QString made = QFileInfo(path).path() + QStringLiteral("/.making.jpg");
        if (!QDir().mkpath(QFileInfo(path).path())
            || !Fixtures::writeJpeg(made, {original, QString(), QString()}, padding) || !QFile::rename(made, path))
            return QString();
        return path;
    }

    static XPath settings()
    {
        XPath s;
        s.PathRuleTimeSrc = TimeSourcePhoto;
        s.PathRuleTimeStr = QStringLiteral("yyyy/MM/dd");
        s.FileModTimeSrc = TimeSourcePhoto;
        s.FileCreateTimeSrc = TimeSourcePhoto;
        s.NoOrgTimeOpr = NoCaptureEarlier;
        s.FileExistsOpt = FileExistsSkip;
        s.KeepSrcFile = true;
        s.ReserveAttribute = false;
        return s;
    }

    static XFileRecord *record(const QString &path)
    {
        auto *r = new XFileRecord;
        r->fiSrc = QFileInfo(path);
        return r;
    }

private slots:
    void init()
    {
        QVERIFY(tmp.isValid());
        removeTree(src());
        removeTree(dst());
        QVERIFY(QDir().mkpath(src()));
    }

    void photoTime_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("local"); // what the text means; invalid when it means no date

        const auto row = [](const char *text, const QDateTime &local) {
            QTest::newRow(text) << QString::fromUtf8(text) << local;
        };
        row("1989:12:31 23:59:59", QDateTime(QDate(1989, 12, 31), QTime(23, 59, 59)));
        row("1990:01:01 00:00:00", QDateTime(QDate(1990, 1, 1), QTime(0, 0)));
        row("1990:01:01 12:00:00", QDateTime(QDate(1990, 1, 1), QTime(12, 0)));
        row("3000:12:31 12:00:00", QDateTime(QDate(3000, 12, 31), QTime(12, 0)));
        row("3000:12:31 23:59:59", QDateTime(QDate(3000, 12, 31), QTime(23, 59, 59)));
        row("3001:01:01 00:00:00", QDateTime(QDate(3001, 1, 1), QTime(0, 0)));
        row("3001:01:01 12:00:00", QDateTime(QDate(3001, 1, 1), QTime(12, 0)));
        row("0000:00:00 00:00:00", QDateTime());
        row("2021:02:30 10:00:00", QDateTime());
        row("2021:02:0", QDateTime());
        row("", QDateTime());
    }

    // The capture time counts when its UTC date lies in 1990..3000, else the fallback applies.
    void photoTime()
    {
        QFETCH(QString, text);
        QFETCH(QDateTime, local);
        const QString path = photo(QStringLiteral("p.jpg"), text);
        QVERIFY(!path.isEmpty());
        QVERIFY(Fixtures::setTimes(path, QDateTime(QDate(2005, 6, 7), QTime(8, 9, 10))));

        std::unique_ptr<XFileRecord> r(record(path));
        QCOMPARE(r->collectTimes(NoCaptureEarlier), 0);
        QCOMPARE(r->strPhotoText, text);

        const int utcYear = local.isValid() ? local.toUTC().date().year() : 0;
        const bool accepted = utcYear >= 1990 && utcYear <= 3000;
        QCOMPARE(r->iPhotoFlag, accepted ? 1 : 0);
        const uint64_t expected = accepted ? ticks(local) : ticks(QDateTime(QDate(2005, 6, 7), QTime(8, 9, 10)));
        QCOMPARE(fileTimeTicks(r->ftPhoto), expected);
        QCOMPARE(ticks(r->stPhoto), expected);
    }

    void fallback_data()
    {
        QTest::addColumn<int>("option");
        QTest::addColumn<int>("modifyShift"); // days from the creation time; 0 = the same second
        QTest::addColumn<QString>("expect");

        QTest::newRow("0, modification earlier") << 0 << -3000 << "modify";
        QTest::newRow("1, modification earlier") << 1 << -3000 << "modify";
        QTest::newRow("1, creation earlier") << 1 << 2 << "create";
        QTest::newRow("1, equal") << 1 << 0 << "modify";
        QTest::newRow("2") << 2 << 2 << "modify";
        QTest::newRow("3") << 3 << -3000 << "create";
        QTest::newRow("4") << 4 << -3000 << "now";
        QTest::newRow("unknown") << 7 << -3000 << "zero";
    }

    void fallback()
    {
        QFETCH(int, option);
        QFETCH(int, modifyShift);
        QFETCH(QString, expect);
        const QString path = photo(QStringLiteral("p.jpg"), QString());
        QVERIFY(!path.isEmpty());
        const QDateTime born = fileCreationTime(QFileInfo(path));
        QVERIFY(Fixtures::setTimes(path, born.addDays(modifyShift)));

        std::unique_ptr<XFileRecord> r(record(path));
        SYSTEMTIME before, after;
        GetSystemTime(&before);
        QCOMPARE(r->collectTimes(option), 0);
        GetSystemTime(&after);
        QCOMPARE(r->iPhotoFlag, 0);

        const QFileInfo now(path);
        const uint64_t photo = fileTimeTicks(r->ftPhoto);
        QCOMPARE(ticks(r->stPhoto), photo);
        if (expect == QLatin1String("modify"))
            QCOMPARE(photo, ticks(now.lastModified()));
        else if (expect == QLatin1String("create"))
            QCOMPARE(photo, ticks(fileCreationTime(now)));
        else if (expect == QLatin1String("now"))
            QVERIFY(photo >= ticks(before) && photo <= ticks(after));
        else
            QCOMPARE(photo, uint64_t(0));
    }

    void destination_data()
    {
        QTest::addColumn<int>("source");
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("sub");

        QTest::newRow("photo") << 0 << "yyyy年/MM月dd日" << "2021年/02月03日";
        QTest::newRow("modification") << 1 << "yyyy/MM/dd" << "2019/07/08";
        QTest::newRow("now") << 3 << "yyyy-MM-dd" << QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
        QTest::newRow("unknown source") << 9 << "yyyy/MM/dd" << "";
    }

    void destination()
    {
        QFETCH(int, source);
        QFETCH(QString, format);
        QFETCH(QString, sub);
        const QString path = photo(QStringLiteral("IMG_0001.JPG"));
        QVERIFY(!path.isEmpty());
        QVERIFY(Fixtures::setTimes(path, QDateTime(QDate(2019, 7, 8), QTime(9, 10, 11))));

        std::unique_ptr<XFileRecord> r(record(path));
        QCOMPARE(r->collectTimes(NoCaptureEarlier), 0);
        QCOMPARE(r->makeDestination(QStringLiteral("D:/Photos"), source, format), 0);
        QCOMPARE(r->strDstRoot, QStringLiteral("D:/Photos"));
        QCOMPARE(r->strDstSub, sub);
        QCOMPARE(r->strDstName, QStringLiteral("IMG_0001.JPG"));

        QCOMPARE(r->makeNewTimes(TimeSourcePhoto, TimeSourceModify, TimeSourceModify), 0);
        const QStringList cols = recordColumnTexts(*r);
        QCOMPARE(cols.size(), 7);
        QCOMPARE(cols.at(0), sub.isEmpty() ? QStringLiteral("D:/Photos") : QStringLiteral("D:/Photos/") + sub);
        QCOMPARE(cols.at(2), QStringLiteral("2019-07-08 09:10:11"));
        QCOMPARE(cols.at(4), kPhotoText);
        QCOMPARE(cols.at(5), QStringLiteral("2019-07-08 09:10:11"));
        QCOMPARE(cols.at(6), QStringLiteral("2021-02-03 04:05:06"));
    }

    void clash_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("option");
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("landed"); // folder/name relative to the root; empty when skipped

        const QString day = QStringLiteral("yyyy/MM/dd");
        const QStringList none;
        QTest::newRow("free") << "photo.jpg" << "dst" << day << 0 << none << 0 << "2021/02/03/photo.jpg";
        QTest::newRow("skip") << "photo.jpg" << "dst" << day << 0 << QStringList{"photo.jpg"} << 1 << "";
        QTest::newRow("rename") << "photo.jpg" << "dst" << day << 1 << QStringList{"photo.jpg", "photo-1.jpg"}
                                << 0 << "2021/02/03/photo-2.jpg";
        QTest::newRow("rename dots") << "a.b.jpg" << "dst" << day << 1 << QStringList{"a.b.jpg"} << 0
                                     << "2021/02/03/a.b-1.jpg";
        QTest::newRow("rename no dot") << "scan" << "dst/v.2" << day << 1 << QStringList{"scan"} << 0
                                       << "2021/02/03/scan-1";
        QTest::newRow("overwrite") << "photo.jpg" << "dst" << day << 2 << QStringList{"photo.jpg"} << 0
                                   << "2021/02/03/photo.jpg";
        // The hidden name of the replaced file must fit whatever the length of its name.
        for (const QString &name : {QString(QLatin1Char('n')).repeated(239) + QStringLiteral(".jpg"),
                                    QString(QLatin1Char('n')).repeated(251) + QStringLiteral(".jpg"),
                                    QStringLiteral("照").repeated(83) + QStringLiteral("ab.jpg")}) {
            const QByteArray row = "overwrite, " + QByteArray::number(name.toUtf8().size()) + " bytes";
            QTest::newRow(row.constData()) << name << "dst" << day << 2 << QStringList{name} << 0
                                           << "2021/02/03/" + name;
        }
        QTest::newRow("backslashes") << "a\\b.jpg" << "dst\\" << "yyyy\\MM/dd" << 0 << none << 0
                                     << "2021/02/03/a\\b.jpg";
    }

    void clash()
    {
        QFETCH(QString, name);
        QFETCH(QString, root);
        QFETCH(QString, format);
        QFETCH(int, option);
        QFETCH(QStringList, existing);
        QFETCH(int, code);
        QFETCH(QString, landed);
        const QString path = photo(name);
        QVERIFY(!path.isEmpty());
        const QByteArray bytes = readAll(path);

        QString diskRoot = tmp.path() + QLatin1Char('/') + root;
        diskRoot.replace(QLatin1Char('\\'), QLatin1Char('/'));
        const QString folder = diskRoot + QStringLiteral("/2021/02/03");
        QVERIFY(QDir().mkpath(folder));
        for (const QString &e : existing)
            QVERIFY(Fixtures::writeBytes(folder + QLatin1Char('/') + e, "old"));

        XPath s = settings();
        s.DstPath = tmp.path() + QLatin1Char('/') + root;
        s.PathRuleTimeStr = format;
        s.FileExistsOpt = option;
        std::unique_ptr<XFileRecord> r(record(path));
        QCOMPARE(r->execute(s), code);
        QCOMPARE(r->strDstName, name);
        QCOMPARE(readAll(path), bytes);

        QStringList expected = existing;
        if (!landed.isEmpty()) {
            QCOMPARE(readAll(diskRoot + QLatin1Char('/') + landed), bytes);
            // The new folder column names the folder the file is in.
            QCOMPARE(recordColumnTexts(*r).at(0),
                     QDir::cleanPath(QFileInfo(diskRoot + QLatin1Char('/') + landed).path()));
            QCOMPARE(QFileInfo(diskRoot + QLatin1Char('/') + landed).lastModified(), kPhotoLocal);
            expected << QFileInfo(landed).fileName();
        }
        expected.removeDuplicates();
        expected.sort();
        QCOMPARE(entries(folder), expected);
        for (const QString &e : existing)
            if (diskRoot + QLatin1Char('/') + landed != folder + QLatin1Char('/') + e)
                QCOMPARE(readAll(folder + QLatin1Char('/') + e), QByteArray("old"));
    }

    void ownDestination_data()
    {
        QTest::addColumn<int>("option");
        QTest::addColumn<bool>("keep");
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("after");

        const QStringList alone{QStringLiteral("photo.jpg")};
        QTest::newRow("skip") << 0 << false << 1 << alone;
        QTest::newRow("overwrite, move") << 2 << false << 1 << alone;
        QTest::newRow("overwrite, copy") << 2 << true << 1 << alone;
        QTest::newRow("rename, move") << 1 << false << 1 << alone;
        QTest::newRow("rename, copy") << 1 << true << 1 << alone;
    }

    // The destination is the source itself, spelt another way: already in place, so it is
    // skipped whatever the option, and a second tidy of a tidied tree changes nothing.
    void ownDestination()
    {
        QFETCH(int, option);
        QFETCH(bool, keep);
        QFETCH(int, code);
        QFETCH(QStringList, after);
        const QString path = photo(QStringLiteral("2021/02/03/photo.jpg"));
        QVERIFY(!path.isEmpty());
        const QByteArray bytes = readAll(path);

        XPath s = settings();
        s.DstPath = src() + QStringLiteral("/2021/.././/");
        s.FileExistsOpt = option;
        s.KeepSrcFile = keep;
        std::unique_ptr<XFileRecord> r(record(path));
        QCOMPARE(r->execute(s), code);
        const QString folder = src() + QStringLiteral("/2021/02/03");
        QCOMPARE(entries(folder), after);
        for (const QString &e : after)
            QCOMPARE(readAll(folder + QLatin1Char('/') + e), bytes);
    }

    void alreadyInPlace_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("keep");
        QTest::newRow("second name, move") << "hard link" << false;
        QTest::newRow("second name, copy") << "hard link" << true;
        QTest::newRow("link at its place, move") << "symbolic link" << false;
        QTest::newRow("link at its place, copy") << "symbolic link" << true;
    }

    // The destination already holds this very file: through a second (hard) name, or because
    // the source is a link that sits where it belongs. Under the rename option it used to get
    // a new name (and copy mode another copy) on every tidy.
    void alreadyInPlace()
    {
        QFETCH(QString, kind);
        QFETCH(bool, keep);
        const QString folder = dst() + QStringLiteral("/2021/02/03");
        QVERIFY(QDir().mkpath(folder));
        QString path;
        if (kind == QLatin1String("hard link")) {
            path = photo(QStringLiteral("a/photo.jpg"));
            QVERIFY(!path.isEmpty());
            QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(folder + QStringLiteral("/photo.jpg")).constData()), 0);
        } else {
            const QString real = photo(QStringLiteral("real.jpg"));
            QVERIFY(!real.isEmpty());
            path = folder + QStringLiteral("/photo.jpg");
            QVERIFY(QFile::link(QStringLiteral("../../../../src/real.jpg"), path));
        }
        const QMap<QByteArray, QByteArray> before = rawEntries(folder);

        XPath s = settings();
        s.DstPath = dst();
        s.FileExistsOpt = FileExistsRename;
        s.KeepSrcFile = keep;
        std::unique_ptr<XFileRecord> r(record(path));
        QCOMPARE(r->execute(s), 1);
        QCOMPARE(rawEntries(folder), before);
        QVERIFY(QFileInfo(path).isFile());
    }

    void refusedDestination_data()
    {
        QTest::addColumn<QString>("root");   // below the temporary folder
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("source"); // name in the source folder; "photo.jpg" exists

        const QString nul(QChar(0));
        const QString day = QStringLiteral("yyyy/MM/dd");
        QTest::newRow("NUL in the root") << "dst" + nul + "x" << day << "photo.jpg";
        QTest::newRow("NUL in the format") << "dst" << "yyyy" + nul + "/MM/dd" << "photo.jpg";
        QTest::newRow("NUL in the source") << "dst" << day << "photo.jpg" + nul + "x";
        QTest::newRow("format leaves the root") << "dst" << "../yyyy/MM" << "photo.jpg";
        QTest::newRow("format leaves it, backslashes") << "dst" << "yyyy\\..\\..\\dd" << "photo.jpg";
    }

    // A destination that would be read as another path (a NUL ends a path early) or that lies
    // outside the destination root fails its row, and nothing is written anywhere.
    void refusedDestination()
    {
        QFETCH(QString, root);
        QFETCH(QString, format);
        QFETCH(QString, source);
        const QString path = photo(QStringLiteral("photo.jpg"));
        QVERIFY(!path.isEmpty());
        const QByteArray bytes = readAll(path);
        const QStringList before = entries(tmp.path());

        XPath s = settings();
        s.DstPath = tmp.path() + QLatin1Char('/') + root;
        s.PathRuleTimeStr = format;
        s.FileExistsOpt = FileExistsRename;
        s.KeepSrcFile = false;
        std::unique_ptr<XFileRecord> r(record(src() + QLatin1Char('/') + source));
        QCOMPARE(r->execute(s), -1);
        QVERIFY(!r->strError.isEmpty());
        QCOMPARE(entries(tmp.path()), before);
        QCOMPARE(entries(src()), QStringList{"photo.jpg"});
        QCOMPARE(readAll(path), bytes);
    }

    void notRegularFile_data()
    {
        QTest::addColumn<bool>("viaLink");
        QTest::addColumn<bool>("keep");
        QTest::newRow("pipe, move") << false << false;
        QTest::newRow("pipe, copy") << false << true;
        QTest::newRow("link to a pipe, move") << true << false;
    }

    // A pipe named like a photo is refused at once: reading it would wait for a writer for
    // ever, and a move would carry it off as if it were a photo.
    void notRegularFile()
    {
        QFETCH(bool, viaLink);
        QFETCH(bool, keep);
        const QString pipe = src() + QStringLiteral("/pipe.jpg");
        QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0644), 0);
        QString path = pipe;
        if (viaLink) {
            path = src() + QStringLiteral("/link.jpg");
            QVERIFY(QFile::link(QStringLiteral("pipe.jpg"), path));
        }
        const QStringList before = entries(src());

        XPath s = settings();
        s.DstPath = dst();
        s.NoOrgTimeOpr = NoCaptureModify;
        s.KeepSrcFile = keep;
        std::unique_ptr<XFileRecord> r(record(path));
        auto done = std::async(std::launch::async, [&] { return r->execute(s); });
        if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Blocked on the pipe: a writer that closes at once lets it go, then fail.
            const int fd = ::open(QFile::encodeName(pipe).constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
            done.wait();
            QFAIL("the step blocked on a pipe");
        }
        QCOMPARE(done.get(), -1);
        QVERIFY(!r->strError.isEmpty());
        QCOMPARE(entries(src()), before);
        QVERIFY(!QFileInfo::exists(dst()));
    }

    void symbolicLink_data()
    {
        QTest::addColumn<bool>("keep");
        QTest::addColumn<bool>("onlyTimes");
        QTest::newRow("move") << false << false;
        QTest::newRow("copy") << true << false;
        QTest::newRow("times only") << false << true;
    }

    // A link in the tree to a photo outside it: the file it names keeps its times and
    // permissions whatever is done to the link, and a moved link still names it.
    void symbolicLink()
    {
        QFETCH(bool, keep);
        QFETCH(bool, onlyTimes);
        const QString outside = tmp.path() + QStringLiteral("/outside");
        QDir(outside).removeRecursively();
        QVERIFY(QDir().mkpath(outside));
        const QString real = outside + QStringLiteral("/real.jpg");
        QVERIFY(Fixtures::writeJpeg(real, {kPhotoText, QString(), QString()}));
        const QDateTime old(QDate(2010, 1, 1), QTime(0, 0));
        QVERIFY(Fixtures::setTimes(real, old));
        QVERIFY(QFile::setPermissions(real, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        const QFile::Permissions mode = QFileInfo(real).permissions();
        const QByteArray bytes = readAll(real);
        const QString link = src() + QStringLiteral("/link.jpg");
        QVERIFY(QFile::link(QStringLiteral("../outside/real.jpg"), link));

        XPath s = settings();
        s.DstPath = dst();
        s.KeepSrcFile = keep;
        s.OnlyModFileTime = onlyTimes;
        s.ReserveAttribute = true;
        std::unique_ptr<XFileRecord> r(record(link));
        QCOMPARE(r->execute(s), 0);

        const QFileInfo target(real);
        QCOMPARE(target.lastModified(), old);
        QCOMPARE(target.permissions(), mode);
        QCOMPARE(readAll(real), bytes);
        const QString landed = dst() + QStringLiteral("/2021/02/03/link.jpg");
        if (onlyTimes) {
            QVERIFY(QFileInfo(link).isSymLink());
            QVERIFY(!QFileInfo::exists(dst()));
        } else if (keep) {
            QVERIFY(QFileInfo(link).isSymLink());
            QVERIFY(!QFileInfo(landed).isSymLink());
            QCOMPARE(readAll(landed), bytes);
            QCOMPARE(QFileInfo(landed).lastModified(), kPhotoLocal);
        } else {
            QVERIFY(!QFileInfo::exists(link) && !QFileInfo(link).isSymLink());
            QVERIFY(QFileInfo(landed).isSymLink());
            QCOMPARE(QFileInfo(landed).canonicalFilePath(), target.canonicalFilePath());
        }
    }

    // One pass numbers on where it left off for a name: the numbers below were taken by this
    // pass, so asking for them again per photo made a pass of many files of one name slow as
    // the square of their count. A number taken meanwhile by someone else is still passed by.
    void renameNumberingGoesOn()
    {
        QStringList paths;
        for (const char *folder : {"a", "b", "c"}) {
            paths << photo(QString::fromLatin1(folder) + QStringLiteral("/photo.jpg"));
            QVERIFY(!paths.last().isEmpty());
        }
        const QString folder = dst() + QStringLiteral("/2021/02/03");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(Fixtures::writeBytes(folder + QStringLiteral("/photo.jpg"), "old"));

        XPath s = settings();
        s.DstPath = dst();
        s.FileExistsOpt = FileExistsRename;
        s.KeepSrcFile = false;
        XTidyPass pass;
        for (int i = 0; i < 2; ++i) {
            std::unique_ptr<XFileRecord> r(record(paths.at(i)));
            QCOMPARE(r->execute(s, &pass), 0);
        }
        QCOMPARE(entries(folder), (QStringList{"photo-1.jpg", "photo-2.jpg", "photo.jpg"}));
        QVERIFY(QFile::remove(folder + QStringLiteral("/photo-1.jpg")));
        QVERIFY(Fixtures::writeBytes(folder + QStringLiteral("/photo-3.jpg"), "someone else's"));

        std::unique_ptr<XFileRecord> r(record(paths.at(2)));
        QCOMPARE(r->execute(s, &pass), 0);
        QCOMPARE(entries(folder), (QStringList{"photo-2.jpg", "photo-3.jpg", "photo-4.jpg", "photo.jpg"}));
        QCOMPARE(readAll(folder + QStringLiteral("/photo-3.jpg")), QByteArray("someone else's"));
        QCOMPARE(readAll(folder + QStringLiteral("/photo.jpg")), QByteArray("old"));
        QCOMPARE(pass.flush(), 0);
    }

    void recovery_data()
    {
        QTest::addColumn<QList<QByteArray>>("layout");   // name, content, name, content, ...
        QTest::addColumn<QList<QByteArray>>("expected"); // the same, after the pass (photo.jpg aside)
        QTest::addColumn<int>("reports");

        // "DEAD" and "LIVE" stand for the mark of an ended process and of this one.
        const QByteArray longName = QByteArray(251, 'n') + ".jpg";
        const QByteArray oddName("\x01\xff\\ \xe7\x85\xa7.jpg");
        using L = QList<QByteArray>;
        QTest::newRow("temporary copy") << L{".kadrelo-tmp-DEAD-aZ09xY", "partial"} << L{} << 0;
        QTest::newRow("set aside, name free") << L{".kadrelo-old-DEAD-3-old.jpg", "old"} << L{"old.jpg", "old"} << 0;
        QTest::newRow("set aside, name taken")
            << L{".kadrelo-old-DEAD-3-old.jpg", "old", "old.jpg", "new"}
            << L{".kadrelo-old-DEAD-3-old.jpg", "old", "old.jpg", "new"} << 1;
        QTest::newRow("set aside, any byte") << L{".kadrelo-old-DEAD-3-" + oddName, "old"} << L{oddName, "old"} << 0;
        QTest::newRow("long name in a companion")
            << L{".kadrelo-old-DEAD-7", "old", ".kadrelo-old-DEAD-7.name", longName} << L{longName, "old"} << 0;
        QTest::newRow("companion alone") << L{".kadrelo-old-DEAD-7.name", "x.jpg"} << L{} << 0;
        QTest::newRow("companion lost") << L{".kadrelo-old-DEAD-7", "old"} << L{".kadrelo-old-DEAD-7", "old"} << 1;
        QTest::newRow("live pass")
            << L{".kadrelo-tmp-LIVE-aZ09xY", "partial", ".kadrelo-old-LIVE-3-old.jpg", "old"}
            << L{".kadrelo-tmp-LIVE-aZ09xY", "partial", ".kadrelo-old-LIVE-3-old.jpg", "old"} << 0;
        QTest::newRow("someone else's names")
            << L{".kadrelo-old-x", "a", ".kadrelo-notes", "b", ".old.jpg.kadrelo-old", "c"}
            << L{".kadrelo-old-x", "a", ".kadrelo-notes", "b", ".old.jpg.kadrelo-old", "c"} << 0;
    }

    // A pass clears what a dead pass left in a folder before it first writes there: temporary
    // copies go, set-aside files go back under their names (the exact bytes, also a name kept
    // in a companion), and what cannot go back is kept and reported. A live pass's files stay.
    void recovery()
    {
        QFETCH(QList<QByteArray>, layout);
        QFETCH(QList<QByteArray>, expected);
        QFETCH(int, reports);
        const QByteArray dead = deadMark();
        QVERIFY(!dead.isEmpty());
        QVERIFY(dead != processMark());
        const auto marked = [&](QByteArray name) {
            return name.replace("DEAD", dead).replace("LIVE", processMark());
        };
        const QString folder = dst() + QStringLiteral("/2021/02/03");
        QVERIFY(QDir().mkpath(folder));
        for (int i = 0; i + 1 < layout.size(); i += 2)
            QVERIFY(writeRaw(QFile::encodeName(folder) + '/' + marked(layout.at(i)), layout.at(i + 1)));
        const QString path = photo(QStringLiteral("photo.jpg"));
        QVERIFY(!path.isEmpty());
        const QByteArray bytes = readAll(path);

        XPath s = settings();
        s.DstPath = dst();
        s.KeepSrcFile = false;
        XTidyPass pass;
        std::unique_ptr<XFileRecord> r(record(path));
        QCOMPARE(r->execute(s, &pass), 0);
        QCOMPARE(pass.flush(), 0);

        QMap<QByteArray, QByteArray> want;
        for (int i = 0; i + 1 < expected.size(); i += 2)
            want.insert(marked(expected.at(i)), expected.at(i + 1));
        want.insert("photo.jpg", bytes);
        QCOMPARE(rawEntries(folder), want);
        QCOMPARE(pass.recoveryReports().size(), reports);
    }

    // The put-back of a set-aside file fails (its name was taken while the transfer ran, which
    // then failed): the row fails with the reason, and the old file is kept, not dropped.
    void failedPutBack()
    {
        const QString path = photo(QStringLiteral("photo.jpg"), kPhotoText, 20000);
        QVERIFY(!path.isEmpty());
        const QByteArray bytes = readAll(path);
        const QString folder = dst() + QStringLiteral("/2021/02/03");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(Fixtures::writeBytes(folder + QStringLiteral("/photo.jpg"), "old"));

        // The copy runs into the size limit; the signal handler takes the name meanwhile.
        static QByteArray intruder;
        intruder = QFile::encodeName(folder + QStringLiteral("/photo.jpg"));
        struct sigaction action = {}, previous = {};
        action.sa_handler = [](int) {
            const int fd = ::open(intruder.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0)
                ::close(fd);
        };
        sigaction(SIGXFSZ, &action, &previous);
        XPath s = settings();
        s.DstPath = dst();
        s.FileExistsOpt = FileExistsOverwrite;
        std::unique_ptr<XFileRecord> r(record(path));
        int code;
        {
            FileSizeLimit limit(1024);
            code = r->execute(s);
        }
        sigaction(SIGXFSZ, &previous, nullptr);
        QCOMPARE(code, -1);
        QVERIFY2(r->strError.contains(QStringLiteral("未能放回")), qPrintable(r->strError));
        const QMap<QByteArray, QByteArray> after = rawEntries(folder);
        QCOMPARE(after.size(), 2);
        QCOMPARE(after.value("photo.jpg"), QByteArray());
        const QByteArray kept = (after.keys().at(0) == "photo.jpg" ? after.keys().at(1) : after.keys().at(0));
        QVERIFY(kept.startsWith(".kadrelo-old-" + processMark() + '-'));
        QCOMPARE(after.value(kept), QByteArray("old"));
        QVERIFY(r->strError.contains(QFile::decodeName(kept)));
        QCOMPARE(readAll(path), bytes);
    }

    void killedDuringOverwrite_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("short name") << "photo.jpg";
        QTest::newRow("255 bytes") << QString(QLatin1Char('n')).repeated(251) + QStringLiteral(".jpg");
    }

    // A pass killed (SIGKILL) in the middle of an overwrite leaves the old file set aside and a
    // partial copy, both hidden. While that process lives nobody touches them; once it is dead
    // the next pass into the folder puts the old file back and removes the partial copy.
    void killedDuringOverwrite()
    {
        QFETCH(QString, name);
        const QString path = photo(name, kPhotoText, 20000);
        QVERIFY(!path.isEmpty());
        const QString folder = dst() + QStringLiteral("/2021/02/03");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(Fixtures::writeBytes(folder + QLatin1Char('/') + name, "old"));

        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--interrupted-overwrite"), path, dst()});
        QVERIFY(child.waitForStarted());
        while (!child.readAllStandardOutput().contains("ready"))
            QVERIFY2(child.waitForReadyRead(30000), "the child never reached the copy");
        const auto hidden = [&] {
            QList<QByteArray> names = rawEntries(folder).keys();
            names.removeIf([](const QByteArray &n) { return !n.startsWith('.'); });
            return names;
        };
        const QList<QByteArray> leftovers = hidden();
        QVERIFY(leftovers.size() >= 2);
        QVERIFY(!QFileInfo::exists(folder + QLatin1Char('/') + name));

        XPath s = settings();
        s.DstPath = dst();
        s.KeepSrcFile = false;
        {
            // Another pass into the folder while the interrupted one still lives.
            const QString other = photo(QStringLiteral("x/other.jpg"));
            XTidyPass pass;
            std::unique_ptr<XFileRecord> r(record(other));
            QCOMPARE(r->execute(s, &pass), 0);
            QCOMPARE(hidden(), leftovers);
        }
        child.kill();
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        const QString third = photo(QStringLiteral("y/third.jpg"));
        XTidyPass pass;
        std::unique_ptr<XFileRecord> r(record(third));
        QCOMPARE(r->execute(s, &pass), 0);
        QCOMPARE(pass.flush(), 0);
        QCOMPARE(hidden(), QList<QByteArray>());
        QStringList landed{name, QStringLiteral("other.jpg"), QStringLiteral("third.jpg")};
        landed.sort();
        QCOMPARE(entries(folder), landed);
        QCOMPARE(readAll(folder + QLatin1Char('/') + name), QByteArray("old"));
        QVERIFY(pass.recoveryReports().isEmpty());
    }

    void keepSource_data()
    {
        QTest::addColumn<bool>("keep");
        QTest::newRow("copy") << true;
        QTest::newRow("move") << false;
    }

    void keepSource()
    {
        QFETCH(bool, keep);
        const QString path = photo(QStringLiteral("photo.jpg"));
        QVERIFY(!path.isEmpty());
        const QDateTime old(QDate(2010, 1, 1), QTime(0, 0));
        QVERIFY(Fixtures::setTimes(path, old));

        XPath s = settings();
        s.DstPath = dst();
        s.KeepSrcFile = keep;
        std::unique_ptr<XFileRecord> r(record(path));
        QCOMPARE(r->execute(s), 0);
        const QFileInfo out(dst() + QStringLiteral("/2021/02/03/photo.jpg"));
        QVERIFY(out.isFile());
        QCOMPARE(out.lastModified(), kPhotoLocal);
        QCOMPARE(QFileInfo::exists(path), keep);
        // The row still shows the source's own times after the file has gone.
        QCOMPARE(recordColumnTexts(*r).at(2), QStringLiteral("2010-01-01 00:00:00"));
        if (keep)
            QCOMPARE(QFileInfo(path).lastModified(), old);
    }

    // Times only: the source gets its new times in place; without a capture time under the skip
    // option nothing is touched, in either mode.
    void onlyTimesAndSkip()
    {
        const QString dated = photo(QStringLiteral("dated.jpg"));
        const QString plain = photo(QStringLiteral("plain.jpg"), QString());
        QVERIFY(!dated.isEmpty() && !plain.isEmpty());
        const QDateTime old(QDate(2010, 1, 1), QTime(0, 0));
        QVERIFY(Fixtures::setTimes(dated, old));
        QVERIFY(Fixtures::setTimes(plain, old));

        XPath s = settings();
        s.DstPath = dst();
        s.NoOrgTimeOpr = NoCaptureSkip;
        s.KeepSrcFile = false;
        std::unique_ptr<XFileRecord> p(record(plain));
        QCOMPARE(p->prepare(s), 0);
        QCOMPARE(p->strDstSub, QStringLiteral("2010/01/01"));
        QCOMPARE(p->execute(s), 1);
        s.OnlyModFileTime = true;
        QCOMPARE(p->execute(s), 1);
        QCOMPARE(QFileInfo(plain).lastModified(), old);

        std::unique_ptr<XFileRecord> d(record(dated));
        QCOMPARE(d->execute(s), 0);
        QCOMPARE(QFileInfo(dated).lastModified(), kPhotoLocal);
        QVERIFY(!QFileInfo::exists(dst()));
    }

    void readOnlySource()
    {
        const QString path = photo(QStringLiteral("photo.jpg"));
        QVERIFY(!path.isEmpty());
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));

        XPath s = settings();
        s.DstPath = dst();
        s.ReserveAttribute = true;
        std::unique_ptr<XFileRecord> r(record(path));
        QCOMPARE(r->execute(s), 0);
        const QFileInfo out(dst() + QStringLiteral("/2021/02/03/photo.jpg"));
        QVERIFY(out.isFile());
        QVERIFY(!(out.permissions() & (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther)));
        QCOMPARE(out.lastModified(), kPhotoLocal);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("unreadable image") << "unreadable";
        QTest::newRow("vanished source") << "vanished";
        QTest::newRow("folder blocked by a file") << "blocked";
    }

    // Each fails alone, and nothing is lost or left half done.
    void failures()
    {
        QFETCH(QString, kind);
        const QString path = src() + QStringLiteral("/photo.jpg");
        if (kind == QLatin1String("unreadable"))
            QVERIFY(Fixtures::writeBytes(path, "not an image"));
        else
            QVERIFY(Fixtures::writeJpeg(path, {kPhotoText, QString(), QString()}));
        const QByteArray bytes = readAll(path);
        std::unique_ptr<XFileRecord> r(record(path));
        if (kind == QLatin1String("vanished"))
            QVERIFY(QFile::remove(path));
        QVERIFY(QDir().mkpath(dst()));
        if (kind == QLatin1String("blocked"))
            QVERIFY(Fixtures::writeBytes(dst() + QStringLiteral("/2021"), "in the way"));

        XPath s = settings();
        s.DstPath = dst();
        s.KeepSrcFile = false;
        QCOMPARE(r->execute(s), -1);
        if (kind == QLatin1String("vanished"))
            QVERIFY(!QFileInfo::exists(path));
        else
            QCOMPARE(readAll(path), bytes);
        QCOMPARE(entries(dst()), kind == QLatin1String("blocked") ? QStringList{"2021"} : QStringList());
        if (kind == QLatin1String("unreadable")) {
            QCOMPARE(r->prepare(s), -1);
            QCOMPARE(r->iPhotoFlag, 0);
            const QStringList cols = recordColumnTexts(*r);
            // No destination was worked out: the new folder stays empty.
            QCOMPARE(cols.at(0), QString());
            QCOMPARE(cols.at(1), QString());
            QCOMPARE(cols.at(4), QString());
        }
    }

    // A copy that fails half way (the file-size limit stands for a full disk) leaves the file it
    // was to replace where it was.
    void overwriteFailureKeepsOldFile()
    {
        const QString path = photo(QStringLiteral("photo.jpg"), kPhotoText, 20000);
        QVERIFY(!path.isEmpty());
        const QByteArray bytes = readAll(path);
        const QString folder = dst() + QStringLiteral("/2021/02/03");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(Fixtures::writeBytes(folder + QStringLiteral("/photo.jpg"), "old"));

        XPath s = settings();
        s.DstPath = dst();
        s.FileExistsOpt = FileExistsOverwrite;
        std::unique_ptr<XFileRecord> r(record(path));
        std::signal(SIGXFSZ, SIG_IGN);
        int code;
        {
            FileSizeLimit limit(1024);
            code = r->execute(s);
        }
        std::signal(SIGXFSZ, SIG_DFL);
        QCOMPARE(code, -1);
        QCOMPARE(readAll(folder + QStringLiteral("/photo.jpg")), QByteArray("old"));
        QCOMPARE(entries(folder), QStringList{"photo.jpg"});
        QCOMPARE(readAll(path), bytes);
    }

    void rowOwnsRecord_data()
    {
        QTest::addColumn<bool>("attach");
        QTest::addColumn<bool>("own");
        QTest::newRow("owned") << true << true;
        QTest::newRow("not owned") << true << false;
        QTest::newRow("no record") << false << true;
    }

    void rowOwnsRecord()
    {
        QFETCH(bool, attach);
        QFETCH(bool, own);
        // A shared string shows whether the record still holds its copy.
        QString probe = QStringLiteral("probe");
        probe.detach();
        auto *rec = new XFileRecord;
        rec->strPhotoText = probe;
        QVERIFY(!probe.isDetached());

        QTreeWidget view;
        auto *row = new QFileTreeItem;
        view.addTopLevelItem(row);
        if (attach)
            row->setRecord(rec, own);
        view.clear();  // deletes the row through its QTreeWidgetItem pointer

        QCOMPARE(probe.isDetached(), attach && own);
        if (!(attach && own))
            delete rec;
        QVERIFY(probe.isDetached());
    }
};

namespace {

/// Child process: an overwrite by copy that runs into a file-size limit, where it stops with the
/// old file set aside and a partial copy written, says "ready" and waits to be killed.
int interruptedOverwrite(const QString &source, const QString &root)
{
    XPath s;
    s.PathRuleTimeSrc = TimeSourcePhoto;
    s.PathRuleTimeStr = QStringLiteral("yyyy/MM/dd");
    s.NoOrgTimeOpr = NoCaptureEarlier;
    s.FileExistsOpt = FileExistsOverwrite;
    s.KeepSrcFile = true;
    s.DstPath = root;
    std::signal(SIGXFSZ, [](int) {
        const char ready[] = "ready\n";
        if (::write(STDOUT_FILENO, ready, sizeof ready - 1) < 0) { }
        for (;;)
            ::pause();
    });
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 1024;
    setrlimit(RLIMIT_FSIZE, &limit);
    XFileRecord r;
    r.fiSrc = QFileInfo(source);
    XTidyPass pass;
    std::printf("returned %d\n", r.execute(s, &pass));
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 4 && qstrcmp(argv[1], "--interrupted-overwrite") == 0)
        return interruptedOverwrite(QFile::decodeName(argv[2]), QFile::decodeName(argv[3]));
    if (argc == 2 && qstrcmp(argv[1], "--print-mark") == 0) {
        std::printf("%s\n", processMark().constData());
        return 0;
    }
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestFileRecord tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}
#include "test_filerecord.moc"
