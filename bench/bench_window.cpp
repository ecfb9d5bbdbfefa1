// The main window over a big library: find, preview, the first key after it, scrolling to the
// end, a resize and the name filter, each with the longest stall of the GUI thread's event loop
// and the window's memory; find against a bare walk and the preview against kadrelo-cli's. The
// files are hard links to eight real JPEGs (quick to make even for a million rows).
//     QT_QPA_PLATFORM=offscreen build-bench/bench/bench_window [files] [kadrelo-cli]
#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <unistd.h>
#include <sys/resource.h>

#include "app/qkadrelo.h"
#include "engine/listing.h"
#include "fixtures.h"
#include "rules/xpath.h"
#include "timesrc/filetimes.h"

namespace {

double ms(qint64 ns) { return ns / 1e6; }

/// The resident memory of this process now, and its peak so far, in MB.
double memoryMb(const char *key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key))).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

/// files hard links to JPEGs with Exif dates, in folders of 1,000, two levels deep; one JPEG
/// per 30,000 links (a file system allows some 65,000 names per file).
bool makeTree(const QString &root, int files)
{
    if (!QDir().mkpath(root + QStringLiteral("/templates")))
        return false;
    QList<QByteArray> templates;
    const int kinds = std::max(8, files / 30000 + 1);
    for (int i = 0; i < kinds; ++i) {
        const QString path = root + QStringLiteral("/templates/t%1.jpeg").arg(i);
        const QString date =
            QStringLiteral("20%1:%2:%3 10:20:30").arg(10 + i % 10).arg(1 + i % 12, 2, 10, QLatin1Char('0')).arg(1 + i % 28, 2, 10, QLatin1Char('0'));
        if (!Fixtures::writeJpeg(path, {date, date, date}, 8000))
            return false;
        templates << QFile::encodeName(path);
    }
    for (int i = 0; i < files; ++i) {
        const int folder = i / 1000;
        const QString dir =
            root + QStringLiteral("/photos/%1/f%2").arg(folder / 100).arg(folder, 4, 10, QLatin1Char('0'));
        if (i % 1000 == 0 && !QDir().mkpath(dir))
            return false;
        const QByteArray name = QFile::encodeName(dir + QStringLiteral("/IMG_%1.jpg").arg(i, 7, 10, QLatin1Char('0')));
        if (::link(templates.at(i % kinds).constData(), name.constData()) != 0) {
            std::perror("link");
            return false;
        }
    }
    return true;
}

struct Step {
    double wallMs = 0;
    double stallMs = 0;
};

/// Runs start from the event loop and spins it until done() holds and it has been quiet
/// afterwards, timing the longest gap between two ticks of a 5 ms timer.
Step measure(const std::function<void()> &start, const std::function<bool()> &done)
{
    Step step;
    QElapsedTimer clock, tick;
    qint64 longest = 0;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longest = std::max(longest, tick.nsecsElapsed());
        tick.restart();
    });
    bool started = false;
    QTimer::singleShot(0, [&] {
        tick.start();
        clock.start();
        ticker.start();
        start();
        started = true;
    });
    while (!started)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    step.wallMs = ms(clock.nsecsElapsed());
    // What the step left for later (layout, paint) is part of it.
    QElapsedTimer quiet;
    quiet.start();
    while (quiet.elapsed() < 300)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    step.stallMs = ms(longest);
    return step;
}

} // namespace

int main(int argc, char *argv[])
{
    cacheLocalTimeZone();
    QApplication app(argc, argv);
    const int files = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 100000;
    const QString cli = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();

    QTemporaryDir work;
    if (!work.isValid() || !QDir::setCurrent(work.path()))
        return 1;
    std::printf("making %d hard links ...\n", files);
    if (!makeTree(work.path(), files)) {
        std::printf("could not make the tree\n");
        return 1;
    }
    const QString root = work.filePath(QStringLiteral("photos"));
    const QString dst = work.filePath(QStringLiteral("dst"));

    // Baseline: a bare recursive walk of the same tree, counting the image files.
    QElapsedTimer t;
    t.start();
    int bare = 0;
    QDirIterator it(root, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (isImageFile(it.fileInfo()))
            ++bare;
    }
    const double bareMs = ms(t.nsecsElapsed());

    // kadrelo-cli's preview of the same tree, its output thrown away.
    double cliMs = 0, cliMb = 0;
    if (!cli.isEmpty()) {
        XPath settings;
        settings.SrcPath = root;
        settings.DstPath = dst;
        settings.PathRuleTime = 7;
        settings.PathRuleTimeStr = pathRuleFormat(7);
        const QString config = work.filePath(QStringLiteral("cli.cfg"));
        settings.saveFile(config);
        QProcess process;
        process.setStandardOutputFile(QProcess::nullDevice());
        t.restart();
        process.start(cli, {QStringLiteral("--config"), config, QStringLiteral("preview")});
        process.waitForFinished(-1);
        cliMs = ms(t.nsecsElapsed());
        rusage usage{};
        getrusage(RUSAGE_CHILDREN, &usage);
        cliMb = usage.ru_maxrss / 1024.0;
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
            std::printf("kadrelo-cli failed: %s\n", process.readAllStandardError().constData());
    }

    const double baseMb = memoryMb("VmRSS:");
    auto *window = new QKadrelo;
    window->resize(855, 594);
    window->show();
    auto *list = window->findChild<QTreeView *>(QStringLiteral("twFileList"));
    auto *filter = window->findChild<QLineEdit *>(QStringLiteral("leFilterText"));
    auto *find = window->findChild<QToolButton *>(QStringLiteral("tbFindFile"));
    auto *preview = window->findChild<QToolButton *>(QStringLiteral("tbPreview"));
    window->findChild<QLineEdit *>(QStringLiteral("leSrcPath"))->setText(root);
    window->findChild<QLineEdit *>(QStringLiteral("leDstPath"))->setText(dst);
    window->findChild<QComboBox *>(QStringLiteral("cbPathRuleTime"))->setCurrentIndex(7);
    QCoreApplication::processEvents();
    const auto rows = [list] { return list->model()->rowCount(); };

    std::printf("\n| step (%d rows) | time (ms) | ratio | longest GUI stall (ms) | window memory after (MB) |\n"
                "|---|---:|---:|---:|---:|\n",
                files);
    std::printf("| bare walk (QDirIterator), %d files | %.0f | 1.00 | | |\n", bare, bareMs);

    const Step found = measure([find] { find->click(); }, [&] { return rows() == bare && find->isEnabled(); });
    std::printf("| find (click to the rows listed) | %.0f | %.2f vs bare walk | %.0f | %.0f |\n", found.wallMs,
                found.wallMs / bareMs, found.stallMs, memoryMb("VmRSS:") - baseMb);

    bool clicked = false;
    const Step previewed = measure(
        [&] {
            preview->click();
            clicked = true;
        },
        [&] { return clicked && preview->isEnabled(); });
    std::printf("| preview (click to the end of the pass) | %.0f | %s | %.0f | %.0f |\n", previewed.wallMs,
                cli.isEmpty() ? "" : QByteArray::number(previewed.wallMs / cliMs, 'f', 2).append(" vs CLI").constData(),
                previewed.stallMs, memoryMb("VmRSS:") - baseMb);

    list->setFocus();
    const Step key = measure([list] { QTest::keyClick(list, Qt::Key_Down); }, [] { return true; });
    std::printf("| first arrow key after the preview | %.0f | | %.0f | |\n", key.wallMs, key.stallMs);
    const Step end = measure([list] { QTest::keyClick(list, Qt::Key_End); }, [] { return true; });
    std::printf("| End: scroll to the last row | %.0f | | %.0f | |\n", end.wallMs, end.stallMs);
    const Step wheel = measure(
        [list] { list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum() / 2); }, [] { return true; });
    std::printf("| scroll bar to the middle | %.0f | | %.0f | |\n", wheel.wallMs, wheel.stallMs);
    const Step resized = measure([window] { window->resize(1275, 800); }, [] { return true; });
    std::printf("| resize to 1275x800 | %.0f | | %.0f | |\n", resized.wallMs, resized.stallMs);

    // Sorting by the name column: a first click sorts ascending (the order the rows have), a
    // second descending, done when the last name is first.
    QHeaderView *header = list->header();
    const QPoint nameSection(header->sectionViewportPosition(1) + header->sectionSize(1) / 2, header->height() / 2);
    // A sort ends with its rows put back, in batches: done when the last batch makes the list
    // whole again.
    bool reinserted = false;
    const QMetaObject::Connection watch = QObject::connect(
        list->model(), &QAbstractItemModel::rowsInserted, [&](const QModelIndex &, int, int last) {
            reinserted = reinserted || (rows() == bare && last == rows() - 1);
        });
    const Step sortUp = measure([&] { QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, nameSection); },
                                [&] { return reinserted; });
    QObject::disconnect(watch);
    std::printf("| sort by name, ascending (header click) | %.0f | | %.0f | |\n", sortUp.wallMs, sortUp.stallMs);
    const QString lastName = list->model()->index(rows() - 1, 1).data().toString();
    const Step sortDown = measure([&] { QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, nameSection); },
                                  [&] { return rows() == bare && list->model()->index(0, 1).data().toString() == lastName; });
    std::printf("| sort by name, descending (header click) | %.0f | | %.0f | |\n", sortDown.wallMs, sortDown.stallMs);

    // The filter narrowed keystroke by keystroke to one row, then emptied at once.
    filter->setFocus();
    double typed = 0, typedStall = 0;
    const QString name = QStringLiteral("IMG_0012345");
    // The filter works in slices: the last keystroke's step lasts until one row is shown, and
    // the clearing until every row is back.
    auto *counts = window->findChild<QLabel *>(QStringLiteral("lbCounts"));
    const auto showing = [counts](const QString &part) { return counts && counts->text().contains(part); };
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar ch = name.at(i);
        const bool last = i + 1 == name.size();
        const Step s = measure([&] { QTest::keyClick(filter, ch.toLatin1()); },
                               [&] { return !last || showing(QStringLiteral("（显示1个）")); });
        typed += s.wallMs;
        typedStall = std::max(typedStall, s.stallMs);
    }
    std::printf("| filter typed, %lld keystrokes | %.0f | | %.0f | |\n", qint64(name.size()), typed, typedStall);
    const Step cleared = measure([filter] { filter->clear(); }, [&] { return !showing(QStringLiteral("显示")); });
    std::printf("| filter cleared (all rows back) | %.0f | | %.0f | %.0f |\n", cleared.wallMs, cleared.stallMs,
                memoryMb("VmRSS:") - baseMb);
    std::printf("\nwindow peak memory (VmHWM less the memory before the window): %.0f MB; kadrelo-cli preview: %.0f "
                "ms, peak %.0f MB\n",
                memoryMb("VmHWM:") - baseMb, cliMs, cliMb);
    window->close();
    delete window;
    return 0;
}
