// The file record: photo time and its fallback, destination, new times, the execute step on disk,
// and the row's ownership of its record.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/resource.h>

#include "engine/qfiletreeitem.h"
#include "engine/xfilerecord.h"
#include "fixtures.h"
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
        const QString made = path + QStringLiteral(".tmp.jpg");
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
        QDir(src()).removeRecursively();
        QDir(dst()).removeRecursively();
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
        QTest::newRow("rename, move") << 1 << false << 0 << QStringList{"photo-1.jpg"};
        QTest::newRow("rename, copy") << 1 << true << 0 << QStringList{"photo-1.jpg", "photo.jpg"};
    }

    // The destination is the source itself, spelt another way.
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

QTEST_MAIN(TestFileRecord)
#include "test_filerecord.moc"
