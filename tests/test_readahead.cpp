// Reading ahead changes nothing a pass shows or does: the same rows, texts, results and files on
// disk as reading each file in its turn, on a tree full of clashes, and no reader thread is left
// behind when a pass ends or is stopped.
#include <QtTest>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTreeWidget>

#include "app/qfiletreeitem.h"
#include "engine/rowtexts.h"
#include "engine/xfilerecord.h"
#include "app/xfileworker.h"
#include "engine/xreadahead.h"
#include "fixtures.h"
#include "rules/xpath.h"

#include <unistd.h>

namespace {

/// The read-ahead's threads of this process, by the name they give themselves: other threads
/// (Qt's own, started lazily) may come and go meanwhile.
int threadCount()
{
    int count = 0;
    const QString tasks = QStringLiteral("/proc/self/task");
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + QLatin1Char('/') + task + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "kadrelo-read")
            ++count;
    }
    return count;
}

/// Every file below root: relative path, size and a hash of the contents.
QStringList diskState(const QString &root)
{
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        QByteArray hash;
        if (file.open(QIODevice::ReadOnly))
            hash = QCryptographicHash::hash(file.readAll(), QCryptographicHash::Md5).toHex();
        out << QDir(root).relativeFilePath(path) + QLatin1Char(' ') + QString::fromLatin1(hash);
    }
    out.sort();
    return out;
}

} // namespace

class TestReadAhead : public QObject
{
    Q_OBJECT

private:
    /// A tree where earlier rows change what later rows find: three photos of one name and day
    /// (clashes), a destination that is itself a listed source, a second name of one file, one
    /// path listed twice, a link, an undated image and a file that is no image. Returns the paths
    /// of the rows in list order.
    static QStringList makeTree(const QString &root)
    {
        const QString src = root + QStringLiteral("/src");
        const Fixtures::ExifDates day1{QStringLiteral("2021:05:01 10:00:00"), {}, {}};
        const Fixtures::ExifDates day2{QStringLiteral("2021:05:02 11:00:00"), {}, {}};
        const QDateTime old(QDate(2020, 1, 1), QTime(8, 0));
        for (const char *folder : {"a", "b", "c", "d", "out/2021/05/01"})
            QDir().mkpath(src + QLatin1Char('/') + QLatin1String(folder));
        QStringList rows;
        const auto add = [&](const QString &rel) { rows << src + QLatin1Char('/') + rel; };
        Fixtures::writeJpeg(src + QStringLiteral("/a/IMG_1.jpg"), day1, 100);
        Fixtures::writeJpeg(src + QStringLiteral("/b/IMG_1.jpg"), day1, 200);
        Fixtures::writeJpeg(src + QStringLiteral("/c/IMG_1.jpg"), day1, 300);
        Fixtures::writeJpeg(src + QStringLiteral("/out/2021/05/01/IMG_1.jpg"), day1, 400);
        Fixtures::writeJpeg(src + QStringLiteral("/d/IMG_2.jpg"), day2, 500);
        ::link(QFile::encodeName(src + QStringLiteral("/d/IMG_2.jpg")).constData(),
               QFile::encodeName(src + QStringLiteral("/d/IMG_3.jpg")).constData());
        QFile::link(src + QStringLiteral("/b/IMG_1.jpg"), src + QStringLiteral("/d/link.jpg"));
        Fixtures::writeJpeg(src + QStringLiteral("/d/undated.jpg"));
        Fixtures::setTimes(src + QStringLiteral("/d/undated.jpg"), old);
        Fixtures::writeBytes(src + QStringLiteral("/d/broken.jpg"), "not an image");
        // Fixed times, so that two fresh trees show the same modification times.
        for (const char *rel : {"a/IMG_1.jpg", "b/IMG_1.jpg", "c/IMG_1.jpg", "out/2021/05/01/IMG_1.jpg",
                                "d/IMG_2.jpg", "d/broken.jpg"})
            Fixtures::setTimes(src + QLatin1Char('/') + QLatin1String(rel), old.addDays(1));
        for (const char *rel : {"a/IMG_1.jpg", "d/link.jpg", "b/IMG_1.jpg", "c/IMG_1.jpg", "d/IMG_2.jpg",
                                "d/IMG_2.jpg", "d/IMG_3.jpg", "d/undated.jpg", "d/broken.jpg",
                                "out/2021/05/01/IMG_1.jpg"})
            add(QLatin1String(rel));
        return rows;
    }

    /// One pass of the worker over a fresh copy of the tree; every signal and row text as lines
    /// (the source's creation time left out: a fresh tree is born anew), then the files on disk.
    static QStringList runPass(const QString &root, const QByteArray &readAhead, bool execute, int clash,
                               bool keep, bool timesOnly)
    {
        QDir(root).removeRecursively();
        const QStringList paths = makeTree(root);
        qputenv("KADRELO_READAHEAD_THREADS", readAhead);
        XPath settings;
        settings.DstPath = root + QStringLiteral("/src/out");
        settings.PathRuleTimeSrc = TimeSourcePhoto;
        settings.PathRuleTime = 7;
        settings.PathRuleTimeStr = pathRuleFormat(7);
        settings.NoOrgTimeOpr = NoCaptureModify;
        settings.FileExistsOpt = clash;
        settings.KeepSrcFile = keep;
        settings.OnlyModFileTime = timesOnly;
        settings.FileCreateTimeSrc = TimeSourcePhoto;
        settings.FileModTimeSrc = TimeSourcePhoto;

        QTreeWidget tree;
        QList<QFileTreeItem *> rows;
        for (const QString &path : paths) {
            auto *item = new QFileTreeItem();
            auto *record = new XFileRecord();
            record->fiSrc = QFileInfo(path);
            item->setText(1, record->fiSrc.fileName());
            item->setRecord(record, true);
            tree.addTopLevelItem(item);
            rows << item;
        }
        XFileWorker worker;
        worker.setPass(rows, settings);
        QStringList log;
        const auto finish = [&log](QFileTreeItem *item, int code, const QString &info) {
            QStringList columns = recordColumnTexts(*item->record());
            columns.removeAt(3); // the source's creation time
            log << QStringLiteral("%1 %2 %3 %4 | %5")
                       .arg(item->text(1))
                       .arg(code)
                       .arg(info, item->record()->strError, columns.join(QLatin1Char('|')));
        };
        QObject::connect(&worker, &XFileWorker::send_finish_prepare, finish);
        QObject::connect(&worker, &XFileWorker::send_finish_execute, finish);
        QObject::connect(&worker, &XFileWorker::send_finish_prepare_all,
                         [&log](int s, int f, int i) { log << QStringLiteral("end %1 %2 %3").arg(s).arg(f).arg(i); });
        QObject::connect(&worker, &XFileWorker::send_finish_execute_all,
                         [&log](int s, int f, int i) { log << QStringLiteral("end %1 %2 %3").arg(s).arg(f).arg(i); });
        if (execute)
            worker.on_execute(&tree, INT_MAX);
        else
            worker.on_prepare(&tree);
        qunsetenv("KADRELO_READAHEAD_THREADS");
        return log + diskState(root);
    }

private slots:
    void sameAsReadingInTurn_data()
    {
        QTest::addColumn<bool>("execute");
        QTest::addColumn<int>("clash");
        QTest::addColumn<bool>("keep");
        QTest::addColumn<bool>("timesOnly");
        QTest::newRow("prepare") << false << int(FileExistsSkip) << false << false;
        for (const bool keep : {false, true}) {
            for (const int clash : {FileExistsSkip, FileExistsRename, FileExistsOverwrite}) {
                const QByteArray name = QByteArray(keep ? "copy, " : "move, ")
                                        + QByteArray(clash == FileExistsSkip     ? "skip"
                                                     : clash == FileExistsRename ? "rename"
                                                                                 : "overwrite");
                QTest::newRow(name.constData()) << true << clash << keep << false;
            }
        }
        QTest::newRow("times only") << true << int(FileExistsSkip) << false << true;
    }
    void sameAsReadingInTurn()
    {
        QFETCH(bool, execute);
        QFETCH(int, clash);
        QFETCH(bool, keep);
        QFETCH(bool, timesOnly);
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString root = tmp.path() + QStringLiteral("/tree");
        const QStringList inTurn = runPass(root, "0", execute, clash, keep, timesOnly);
        QVERIFY(inTurn.size() > 10);
        // One reader, several, and more than rows; each against the pass that reads in turn.
        for (const QByteArray threads : {"1", "3", "16"})
            QCOMPARE(runPass(root, threads, execute, clash, keep, timesOnly), inTurn);
    }

    // Readers end with the read-ahead, whether every row was taken, some, or none.
    void noReaderLeftBehind_data()
    {
        QTest::addColumn<int>("taken");
        QTest::newRow("none taken") << 0;
        QTest::newRow("some taken") << 5;
        QTest::newRow("all taken") << 200;
    }
    void noReaderLeftBehind()
    {
        QFETCH(int, taken);
        QTemporaryDir tmp;
        QStringList paths;
        for (int i = 0; i < 200; ++i) {
            paths << tmp.path() + QStringLiteral("/p%1.jpg").arg(i);
            QVERIFY(Fixtures::writeJpeg(paths.last(), {QStringLiteral("2021:05:01 10:00:00"), {}, {}}));
        }
        const int before = threadCount();
        {
            XReadAhead ahead(paths, 4, 8);
            QTRY_COMPARE(threadCount(), before + 4);
            for (int i = 0; i < taken; ++i) {
                const auto read = ahead.take(i);
                QVERIFY(read);
                QCOMPARE(read->path, paths.at(i));
                QCOMPARE(read->captureText, QStringLiteral("2021:05:01 10:00:00"));
            }
        }
        QCOMPARE(threadCount(), before);
    }

    // A stop asked for during a pass ends the pass and its readers: none is left running.
    void stopLeavesNoReader()
    {
        QTemporaryDir tmp;
        QTreeWidget tree;
        QList<QFileTreeItem *> rows;
        for (int i = 0; i < 300; ++i) {
            const QString path = tmp.path() + QStringLiteral("/p%1.jpg").arg(i);
            QVERIFY(Fixtures::writeJpeg(path, {QStringLiteral("2021:05:01 10:00:00"), {}, {}}));
            auto *item = new QFileTreeItem();
            auto *record = new XFileRecord();
            record->fiSrc = QFileInfo(path);
            item->setRecord(record, true);
            tree.addTopLevelItem(item);
            rows << item;
        }
        qputenv("KADRELO_READAHEAD_THREADS", "4");
        const int before = threadCount();
        XFileWorker worker;
        XPath settings;
        worker.setPass(rows, settings);
        int started = 0;
        QObject::connect(&worker, &XFileWorker::send_start_prepare, [&] {
            if (++started == 3)
                worker.requestStop();
        });
        worker.on_prepare(&tree);
        qunsetenv("KADRELO_READAHEAD_THREADS");
        QVERIFY(worker.wasStopped());
        QCOMPARE(started, 3);
        QCOMPARE(threadCount(), before);
        // Rows after the stop were never prepared.
        QCOMPARE(rows.at(3)->record()->iPhotoFlag, -1);
    }
};

QTEST_MAIN(TestReadAhead)
#include "test_readahead.moc"
