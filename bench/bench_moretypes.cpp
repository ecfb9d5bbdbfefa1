// bench_moretypes: a phone and camera folder (JPEG, HEIC, DNG, MP4 and MOV) with the setting for
// these types on. The prepare step over the mixed folder against a bare loop that reads every
// file with Exiv2 (open, read the metadata, look up the three date keys; the movies included,
// as a reader that knows no movies would), and against the prepare step over a folder of only
// JPEGs of the same count. Then the cost of looking for companion files: the execute step (move)
// over the JPEG folder with the setting on (companions looked for, none there) against off.
//
//   bench_moretypes [--files N] [--reps R] [--dir FOLDER]
//
// --files: files per folder tree (default 10000, in folders of 100); --reps: runs of each
// measurement, the median is shown (default 3); --dir: where the temporary trees go.

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/listing.h"
#include "engine/xfilerecord.h"
#include "engine/xsidecars.h"
#include "engine/xtidypass.h"
#include "bench/benchpass.h"
#include "bench/bareread.h"
#include "fixtures.h"
#include "rules/xpath.h"
#include "timesrc/capturetime.h"
#include "timesrc/filetimes.h"

namespace {

struct Options {
    int files = 10000;
    int reps = 3;
    QString dir;
};

double seconds(const QElapsedTimer &timer) { return double(timer.nsecsElapsed()) / 1e9; }

/// CPU time of this thread (user and system), seconds: on a loaded machine it varies far less
/// than the wall clock.
double cpuNow()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

/// Wall and CPU seconds of one run.
struct Spent {
    double wall = 0, cpu = 0;
};

/// Measures from construction to take().
struct Clock {
    QElapsedTimer timer;
    double cpu0;
    Clock() : cpu0(cpuNow()) { timer.start(); }
    Spent take() const { return {seconds(timer), cpuNow() - cpu0}; }
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

/// The kind of the i-th file of a mixed tree: 4 JPEG, 3 HEIC, 1 DNG, 1 MP4, 1 MOV in 10.
const char *mixedKind(int i)
{
    static const char *const kinds[] = {"jpg", "HEIC", "jpg", "HEIC", "jpg", "dng", "HEIC", "jpg", "mp4", "MOV"};
    return kinds[i % 10];
}

QByteArray fileBytes(const QString &folder, const QString &kind, int day)
{
    const QString path = folder + QStringLiteral("/template.") + kind;
    const QString date = QDate(2020, 1, 1).addDays(day).toString(QStringLiteral("yyyy:MM:dd")) + QStringLiteral(" 12:34:56");
    const Fixtures::ExifDates dates{date, date, date};
    bool ok = false;
    if (kind == QLatin1String("jpg")) {
        ok = Fixtures::writeJpeg(path, dates, 8000);
    } else if (kind == QLatin1String("HEIC")) {
        ok = Fixtures::writeHeif(path, dates, "heic");
    } else if (kind == QLatin1String("dng")) {
        ok = Fixtures::writeDng(path, dates);
    } else {
        Fixtures::MovieTags tags;
        tags.brand = kind == QLatin1String("MOV") ? QByteArray("qt  ") : QByteArray("isom");
        tags.creation = Fixtures::movieSeconds(QDateTime(QDate(2020, 1, 1).addDays(day), QTime(4, 34, 56), Qt::UTC));
        ok = Fixtures::writeMovie(path, tags);
    }
    if (!ok)
        qFatal("cannot write %s", qPrintable(path));
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    const QByteArray bytes = file.readAll();
    QFile::remove(path);
    return bytes;
}

/// count files in folders of 100, one of 366 days each (templates per kind and day are cached).
void generateTree(const QString &src, int count, bool mixed)
{
    std::map<std::pair<QString, int>, QByteArray> cache;
    for (int i = 0; i < count; ++i) {
        const QString folder = src + QStringLiteral("/d%1").arg(i / 100, 4, 10, QLatin1Char('0'));
        if (i % 100 == 0 && !QDir().mkpath(folder))
            qFatal("cannot create %s", qPrintable(folder));
        const QString kind = QLatin1String(mixed ? mixedKind(i) : "jpg");
        const int day = i % 366;
        QByteArray &bytes = cache[{kind, day}];
        if (bytes.isEmpty())
            bytes = fileBytes(src, kind, day);
        QFile file(folder + QStringLiteral("/IMG_%1.").arg(i, 6, 10, QLatin1Char('0')) + kind);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(file.fileName()));
    }
}

std::vector<QFileInfo> listTree(const XPath &settings)
{
    std::vector<QFileInfo> files;
    searchImageFolder(settings.SrcPath, 1, settings, [&](const QFileInfo &info) { files.push_back(info); }, {},
                      settings.MoreFileTypes);
    return files;
}

void warm(const std::vector<QFileInfo> &files)
{
    for (const QFileInfo &info : files) {
        QFile file(info.filePath());
        if (file.open(QIODevice::ReadOnly))
            file.readAll();
    }
}

struct Row {
    QString what;
    QString baseName, engineName;
    Spent base, engine;
    int files = 0;
};

/// Runs two loops alternately, reps times each, and gives their medians (wall and CPU apart).
template <typename A, typename B>
std::pair<Spent, Spent> alternate(int reps, A first, B second)
{
    std::vector<double> aw, ac, bw, bc;
    for (int rep = 0; rep < reps; ++rep) {
        for (int half = 0; half < 2; ++half) {
            if ((rep + half) % 2 == 0) {
                const Spent s = first();
                aw.push_back(s.wall);
                ac.push_back(s.cpu);
            } else {
                const Spent s = second();
                bw.push_back(s.wall);
                bc.push_back(s.cpu);
            }
        }
    }
    return {{median(aw), median(ac)}, {median(bw), median(bc)}};
}

Spent preparePass(const XPath &settings, const std::vector<QFileInfo> &files, std::map<QString, double> *byKind = nullptr)
{
    const Clock clock;
    int failed = 0;
    for (const QFileInfo &info : files) {
        QElapsedTimer one;
        if (byKind)
            one.start();
        XFileRecord record;
        record.fiSrc = info;
        failed += record.prepare(settings) != 0 || record.iPhotoFlag != 1;
        if (byKind)
            (*byKind)[info.suffix()] += seconds(one);
    }
    if (failed)
        std::printf("  WARNING: %d files without an accepted capture time\n", failed);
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
        const QString &value = args.at(i + 1);
        if (key == QLatin1String("--files"))
            opt.files = std::max(10, value.toInt());
        else if (key == QLatin1String("--reps"))
            opt.reps = std::max(1, value.toInt());
        else if (key == QLatin1String("--dir"))
            opt.dir = value;
        else
            qFatal("usage: bench_moretypes [--files N] [--reps R] [--dir FOLDER]");
    }
    QTemporaryDir tmp(opt.dir.isEmpty() ? QDir::tempPath() + QStringLiteral("/bench_moretypes-XXXXXX")
                                        : opt.dir + QStringLiteral("/bench_moretypes-XXXXXX"));
    if (!tmp.isValid())
        qFatal("cannot create a temporary folder");
    std::printf("bench_moretypes in %s, %d files per tree, %d runs each (median shown)\n", qPrintable(tmp.path()),
                opt.files, opt.reps);

    XPath mixed;
    mixed.SrcPath = tmp.path() + QStringLiteral("/mixed");
    mixed.MoreFileTypes = true;
    XPath jpeg;
    jpeg.SrcPath = tmp.path() + QStringLiteral("/jpeg");
    generateTree(mixed.SrcPath, opt.files, true);
    generateTree(jpeg.SrcPath, opt.files, false);
    const std::vector<QFileInfo> mixedFiles = listTree(mixed);
    const std::vector<QFileInfo> jpegFiles = listTree(jpeg);
    if (int(mixedFiles.size()) != opt.files || int(jpegFiles.size()) != opt.files)
        qFatal("listed %d and %d files of %d", int(mixedFiles.size()), int(jpegFiles.size()), opt.files);
    warm(mixedFiles);
    warm(jpegFiles);

    std::vector<Row> rows;
    std::vector<std::string> mixedPaths;
    for (const QFileInfo &info : mixedFiles)
        mixedPaths.emplace_back(QFile::encodeName(info.filePath()).constData());

    // Prepare over the mixed folder against the bare Exiv2 read of every file.
    {
        long sink = 0;
        const auto [bare, engine] = alternate(
            opt.reps,
            [&] {
                std::string text;
                const Clock clock;
                for (const std::string &path : mixedPaths)
                    sink += bareRead(path, text) ? long(text.size()) : -1;
                return clock.take();
            },
            [&] { return preparePass(mixed, mixedFiles); });
        rows.push_back({QStringLiteral("mixed folder: prepare"), QStringLiteral("bare Exiv2 read"),
                        QStringLiteral("engine"), bare, engine, opt.files});
        std::printf("  (sink %ld)\n", sink);
    }
    // Prepare over the mixed folder against prepare over JPEGs only.
    {
        const auto [base, engine] = alternate(
            opt.reps, [&] { return preparePass(jpeg, jpegFiles); }, [&] { return preparePass(mixed, mixedFiles); });
        rows.push_back({QStringLiteral("prepare"), QStringLiteral("JPEG folder"), QStringLiteral("mixed folder"), base,
                        engine, opt.files});
    }
    // Time per file by kind, one more pass of each.
    std::map<QString, double> byKind, bareByKind;
    preparePass(mixed, mixedFiles, &byKind);
    {
        std::string text;
        for (size_t i = 0; i < mixedFiles.size(); ++i) {
            QElapsedTimer one;
            one.start();
            bareRead(mixedPaths[i], text);
            bareByKind[mixedFiles[i].suffix()] += seconds(one);
        }
    }

    // Execute (move) over the JPEG folder, the companion look-up on (none there) against off.
    {
        XPath move = jpeg;
        move.DstPath = tmp.path() + QStringLiteral("/dst");
        move.KeepSrcFile = false;
        const auto run = [&](bool more) {
            move.MoreFileTypes = more;
            const std::vector<QFileInfo> files = listTree(move);
            std::vector<std::pair<QByteArray, QByteArray>> moved;
            const Clock clock;
            const XPassSummary summary = runPass(
                XPassRun::Tidy, move, files,
                [&](const XFileRecord &record, int code) {
                    if (code == 0)
                        moved.emplace_back(QFile::encodeName(move.DstPath + QLatin1Char('/') + record.strDstSub
                                                             + QLatin1Char('/') + record.strDstName),
                                           QFile::encodeName(record.fiSrc.filePath()));
                },
                false);
            const int failed = summary.iFail + summary.iIgnore;
            const Spent spent = clock.take();
            if (failed)
                std::printf("  WARNING: execute failed or skipped %d files\n", failed);
            for (const auto &pair : moved) {
                if (::rename(pair.first.constData(), pair.second.constData()) != 0)
                    qFatal("cannot move %s back", pair.first.constData());
            }
            QDir(move.DstPath).removeRecursively();
            return spent;
        };
        const auto [off, on] = alternate(opt.reps, [&] { return run(false); }, [&] { return run(true); });
        rows.push_back({QStringLiteral("JPEG folder: execute move"), QStringLiteral("setting off"),
                        QStringLiteral("setting on (companions looked for)"), off, on, opt.files});
    }
    // The look-up alone, per photo without companions.
    {
        std::vector<QString> paths;
        for (const QFileInfo &info : jpegFiles)
            paths.push_back(info.filePath());
        int found = 0;
        const auto [none, lookUp] = alternate(
            opt.reps, [&] { return Clock().take(); },
            [&] {
                const Clock clock;
                XSidecars companions;
                XSidecarIndex index; // as a pass keeps it: one listing per folder
                for (const QString &path : paths) {
                    companions.find(path, &index);
                    found += companions.size();
                }
                return clock.take();
            });
        std::printf("  companion look-up: %.2f µs per photo (CPU %.2f µs), %d found\n",
                    (lookUp.wall - none.wall) * 1e6 / double(paths.size()),
                    (lookUp.cpu - none.cpu) * 1e6 / double(paths.size()), found);
    }

    std::printf("\n| measure | base | base s (CPU) | measured | measured s (CPU) | measured files/s | ratio | CPU ratio |\n");
    std::printf("|---|---|---:|---|---:|---:|---:|---:|\n");
    for (const Row &row : rows) {
        std::printf("| %s | %s | %.3f (%.3f) | %s | %.3f (%.3f) | %.0f | %.2f | %.2f |\n", qPrintable(row.what),
                    qPrintable(row.baseName), row.base.wall, row.base.cpu, qPrintable(row.engineName),
                    row.engine.wall, row.engine.cpu, row.files / row.engine.wall, row.engine.wall / row.base.wall,
                    row.engine.cpu / row.base.cpu);
    }
    std::printf("\n| kind | files | bare Exiv2 read µs per file | prepare µs per file |\n|---|---:|---:|---:|\n");
    std::map<QString, int> counts;
    for (const QFileInfo &info : mixedFiles)
        ++counts[info.suffix()];
    for (const auto &[kind, spent] : byKind)
        std::printf("| %s | %d | %.1f | %.1f |\n", qPrintable(kind), counts[kind], bareByKind[kind] * 1e6 / counts[kind],
                    spent * 1e6 / counts[kind]);
    return 0;
}
