// The worker's passes: signal order, counters, the iCount limit, the rows it walks, and the
// settings copy a pass works with.
#include <QtTest>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTreeWidget>

#include "app/qfiletreeitem.h"
#include "engine/xfilerecord.h"
#include "app/xfileworker.h"
#include "fixtures.h"
#include "rules/xpath.h"

#include <unistd.h>

namespace {

const char *const Good = "good.jpg";       // has a capture time
const char *const Broken = "broken.jpg";   // not an image
const char *const Undated = "undated.jpg"; // an image without capture time
const char *const Hidden = "hidden.jpg";   // hidden by the filter

// Records every worker signal as one line, in the order received.
struct Recorder {
    QStringList log;

    void attach(XFileWorker *worker, QObject *context)
    {
        auto name = [](QFileTreeItem *item) { return item->text(1); };
        QObject::connect(worker, &XFileWorker::send_start_prepare_all, context,
                         [this] { log << QStringLiteral("start all"); });
        QObject::connect(worker, &XFileWorker::send_start_execute_all, context,
                         [this] { log << QStringLiteral("start all"); });
        QObject::connect(worker, &XFileWorker::send_start_prepare, context,
                         [this, name](QFileTreeItem *i) { log << QStringLiteral("start ") + name(i); });
        QObject::connect(worker, &XFileWorker::send_start_execute, context,
                         [this, name](QFileTreeItem *i) { log << QStringLiteral("start ") + name(i); });
        auto finish = [this, name](QFileTreeItem *i, int iCode, const QString &strInfo) {
            log << QStringLiteral("finish %1 %2 %3").arg(name(i)).arg(iCode).arg(strInfo);
        };
        QObject::connect(worker, &XFileWorker::send_finish_prepare, context, finish);
        QObject::connect(worker, &XFileWorker::send_finish_execute, context, finish);
        auto end = [this](int s, int f, int i) { log << QStringLiteral("end %1 %2 %3").arg(s).arg(f).arg(i); };
        QObject::connect(worker, &XFileWorker::send_finish_prepare_all, context, end);
        QObject::connect(worker, &XFileWorker::send_finish_execute_all, context, end);
    }
};

} // namespace

class TestWorker : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir tmp;
    QString src, dst;
    QTreeWidget *tree = nullptr;

    QFileTreeItem *addRow(const QString &name)
    {
        auto *item = new QFileTreeItem();
        const QFileInfo info(src + QLatin1Char('/') + name);
        item->setText(0, info.path());
        item->setText(1, info.fileName());
        auto *record = new XFileRecord();
        record->fiSrc = info;
        item->setRecord(record, true);
        tree->addTopLevelItem(item);
        return item;
    }

    static void configure(XPath &settings, const QString &dstPath)
    {
        settings.DstPath = dstPath;
        settings.PathRuleTimeSrc = TimeSourcePhoto;
        settings.PathRuleTime = 7;
        settings.PathRuleTimeStr = pathRuleFormat(7);
        settings.NoOrgTimeOpr = NoCaptureSkip;
        settings.FileExistsOpt = FileExistsSkip;
        settings.KeepSrcFile = false;
        settings.OnlyModFileTime = false;
    }

private slots:
    void init()
    {
        QVERIFY(tmp.isValid());
        src = tmp.path() + QStringLiteral("/src");
        dst = tmp.path() + QStringLiteral("/dst");
        QDir(src).removeRecursively();
        QDir(dst).removeRecursively();
        QVERIFY(QDir().mkpath(src));
        QVERIFY(QDir().mkpath(dst));
        const Fixtures::ExifDates dated{QStringLiteral("2021:02:03 04:05:06"), {}, {}};
        QVERIFY(Fixtures::writeJpeg(src + QLatin1Char('/') + QLatin1String(Good), dated));
        QVERIFY(Fixtures::writeBytes(src + QLatin1Char('/') + QLatin1String(Broken), "not an image"));
        QVERIFY(Fixtures::writeJpeg(src + QLatin1Char('/') + QLatin1String(Undated)));
        QVERIFY(Fixtures::writeJpeg(src + QLatin1Char('/') + QLatin1String(Hidden), dated));
        configure(*XPath::getInstance(1), dst);
        tree = new QTreeWidget();
    }

    void cleanup()
    {
        delete tree;
        tree = nullptr;
        XPath::releaseInstance();
    }

    // Without a captured pass the worker walks the widget's visible rows in list order.
    void walksVisibleRows_data()
    {
        QTest::addColumn<bool>("execute");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("prepare") << false
                                 << QStringList{"start all", "start good.jpg", "finish good.jpg 0 成功",
                                                "start broken.jpg", "finish broken.jpg -1 失败",
                                                "start undated.jpg", "finish undated.jpg 0 成功",
                                                "end 2 1 0"};
        QTest::newRow("execute") << true
                                 << QStringList{"start all", "start good.jpg", "finish good.jpg 0 成功",
                                                "start broken.jpg", "finish broken.jpg -1 失败",
                                                "start undated.jpg", "finish undated.jpg 1 跳过",
                                                "end 1 1 1"};
    }
    void walksVisibleRows()
    {
        QFETCH(bool, execute);
        QFETCH(QStringList, expected);
        addRow(QLatin1String(Good));
        addRow(QLatin1String(Hidden))->setHidden(true);
        addRow(QLatin1String(Broken));
        addRow(QLatin1String(Undated));

        XFileWorker worker;
        Recorder rec;
        rec.attach(&worker, this);
        QSignalSpy ends(&worker, execute ? &XFileWorker::send_finish_execute_all
                                         : &XFileWorker::send_finish_prepare_all);
        if (execute)
            worker.on_execute(tree, INT_MAX);
        else
            worker.on_prepare(tree);
        QCOMPARE(rec.log, expected);
        QCOMPARE(ends.count(), 1);
        QVERIFY(!worker.flushFailed());

        // The hidden row was neither prepared nor moved.
        QCOMPARE(QFile::exists(src + QLatin1Char('/') + QLatin1String(Hidden)), true);
        QCOMPARE(QFile::exists(src + QLatin1Char('/') + QLatin1String(Good)), !execute);
        QVERIFY(static_cast<QFileTreeItem *>(tree->topLevelItem(1))->record()->strDstName.isEmpty());
    }

    // The pass is flushed before its end is announced, and a flush that fails is told: here the
    // destination is a file system whose disk runs out of room when written back (an ext4 image
    // on a tmpfs smaller than the image), so every copy lands in the page cache, and only the
    // flush of the batch, before the copies get their names, finds out that none of it reached
    // the disk.
    void flushFailureIsTold()
    {
        if (::geteuid() != 0)
            QSKIP("mounting a file system needs root");
        const QString backing = tmp.path() + QStringLiteral("/backing");
        const QString mounted = tmp.path() + QStringLiteral("/mounted");
        QVERIFY(QDir().mkpath(backing) && QDir().mkpath(mounted));
        const auto run = [](const QString &program, const QStringList &args) {
            QProcess p;
            p.start(program, args);
            return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        };
        if (!run(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                            QStringLiteral("size=1M"), QStringLiteral("tmpfs"), backing}))
            QSKIP("cannot mount a tmpfs here");
        const auto unmount = qScopeGuard([&] {
            run(QStringLiteral("umount"), {QStringLiteral("-l"), mounted});
            run(QStringLiteral("umount"), {QStringLiteral("-l"), backing});
        });
        const QString image = backing + QStringLiteral("/disk.img");
        QFile sparse(image);
        QVERIFY(sparse.open(QIODevice::WriteOnly) && sparse.resize(64 << 20));
        sparse.close();
        if (!run(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-E"),
                                               QStringLiteral("nodiscard,lazy_itable_init=1,lazy_journal_init=1"), image})
            || !run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), image, mounted}))
            QSKIP("cannot make and mount a loop file system here");

        // Two megabytes after the end of the image: more than the tmpfs has left.
        const QString good = src + QLatin1Char('/') + QLatin1String(Good);
        QFile photo(good);
        QVERIFY(photo.open(QIODevice::Append));
        QVERIFY(photo.write(QByteArray(2 << 20, 'x')) == (2 << 20));
        photo.close();

        configure(*XPath::instance(), mounted);
        XPath::instance()->KeepSrcFile = true;
        addRow(QLatin1String(Good));
        XFileWorker worker;
        Recorder rec;
        rec.attach(&worker, this);
        bool failedAtEnd = false;
        connect(&worker, &XFileWorker::send_finish_execute_all, this,
                [&] { failedAtEnd = worker.flushFailed(); }, Qt::DirectConnection);
        worker.on_execute(tree, INT_MAX);
        // The copy's data is flushed before it gets its name: a flush that fails fails the row,
        // and leaves no file under the name.
        QCOMPARE(rec.log, (QStringList{"start all", "start good.jpg", "finish good.jpg -1 失败", "end 0 1 0"}));
        QDirIterator named(mounted, {QLatin1String(Good)}, QDir::Files, QDirIterator::Subdirectories);
        QVERIFY(!named.hasNext());
        QVERIFY(failedAtEnd);
        QVERIFY(worker.flushFailed());
    }

    void countLimitsExecute()
    {
        addRow(QLatin1String(Good));
        addRow(QLatin1String(Undated));
        addRow(QLatin1String(Broken));
        XFileWorker worker;
        Recorder rec;
        rec.attach(&worker, this);
        worker.on_execute(tree, 1);
        QCOMPARE(rec.log, (QStringList{"start all", "start good.jpg", "finish good.jpg 0 成功", "end 1 0 0"}));
    }

    void noRows_data()
    {
        QTest::addColumn<bool>("allHidden");
        QTest::newRow("empty list") << false;
        QTest::newRow("all rows hidden") << true;
    }
    void noRows()
    {
        QFETCH(bool, allHidden);
        if (allHidden) {
            addRow(QLatin1String(Good))->setHidden(true);
            addRow(QLatin1String(Broken))->setHidden(true);
        }
        for (bool execute : {false, true}) {
            XFileWorker worker;
            Recorder rec;
            rec.attach(&worker, this);
            if (execute)
                worker.on_execute(tree, INT_MAX);
            else
                worker.on_prepare(tree);
            QCOMPARE(rec.log, (QStringList{"start all", "end 0 0 0"}));
        }
        QVERIFY(QFile::exists(src + QLatin1Char('/') + QLatin1String(Good)));
    }

    // A stop ends the pass before its next row: the row in hand is finished, the rest are not
    // visited, and the end-of-pass signal carries the counts of the rows handled.
    void stopEndsBeforeTheNextRow_data()
    {
        QTest::addColumn<bool>("execute");
        QTest::addColumn<int>("stopAt"); // the row whose start asks for the stop; -1 before the pass
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<bool>("stopped");
        const QStringList all{"start all", "start good.jpg", "finish good.jpg 0 成功",
                              "start broken.jpg", "finish broken.jpg -1 失败"};
        QTest::newRow("prepare, before the pass") << false << -1 << QStringList{"start all", "end 0 0 0"} << true;
        QTest::newRow("execute, before the pass") << true << -1 << QStringList{"start all", "end 0 0 0"} << true;
        QTest::newRow("prepare, second row") << false << 1 << (all + QStringList{"end 1 1 0"}) << true;
        QTest::newRow("execute, second row") << true << 1 << (all + QStringList{"end 1 1 0"}) << true;
        QTest::newRow("execute, last row")
            << true << 2
            << (all + QStringList{"start undated.jpg", "finish undated.jpg 1 跳过", "end 1 1 1"}) << false;
    }
    void stopEndsBeforeTheNextRow()
    {
        QFETCH(bool, execute);
        QFETCH(int, stopAt);
        QFETCH(QStringList, expected);
        QFETCH(bool, stopped);
        addRow(QLatin1String(Good));
        addRow(QLatin1String(Broken));
        QFileTreeItem *undated = addRow(QLatin1String(Undated));

        XFileWorker worker;
        Recorder rec;
        rec.attach(&worker, this);
        int started = 0;
        auto stopHere = [&] {
            if (started++ == stopAt)
                worker.requestStop();
        };
        connect(&worker, &XFileWorker::send_start_prepare, this, stopHere);
        connect(&worker, &XFileWorker::send_start_execute, this, stopHere);
        if (stopAt < 0)
            worker.requestStop();
        QVERIFY(!worker.wasStopped());
        if (execute)
            worker.on_execute(tree, INT_MAX);
        else
            worker.on_prepare(tree);
        QCOMPARE(rec.log, expected);
        QCOMPARE(worker.wasStopped(), stopped);
        // The first row was handled exactly when it was reached; the row not reached is untouched.
        QCOMPARE(QFile::exists(src + QLatin1Char('/') + QLatin1String(Good)), !execute || stopAt < 0);
        QCOMPARE(undated->record()->strDstName.isEmpty(), stopped);
    }

    // A captured pass runs on its own thread over the given rows with its own settings, whatever
    // the widget and the shared settings show meanwhile; signals arrive in order, queued.
    void capturedPassInThread()
    {
        QFileTreeItem *good = addRow(QLatin1String(Good));
        QFileTreeItem *undated = addRow(QLatin1String(Undated));
        addRow(QLatin1String(Broken));

        XPath copy = *XPath::instance();
        copy.DstPath = tmp.path() + QStringLiteral("/fromCopy");
        copy.NoOrgTimeOpr = NoCaptureModify;
        XPath::instance()->DstPath = tmp.path() + QStringLiteral("/shared");

        QThread thread;
        const auto stop = qScopeGuard([&thread] {
            thread.quit();
            thread.wait();
        });
        auto *worker = new XFileWorker();
        worker->moveToThread(&thread);
        connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
        Recorder rec;
        rec.attach(worker, this);
        worker->setPass({good, undated}, copy);
        thread.start();
        QMetaObject::invokeMethod(worker, "on_execute", Qt::QueuedConnection,
                                  Q_ARG(QTreeWidget *, tree), Q_ARG(int, INT_MAX));
        QTRY_COMPARE(rec.log.size(), 6);

        QCOMPARE(rec.log, (QStringList{"start all", "start good.jpg", "finish good.jpg 0 成功",
                                       "start undated.jpg", "finish undated.jpg 0 成功", "end 2 0 0"}));
        QVERIFY(good->record()->strDstRoot.contains(QLatin1String("fromCopy")));
        QVERIFY(QFile::exists(tmp.path() + QStringLiteral("/fromCopy/2021/02/03/good.jpg")));
        QVERIFY(!QDir(tmp.path() + QStringLiteral("/shared")).exists());
        QVERIFY(QFile::exists(src + QLatin1Char('/') + QLatin1String(Broken)));
    }
};

QTEST_MAIN(TestWorker)
#include "test_worker.moc"
