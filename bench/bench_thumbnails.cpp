// The picture pane: the first thumbnail after selecting a row (from the shared cache, from the
// picture embedded in the file, decoded), for a 24-megapixel JPEG and a small one; the longest
// stall of the window while the arrow key runs through 10,000 rows with the pane open; memory
// after that. Offscreen; run by hand:
//     QT_QPA_PLATFORM=offscreen build-bench/bench/bench_thumbnails [rows]
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

#include "app/picturepane.h"
#include "app/qkadrelo.h"
#include "app/thumbnailer.h"
#include "picturefixtures.h"
#include "rules/xpath.h"
#include "timesrc/filetimes.h"

namespace {

double ms(const QElapsedTimer &t) { return t.nsecsElapsed() / 1e6; }

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

long rssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

/// A photo-like picture: gradients, so JPEG sizes are realistic.
QImage photo(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = qRgb((x * 255) / w, (y * 255) / h, ((x + y) * 7) & 255);
    }
    return image;
}

std::unique_ptr<QKadrelo> openWindow(const QString &folder)
{
    XPath::releaseInstance();
    XPath settings;
    settings.SrcPath = folder;
    settings.ShowPictures = true;
    settings.saveFile(QStringLiteral("./Kadrelo.cfg"));
    auto w = std::make_unique<QKadrelo>();
    w->show();
    return w;
}

/// From selecting the row to the pane showing its picture, in ms.
double firstThumbnail(QKadrelo *w, int row)
{
    auto *list = w->findChild<QTreeWidget *>(QStringLiteral("twFileList"));
    auto *pane = w->findChild<QPicturePane *>();
    list->setCurrentItem(nullptr);
    QElapsedTimer t;
    t.start();
    list->setCurrentItem(list->topLevelItem(row));
    while (!pane->thumbnailer()->cached(pane->shownPath()))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    return ms(t);
}

} // namespace

int main(int argc, char *argv[])
{
    cacheLocalTimeZone();
    QTemporaryDir work;
    if (!work.isValid() || !QDir::setCurrent(work.path()))
        return 1;
    // The shared cache of this run only.
    qputenv("XDG_CACHE_HOME", work.filePath(QStringLiteral("cache")).toUtf8());
    QApplication app(argc, argv);
    const int rows = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 10000;

    // 1. First thumbnail.
    struct Kind {
        const char *name;
        int w, h;
    };
    const Kind kinds[] = {{"small 1600x1200", 1600, 1200}, {"24 MP 6000x4000", 6000, 4000}};
    const QString one = work.filePath(QStringLiteral("one"));
    QDir().mkpath(one);
    std::printf("| picture | full decode (baseline) | cached | embedded | decoded |\n|---|---|---|---|---|\n");
    for (const Kind &kind : kinds) {
        const QImage picture = photo(kind.w, kind.h);
        const int repeats = 3;
        std::vector<double> base, cached, embedded, decoded;
        for (int r = 0; r < repeats; ++r) {
            const QString plain = one + QStringLiteral("/p%1.jpg").arg(r);
            const QString thumbed = one + QStringLiteral("/t%1.jpg").arg(r);
            Fixtures::writeTaggedJpeg(plain, picture, 1);
            Fixtures::writeTaggedJpeg(thumbed, picture, 1, QStringLiteral("Bench"), photo(160, 120));
            QElapsedTimer t;
            t.start();
            QImageReader reader(plain);
            reader.read();
            base.push_back(ms(t));
        }
        for (int r = 0; r < repeats; ++r) {
            QDir(work.filePath(QStringLiteral("cache"))).removeRecursively();
            auto w = openWindow(one);
            auto *list = w->findChild<QTreeWidget *>(QStringLiteral("twFileList"));
            auto *pane = w->findChild<QPicturePane *>();
            int plainRow = -1, thumbedRow = -1;
            for (int i = 0; i < list->topLevelItemCount(); ++i) {
                if (list->topLevelItem(i)->text(1) == QStringLiteral("p%1.jpg").arg(r))
                    plainRow = i;
                if (list->topLevelItem(i)->text(1) == QStringLiteral("t%1.jpg").arg(r))
                    thumbedRow = i;
            }
            decoded.push_back(firstThumbnail(w.get(), plainRow));
            embedded.push_back(firstThumbnail(w.get(), thumbedRow));
            // The memory's pictures go; the shared cache now has the file's.
            pane->thumbnailer()->dropPending(true);
            cached.push_back(firstThumbnail(w.get(), plainRow));
            w->close();
        }
        std::printf("| %s | %.1f ms | %.1f ms (%.2f×) | %.1f ms (%.2f×) | %.1f ms (%.2f×) |\n", kind.name, median(base),
                    median(cached), median(cached) / median(base), median(embedded), median(embedded) / median(base),
                    median(decoded), median(decoded) / median(base));
        QDir(one).removeRecursively();
        QDir().mkpath(one);
    }

    // 2. The arrow key held through the rows: 100 real 1600x1200 photos, each under many names
    // (hard links), so every row is a file of its own to the cache.
    const QString many = work.filePath(QStringLiteral("many"));
    QDir().mkpath(many);
    const QImage picture = photo(1600, 1200);
    for (int i = 0; i < 100; ++i)
        Fixtures::writeTaggedJpeg(many + QStringLiteral("/src%1.jpg").arg(i), picture, 1 + i % 8);
    for (int i = 0; i < rows; ++i) {
        const QString from = many + QStringLiteral("/src%1.jpg").arg(i % 100);
        const QString to = many + QStringLiteral("/IMG_%1.jpg").arg(i, 6, 10, QLatin1Char('0'));
        if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
            return 1;
    }
    QDir(work.filePath(QStringLiteral("cache"))).removeRecursively();
    auto w = openWindow(many);
    auto *list = w->findChild<QTreeWidget *>(QStringLiteral("twFileList"));
    auto *pane = w->findChild<QPicturePane *>();
    list->setFocus();
    list->setCurrentItem(list->topLevelItem(0));
    const long rssBefore = rssKiB();
    // A key every 2 ms: faster than any keyboard repeats, so requests pile up as they can.
    std::vector<double> stalls;
    QElapsedTimer all;
    all.start();
    const int total = list->topLevelItemCount();
    for (int i = 1; i < total; ++i) {
        QElapsedTimer t;
        t.start();
        QTest::keyClick(list, Qt::Key_Down);
        QCoreApplication::processEvents();
        stalls.push_back(ms(t));
        while (t.nsecsElapsed() < 2000000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    const double run = ms(all);
    // The last row's picture arrives once the key is let go.
    QElapsedTimer last;
    last.start();
    while (!pane->thumbnailer()->cached(pane->shownPath()))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const double settle = ms(last);
    const long rssAfter = rssKiB();
    std::sort(stalls.begin(), stalls.end());
    std::printf("\n| rows | run | median key | 99th percentile | longest stall | last picture after release |\n"
                "|---|---|---|---|---|---|\n| %d | %.1f s | %.2f ms | %.2f ms | %.1f ms | %.0f ms |\n",
                total, run / 1000, median(stalls), stalls[stalls.size() * 99 / 100], stalls.back(), settle);
    std::printf("\n| memory | before | after %d rows | growth | pictures in memory |\n|---|---|---|---|---|\n"
                "| RSS | %.1f MiB | %.1f MiB | %.1f MiB | %.1f MiB |\n",
                total, rssBefore / 1024.0, rssAfter / 1024.0, (rssAfter - rssBefore) / 1024.0,
                pane->thumbnailer()->memoryUsed() / 1048576.0);
    w->close();
    return 0;
}
