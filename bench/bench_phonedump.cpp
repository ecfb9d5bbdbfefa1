// bench_phonedump: what the two helpers of a phone's dump cost.
//
// 1. The file-name date parser over a million names (half of them dated in one of the known
//    forms, half camera counters and other names), per name, against a bare Exiv2 read of a
//    JPEG with a camera-size Exif block, per file: the parser must cost nothing next to it.
// 2. A second import of camera-size photos with the skip-same clash option (every name taken,
//    every file compared byte for byte and skipped) against the first import (copy into an
//    empty library), and against a second import with the plain skip option (no compare).
//
//   bench_phonedump [--names N] [--photos P] [--mb M] [--reps R] [--dir FOLDER]
//
// --names: names parsed (default 1000000); --photos: photos of the import (default 500);
// --mb: size of each photo in MB (default 5); --reps: runs of each measurement, the median is
// shown (default 3); --dir: where the temporary trees go.

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "bench/bareread.h"
#include "engine/listing.h"
#include "engine/xfilerecord.h"
#include "engine/xtidypass.h"
#include "bench/benchpass.h"
#include "fixtures.h"
#include "rules/xpath.h"
#include "timesrc/capturetime.h"
#include "timesrc/filenamedate.h"
#include "timesrc/filetimes.h"

namespace {

struct Options {
    int names = 1000000;
    int photos = 500;
    int mb = 5;
    int reps = 3;
    QString dir;
};

double cpuNow()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Spent {
    double wall = 0, cpu = 0;
};

struct Clock {
    QElapsedTimer timer;
    double cpu0;
    Clock() : cpu0(cpuNow()) { timer.start(); }
    Spent take() const { return {double(timer.nsecsElapsed()) / 1e9, cpuNow() - cpu0}; }
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

/// Runs a and b alternately reps times; the medians of each.
template <typename A, typename B>
std::pair<Spent, Spent> alternate(int reps, A a, B b)
{
    std::vector<double> aw, ac, bw, bc;
    for (int i = 0; i < reps; ++i) {
        const Spent x = a();
        const Spent y = b();
        aw.push_back(x.wall);
        ac.push_back(x.cpu);
        bw.push_back(y.wall);
        bc.push_back(y.cpu);
    }
    return {{median(aw), median(ac)}, {median(bw), median(bc)}};
}

/// A million names as a phone's dump has them: dated names of every known form, and camera
/// counters and other names that carry no date.
QStringList makeNames(int count)
{
    QStringList names;
    names.reserve(count);
    const QDateTime start(QDate(2015, 1, 1), QTime(0, 0));
    for (int i = 0; i < count; ++i) {
        const QDateTime at = start.addSecs(qint64(i) * 97);
        const QString d = at.toString(QStringLiteral("yyyyMMdd"));
        const QString h = at.toString(QStringLiteral("HHmmss"));
        switch (i % 12) {
        case 0: names << QStringLiteral("IMG_%1_%2.jpg").arg(d, h); break;
        case 1: names << QStringLiteral("Screenshot_%1-%2.png").arg(d, h); break;
        case 2: names << QStringLiteral("mmexport%1.jpg").arg(at.toMSecsSinceEpoch()); break;
        case 3: names << QStringLiteral("微信图片_%1%2.jpg").arg(d, h); break;
        case 4: names << at.toString(QStringLiteral("'Screenshot_'yyyy-MM-dd-HH-mm-ss'-017_com.tencent.mm.jpg'")); break;
        case 5: names << QStringLiteral("IMG-%1-WA%2.jpg").arg(d).arg(i % 10000, 4, 10, QLatin1Char('0')); break;
        case 6: names << QStringLiteral("IMG_%1.JPG").arg(i % 10000, 4, 10, QLatin1Char('0')); break;
        case 7: names << QStringLiteral("DSC%1.jpg").arg(i % 100000, 5, 10, QLatin1Char('0')); break;
        case 8: names << QStringLiteral("holiday %1.jpg").arg(i); break;
        case 9: names << QStringLiteral("P%1.JPG").arg(1000000 + i % 1000000); break;
        case 10: names << QStringLiteral("mmexport%1.jpg").arg(i % 1000); break;
        default: names << QStringLiteral("IMG_%1_%2(1).jpg").arg(d, h); break;
        }
    }
    return names;
}

/// A camera-size photo: a real JPEG with an 8 kB Exif block, then random bytes after its end
/// (as the preview images and maker data of a camera file take room) up to size bytes.
bool writePhoto(const QString &path, int index, qint64 size)
{
    const QDateTime taken = QDateTime(QDate(2021, 5, 1), QTime(8, 0)).addSecs(qint64(index) * 60);
    if (!Fixtures::writeJpeg(path, {taken.toString(QStringLiteral("yyyy:MM:dd hh:mm:ss")), {}, {}}, 8000))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::Append))
        return false;
    QByteArray block(1 << 20, '\0');
    auto *words = reinterpret_cast<quint32 *>(block.data());
    while (file.size() < size) {
        QRandomGenerator::global()->fillRange(words, block.size() / 4);
        const qint64 want = std::min<qint64>(block.size(), size - file.size());
        if (file.write(block.constData(), want) != want)
            return false;
    }
    return true;
}

std::vector<QFileInfo> listTree(const XPath &settings)
{
    std::vector<QFileInfo> files;
    searchImageFolder(settings.SrcPath, 1, settings, [&](const QFileInfo &info) { files.push_back(info); }, {});
    return files;
}

/// One import of the tree (copies), as the program runs a pass; counts of done and skipped.
Spent import(const XPath &settings, int &done, int &skipped)
{
    const std::vector<QFileInfo> files = listTree(settings);
    done = skipped = 0;
    const Clock clock;
    const XPassSummary summary = runPass(XPassRun::Tidy, settings, files, {}, false);
    done = summary.iSuccess;
    skipped = summary.iIgnore;
    return clock.take();
}

} // namespace

int main(int argc, char *argv[])
{
    cacheLocalTimeZone();
    initCaptureTimeReader();
    QCoreApplication app(argc, argv);
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options opt;
    const QStringList args = QCoreApplication::arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const QString &key = args.at(i);
        const int value = args.at(i + 1).toInt();
        if (key == QLatin1String("--names"))
            opt.names = std::max(1000, value);
        else if (key == QLatin1String("--photos"))
            opt.photos = std::max(10, value);
        else if (key == QLatin1String("--mb"))
            opt.mb = std::max(1, value);
        else if (key == QLatin1String("--reps"))
            opt.reps = std::max(1, value);
        else if (key == QLatin1String("--dir"))
            opt.dir = args.at(i + 1);
        else
            qFatal("usage: bench_phonedump [--names N] [--photos P] [--mb M] [--reps R] [--dir FOLDER]");
    }
    QTemporaryDir tmp((opt.dir.isEmpty() ? QDir::tempPath() : opt.dir) + QStringLiteral("/bench_phonedump-XXXXXX"));
    if (!tmp.isValid())
        qFatal("cannot create a temporary folder");
    std::printf("bench_phonedump in %s: %d names; %d photos of %d MB; %d runs each (median shown)\n",
                qPrintable(tmp.path()), opt.names, opt.photos, opt.mb, opt.reps);

    // 1. The parser against an Exif read.
    const QStringList names = makeNames(opt.names);
    const int jpegs = 2000;
    std::vector<std::string> jpegPaths;
    for (int i = 0; i < jpegs; ++i) {
        const QString path = tmp.filePath(QStringLiteral("exif/IMG_%1.jpg").arg(i));
        QDir().mkpath(QFileInfo(path).path());
        if (!Fixtures::writeJpeg(path, {QStringLiteral("2021:05:01 10:00:00"), {}, {}}, 8000))
            qFatal("cannot write %s", qPrintable(path));
        jpegPaths.emplace_back(QFile::encodeName(path).constData());
    }
    int dated = 0;
    long sink = 0;
    const auto [exif, parse] = alternate(
        opt.reps,
        [&] {
            std::string text;
            const Clock clock;
            for (const std::string &path : jpegPaths)
                sink += bareRead(path, text) ? long(text.size()) : -1;
            return clock.take();
        },
        [&] {
            QDateTime local;
            dated = 0;
            const Clock clock;
            for (const QString &name : names)
                dated += dateFromFileName(name, local) != FileNameDateNone;
            return clock.take();
        });
    const double exifUs = exif.cpu * 1e6 / jpegs, parseUs = parse.cpu * 1e6 / double(names.size());
    std::printf("  (sink %ld; %d of %d names dated)\n", sink, dated, int(names.size()));

    // 2. The clash comparison on a second import.
    XPath first;
    first.SrcPath = tmp.filePath(QStringLiteral("card"));
    first.DstPath = tmp.filePath(QStringLiteral("library"));
    first.PathRuleTimeStr = pathRuleFormat(7);
    first.KeepSrcFile = true;
    first.ReserveAttribute = false;
    first.FileExistsOpt = FileExistsSkipSame;
    const qint64 size = qint64(opt.mb) << 20;
    for (int i = 0; i < opt.photos; ++i) {
        const QString path = first.SrcPath + QStringLiteral("/DCIM/%1/IMG_%2.jpg").arg(100 + i / 100).arg(i, 4, 10, QLatin1Char('0'));
        QDir().mkpath(QFileInfo(path).path());
        if (!writePhoto(path, i, size))
            qFatal("cannot write %s", qPrintable(path));
    }
    std::vector<double> firstWall, firstCpu;
    Spent sameSpent, skipSpent;
    std::vector<double> sw, sc, kw, kc;
    for (int r = 0; r < opt.reps; ++r) {
        QDir(first.DstPath).removeRecursively();
        int done = 0, skipped = 0;
        const Spent a = import(first, done, skipped);
        if (done != opt.photos)
            std::printf("  WARNING: first import did %d of %d\n", done, opt.photos);
        firstWall.push_back(a.wall);
        firstCpu.push_back(a.cpu);
        const Spent b = import(first, done, skipped);
        if (skipped != opt.photos)
            std::printf("  WARNING: second import skipped %d of %d\n", skipped, opt.photos);
        sw.push_back(b.wall);
        sc.push_back(b.cpu);
        XPath byName = first;
        byName.FileExistsOpt = FileExistsSkip;
        const Spent c = import(byName, done, skipped);
        kw.push_back(c.wall);
        kc.push_back(c.cpu);
    }
    const Spent firstSpent{median(firstWall), median(firstCpu)};
    sameSpent = {median(sw), median(sc)};
    skipSpent = {median(kw), median(kc)};

    std::printf("\n| measure | per item µs (CPU) | items | ratio to base (CPU) |\n|---|---:|---:|---:|\n");
    std::printf("| bare Exiv2 read of a JPEG (base) | %.1f (%.1f) | %d | 1 |\n", exif.wall * 1e6 / jpegs, exifUs, jpegs);
    std::printf("| file-name date parser | %.2f (%.2f) | %d | %.4f |\n", parse.wall * 1e6 / double(names.size()),
                parseUs, int(names.size()), parseUs / exifUs);
    const double mbTotal = double(opt.photos) * opt.mb;
    std::printf("\n| import of %d photos of %d MB | wall s (CPU s) | MB/s | ratio to first import |\n|---|---:|---:|---:|\n",
                opt.photos, opt.mb);
    std::printf("| first import, copy into an empty library (base) | %.2f (%.2f) | %.0f | 1 |\n", firstSpent.wall,
                firstSpent.cpu, mbTotal / firstSpent.wall);
    std::printf("| second import, skip-same: every file compared | %.2f (%.2f) | %.0f | %.2f |\n", sameSpent.wall,
                sameSpent.cpu, mbTotal / sameSpent.wall, sameSpent.wall / firstSpent.wall);
    std::printf("| second import, skip by name: no compare | %.2f (%.2f) | %.0f | %.2f |\n", skipSpent.wall,
                skipSpent.cpu, mbTotal / skipSpent.wall, skipSpent.wall / firstSpent.wall);
    return 0;
}
