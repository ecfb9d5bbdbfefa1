// A preview of 10,000 files through the window (search, worker thread, row signals, row texts)
// against the engine alone over the same files, and the longest stall of the GUI thread's event
// loop while the window's pass runs. Offscreen: QT_QPA_PLATFORM=offscreen ./bench_workflow [files]
#include <algorithm>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <cstdio>
#include <ctime>

#include "app/qkadrelo.h"
#include "engine/listing.h"
#include "engine/xfilerecord.h"
#include "fixtures.h"
#include "rules/xpath.h"
#include "timesrc/filetimes.h"

namespace {

// Times every event the GUI thread dispatches at top level, to name the longest one.
class TimedApplication : public QApplication
{
public:
    using QApplication::QApplication;
    bool notify(QObject *receiver, QEvent *event) override
    {
        if (depth++ > 0 || !recording) {
            const bool result = QApplication::notify(receiver, event);
            --depth;
            return result;
        }
        QElapsedTimer clock;
        clock.start();
        const int type = event->type();
        const QByteArray name = receiver->metaObject()->className();
        const bool result = QApplication::notify(receiver, event);
        const qint64 spent = clock.nsecsElapsed();
        if (spent > longestEvent) {
            longestEvent = spent;
            longestName = name + " event " + QByteArray::number(type);
        }
        --depth;
        return result;
    }
    int depth = 0;
    bool recording = false;
    qint64 longestEvent = 0;
    QByteArray longestName;
};

// CPU time the calling thread has used, in ms.
double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct WindowRun {
    double clickMs = 0;  // the button's handler: form copy, search, hand-over (GUI thread busy)
    double passMs = 0;   // from the hand-over to the end-of-pass slot
    double totalMs = 0;
    double stallMs = 0;  // longest gap between two ticks of a 5 ms timer after the hand-over
    double guiCpuMs = 0; // CPU time of the GUI thread after the hand-over
    int rows = 0;
    double longestEventMs = 0; // the longest single event the GUI thread handled in that time
    QByteArray longestEvent;
};

struct EngineRun {
    double listMs = 0;
    double prepareMs = 0;
    double totalMs = 0;
};

// Folders of 1,000 files each, copied from a few distinct JPEGs with Exif dates and a camera-sized
// Exif block.
bool makeFiles(const QString &src, int count)
{
    QStringList templates;
    for (int i = 0; i < 8; ++i) {
        const QString path = src + QStringLiteral("/t%1.jpeg.tmp").arg(i);
        const QString date = QStringLiteral("20%1:0%2:1%3 10:20:30").arg(10 + i).arg(1 + i).arg(i);
        if (!Fixtures::writeJpeg(path, {date, date, date}, 8000))
            return false;
        templates << path;
    }
    for (int i = 0; i < count; ++i) {
        const QString folder = src + QStringLiteral("/d%1").arg(i / 1000, 2, 10, QLatin1Char('0'));
        if (i % 1000 == 0 && !QDir().mkpath(folder))
            return false;
        const QString name = folder + QStringLiteral("/IMG_%1.jpg").arg(i, 5, 10, QLatin1Char('0'));
        if (!QFile::copy(templates.at(i % templates.size()), name))
            return false;
    }
    for (const QString &path : templates)
        QFile::remove(path);
    return true;
}

EngineRun runEngine(const QString &src, const XPath &settings)
{
    EngineRun run;
    QElapsedTimer clock;
    clock.start();
    QList<XFileRecord *> records;
    searchImageFolder(src, 1, settings, [&records](const QFileInfo &info) {
        auto *record = new XFileRecord();
        record->fiSrc = info;
        records.append(record);
    });
    run.listMs = clock.nsecsElapsed() / 1e6;
    for (XFileRecord *record : records)
        record->prepare(settings);
    run.totalMs = clock.nsecsElapsed() / 1e6;
    run.prepareMs = run.totalMs - run.listMs;
    qDeleteAll(records);
    return run;
}

WindowRun runWindow(const QString &src, const QString &dst)
{
    WindowRun run;
    QKadrelo window;
    window.show();
    window.findChild<QLineEdit *>(QStringLiteral("leSrcPath"))->setText(src);
    window.findChild<QLineEdit *>(QStringLiteral("leDstPath"))->setText(dst);
    window.findChild<QComboBox *>(QStringLiteral("cbPathRuleTime"))->setCurrentIndex(7);
    auto *preview = window.findChild<QToolButton *>(QStringLiteral("tbPreview"));
    QApplication::processEvents();

    QEventLoop loop;
    QElapsedTimer clock, tick;
    qint64 longest = 0;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, &loop, [&] {
        longest = std::max(longest, tick.nsecsElapsed());
        tick.restart();
        if (preview->isEnabled())
            loop.quit();
    });

    clock.start();
    preview->click();
    run.clickMs = clock.nsecsElapsed() / 1e6;
    const qint64 handedOver = clock.nsecsElapsed();
    const double cpuBefore = threadCpuMs();
    tick.start();
    ticker.start();
    auto *timed = static_cast<TimedApplication *>(qApp);
    timed->recording = true;
    timed->longestEvent = 0;
    loop.exec();
    timed->recording = false;
    run.longestEventMs = timed->longestEvent / 1e6;
    run.longestEvent = timed->longestName;
    run.totalMs = clock.nsecsElapsed() / 1e6;
    run.passMs = (clock.nsecsElapsed() - handedOver) / 1e6;
    run.stallMs = longest / 1e6;
    run.guiCpuMs = threadCpuMs() - cpuBefore;
    run.rows = window.findChild<QTreeWidget *>(QStringLiteral("twFileList"))->topLevelItemCount();
    window.close();
    return run;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

} // namespace

int main(int argc, char *argv[])
{
    // As the program does at start.
    cacheLocalTimeZone();
    TimedApplication app(argc, argv);
    const int count = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 10000;
    const int rounds = 3;

    QTemporaryDir tmp;
    const QString src = tmp.path() + QStringLiteral("/src");
    const QString dst = tmp.path() + QStringLiteral("/dst");
    if (!QDir().mkpath(src) || !makeFiles(src, count)) {
        std::fprintf(stderr, "could not write the fixtures\n");
        return 1;
    }
    // The window reads and writes its configuration in the working directory.
    QDir::setCurrent(tmp.path());

    XPath settings;
    settings.SrcPath = src;
    settings.DstPath = dst;
    settings.PathRuleTime = 7;
    settings.PathRuleTimeStr = pathRuleFormat(7);

    // Warm the file cache once, then alternate so both sides see the same machine state.
    runEngine(src, settings);
    QList<double> engineTotal, engineList, enginePrepare, windowTotal, windowClick, windowPass, stall, guiCpu;
    int rows = 0;
    for (int round = 0; round < rounds; ++round) {
        const EngineRun e = runEngine(src, settings);
        engineTotal << e.totalMs;
        engineList << e.listMs;
        enginePrepare << e.prepareMs;
        const WindowRun w = runWindow(src, dst);
        windowTotal << w.totalMs;
        windowClick << w.clickMs;
        windowPass << w.passMs;
        stall << w.stallMs;
        guiCpu << w.guiCpuMs;
        rows = w.rows;
        std::printf("round %d: engine %.0f ms, window %.0f ms, stall %.1f ms, longest event %.1f ms (%s)\n", round,
                    e.totalMs, w.totalMs, w.stallMs, w.longestEventMs, w.longestEvent.constData());
    }

    const double ratioTotal = median(windowTotal) / median(engineTotal);
    const double ratioPass = median(windowPass) / median(enginePrepare);
    std::printf("files: %d, rows listed by the window: %d, rounds: %d (medians)\n\n", count, rows, rounds);
    std::printf("| measure | window | engine alone | ratio | target |\n");
    std::printf("|---|---:|---:|---:|---|\n");
    std::printf("| preview, button press to end of pass (incl. search) | %.0f ms | %.0f ms | %.2f | <= 1.30 |\n",
                median(windowTotal), median(engineTotal), ratioTotal);
    std::printf("| search (window: button handler; engine: listing) | %.0f ms | %.0f ms | %.2f | |\n",
                median(windowClick), median(engineList), median(windowClick) / median(engineList));
    std::printf("| pass after the hand-over (engine: prepare loop) | %.0f ms | %.0f ms | %.2f | <= 1.30 |\n",
                median(windowPass), median(enginePrepare), ratioPass);
    std::printf("| longest GUI event-loop stall during the pass | %.1f ms | | | < 100 ms |\n",
                *std::max_element(stall.begin(), stall.end()));
    std::printf("| GUI thread CPU time during the pass | %.0f ms | | | |\n", median(guiCpu));
    return 0;
}
