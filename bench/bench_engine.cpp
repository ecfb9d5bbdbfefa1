// bench_engine: the per-file prepare and execute steps against bare loops that do the least the
// same job needs (open with Exiv2 and read the three date keys; rename; copy), on generated trees
// of real JPEGs. Each pair runs in the same process, alternating, on a warm page cache.
//
//   bench_engine [--files N] [--small N] [--reps R] [--copy N] [--dir FOLDER]
//
// --files: JPEGs with a 20-40 KB Exif block (default 10000); --small: small JPEGs (default
// 50000, 0 to skip); --reps: runs of each measurement, the median is shown (default 3); --copy:
// the copy mode runs on the first N files of each tree only (default 2000), which keeps the
// copies of a run within the page cache; --dir: where the temporary trees go (default the
// system's temporary folder).

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "engine/listing.h"
#include "engine/xfilerecord.h"
#include "engine/xprediction.h"
#include "engine/xreadahead.h"
#include "engine/xtidypass.h"
#include "bench/benchpass.h"
#include "history/xundo.h"
#include "bench/bareread.h"
#include "fixtures.h"
#include "rules/xpath.h"
#include "timesrc/filetimes.h"

namespace {

/// With --drop, every timed loop starts from an empty page cache (root only).
bool g_dropCache = false;

void dropCache()
{
    if (!g_dropCache)
        return;
    ::sync();
    FILE *f = std::fopen("/proc/sys/vm/drop_caches", "w");
    if (!f || std::fputs("3\n", f) < 0) {
        std::printf("  the page cache could not be dropped (not root?): measured warm instead\n");
        g_dropCache = false;
    }
    if (f)
        std::fclose(f);
}

QStringList qPathsOf(const std::vector<QFileInfo> &files)
{
    QStringList out;
    out.reserve(qsizetype(files.size()));
    for (const QFileInfo &info : files)
        out << info.filePath();
    return out;
}

/// The program's read-ahead for a pass, with the pool size it would use.
struct ReadAhead {
    std::unique_ptr<XReadAhead> ahead;
    /// passWrites: a tidy (each pre-read confirmed at its row's turn), not a preview.
    ReadAhead(const QStringList &paths, bool passWrites)
    {
        const int pool = XReadAhead::configuredPoolSize();
        if (pool > 0)
            ahead = std::make_unique<XReadAhead>(paths, pool, 0, std::function<bool()>(), false, passWrites);
    }
    void hand(XFileRecord &record, size_t i)
    {
        if (ahead)
            record.preRead = ahead->take(int(i));
    }
    void end() { ahead.reset(); }
};

// Every template carries this date; each copy gets its own day written over it.
const QByteArray TemplateDay("2020:01:01");

struct Options {
    int files = 10000;
    int small = 50000;
    int reps = 3;
    int copyFiles = 2000;
    int clash = 5000;
    QString dir;
};

struct Row {
    QString tree, step;
    double bare = 0, engine = 0;
    int files = 0;
    QString target;
};

double seconds(const QElapsedTimer &timer) { return double(timer.nsecsElapsed()) / 1e9; }

/// Processor time of the whole process (every thread, user and system) in seconds.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto secs = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

long statusKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

/// Lets VmHWM start again from the current RSS.
void resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

/// The folder the default format "yyyy年/MM月dd日" gives for an Exif date text, done the bare way.
std::string bareFolder(const std::string &root, const std::string &text)
{
    if (text.size() < 10)
        return root + "/none";
    return root + "/" + text.substr(0, 4) + "年/" + text.substr(5, 2) + "月" + text.substr(8, 2) + "日";
}

QByteArray templateBytes(const QString &folder, int index, int padding)
{
    const QString path = folder + QStringLiteral("/template%1.jpg").arg(index);
    const QString date = QString::fromLatin1(TemplateDay) + QStringLiteral(" 1%1:2%1:3%1").arg(index % 10);
    if (!Fixtures::writeJpeg(path, {date, date, date}, padding))
        qFatal("cannot write the template %s", qPrintable(path));
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    const QByteArray bytes = file.readAll();
    QFile::remove(path);
    return bytes;
}

/// count files in folders of 100, named uniquely, with one of 366 days each.
void generateTree(const QString &src, int count, const std::vector<QByteArray> &templates)
{
    for (int i = 0; i < count; ++i) {
        const QString folder = src + QStringLiteral("/d%1").arg(i / 100, 4, 10, QLatin1Char('0'));
        if (i % 100 == 0 && !QDir().mkpath(folder))
            qFatal("cannot create %s", qPrintable(folder));
        QByteArray bytes = templates[size_t(i) % templates.size()];
        const QByteArray day = QDate(2020, 1, 1).addDays(i % 366).toString(QStringLiteral("yyyy:MM:dd")).toLatin1();
        bytes.replace(TemplateDay, day);
        QFile file(folder + QStringLiteral("/IMG_%1.jpg").arg(i, 6, 10, QLatin1Char('0')));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(file.fileName()));
    }
}

std::vector<QFileInfo> listTree(const QString &src, const XPath &settings)
{
    std::vector<QFileInfo> files;
    searchImageFolder(src, 1, settings, [&](const QFileInfo &info) { files.push_back(info); });
    return files;
}

std::vector<std::string> pathsOf(const std::vector<QFileInfo> &files)
{
    std::vector<std::string> paths;
    paths.reserve(files.size());
    for (const QFileInfo &info : files)
        paths.emplace_back(QFile::encodeName(info.filePath()).constData());
    return paths;
}

/// Reads every byte once so that all runs start on a warm page cache.
void warm(const std::vector<std::string> &paths)
{
    qint64 total = 0;
    for (const std::string &path : paths) {
        QFile file(QFile::decodeName(path.c_str()));
        if (file.open(QIODevice::ReadOnly))
            total += file.readAll().size();
    }
    std::printf("  warmed %zu files, %.1f MB\n", paths.size(), double(total) / 1e6);
}

class Bench
{
public:
    Bench(const Options &options, const QString &root) : opt(options), root(root) {}

    void runTree(const QString &name, int count, int paddingFrom, int paddingTo)
    {
        std::printf("\n%s: %d files\n", qPrintable(name), count);
        const QString treeRoot = root + QLatin1Char('/') + name;
        const QString src = treeRoot + QStringLiteral("/src");
        QDir().mkpath(src);
        std::vector<QByteArray> templates;
        for (int i = 0; i < 4; ++i) {
            const int padding = paddingTo > 0 ? paddingFrom + (paddingTo - paddingFrom) * i / 3 : 0;
            templates.push_back(templateBytes(treeRoot, i, padding));
        }
        generateTree(src, count, templates);
        std::printf("  template sizes: %d to %d bytes\n", int(templates.front().size()),
                    int(templates.back().size()));

        XPath settings;
        settings.SrcPath = src;
        QElapsedTimer timer;
        timer.start();
        std::vector<QFileInfo> files = listTree(src, settings);
        std::printf("  listing: %.3f s\n", seconds(timer));
        if (int(files.size()) != count)
            qFatal("listed %d files of %d", int(files.size()), count);
        warm(pathsOf(files));

        measurePrepare(name, src, settings);
        measurePrediction(name, src, settings);
        measureTransfer(name, src, settings, false);
        measureJournal(name, src, settings);
        measureTransfer(name, src, settings, true);
        measureMemory(name, src, settings);
        QDir(treeRoot).removeRecursively();
    }

    /// count files of one name, each in a folder of its own, moved into one folder under the
    /// rename option: every file but the first clashes, and the n-th is numbered n - 1. Against
    /// the bare read plus a rename to the numbered name (no asking).
    void runClash(int count)
    {
        std::printf("\nclash: %d files of one name\n", count);
        const QString treeRoot = root + QStringLiteral("/clash");
        const QString src = treeRoot + QStringLiteral("/src");
        QDir().mkpath(src);
        const std::vector<QByteArray> templates{templateBytes(treeRoot, 0, 0)};
        for (int i = 0; i < count; ++i) {
            const QString folder = src + QStringLiteral("/d%1").arg(i, 5, 10, QLatin1Char('0'));
            QDir().mkpath(folder);
            QFile file(folder + QStringLiteral("/IMG.jpg"));
            if (!file.open(QIODevice::WriteOnly) || file.write(templates[0]) != templates[0].size())
                qFatal("cannot write %s", qPrintable(file.fileName()));
        }
        XPath settings;
        settings.SrcPath = src;
        settings.PathRuleTimeStr = QStringLiteral("yyyy");
        settings.FileExistsOpt = FileExistsRename;
        settings.KeepSrcFile = false;
        const std::string dstRoot = QFile::encodeName(treeRoot + QStringLiteral("/dst")).constData();
        settings.DstPath = QFile::decodeName(dstRoot.c_str());
        std::vector<double> bare, engine;
        for (int rep = 0; rep < opt.reps; ++rep) {
            for (int half = 0; half < 2; ++half) {
                const std::vector<QFileInfo> files = listTree(src, settings);
                const std::vector<std::string> paths = pathsOf(files);
                warm(paths);
                std::vector<std::pair<std::string, std::string>> moved;
                ::sync();
                QElapsedTimer timer;
                if ((rep + half) % 2 == 0) {
                    std::string text;
                    const std::string folder = dstRoot + "/2020";
                    std::filesystem::create_directories(folder);
                    timer.start();
                    int n = 0;
                    for (const std::string &path : paths) {
                        bareRead(path, text);
                        const std::string dst = folder + (n ? "/IMG-" + std::to_string(n) + ".jpg" : "/IMG.jpg");
                        ++n;
                        if (::rename(path.c_str(), dst.c_str()) == 0)
                            moved.emplace_back(dst, path);
                    }
                    bare.push_back(seconds(timer));
                } else {
                    timer.start();
                    const XPassSummary summary = runPass(XPassRun::Tidy, settings, files, {}, false);
                    const int failed = summary.iFail + summary.iIgnore;
                    engine.push_back(seconds(timer));
                    if (failed)
                        std::printf("  WARNING: execute failed or skipped %d files\n", failed);
                    // Put back by name: the n-th file listed went to the n-th name.
                    for (size_t i = 0; i < paths.size(); ++i)
                        moved.emplace_back(dstRoot + (i ? "/2020/IMG-" + std::to_string(i) + ".jpg" : "/2020/IMG.jpg"),
                                           paths[i]);
                }
                for (const auto &pair : moved) {
                    if (::rename(pair.first.c_str(), pair.second.c_str()) != 0)
                        qFatal("cannot move %s back", pair.first.c_str());
                }
                QDir(settings.DstPath).removeRecursively();
            }
        }
        rows.push_back({QStringLiteral("%1 files of one name").arg(count),
                        QStringLiteral("execute move, rename option, one folder vs read + rename"), median(bare),
                        median(engine), count, QStringLiteral("(linear)")});
        std::printf("  clash: bare %.3f s, engine %.3f s\n", median(bare), median(engine));
        QDir(treeRoot).removeRecursively();
    }

    void print() const
    {
        std::printf("\n| tree | step | bare s | engine s | bare files/s | engine files/s | ratio | target |\n");
        std::printf("|---|---|---:|---:|---:|---:|---:|---|\n");
        for (const Row &row : rows) {
            std::printf("| %s | %s | %.3f | %.3f | %.0f | %.0f | %.2f | %s |\n", qPrintable(row.tree),
                        qPrintable(row.step), row.bare, row.engine, row.files / row.bare,
                        row.files / row.engine, row.engine / row.bare, qPrintable(row.target));
        }
        std::printf("\n| tree | memory | value |\n|---|---|---:|\n");
        for (const QString &line : memory)
            std::printf("%s\n", qPrintable(line));
    }

private:
    /// The preview's pass: prepare alone against prepare plus the expected outcome (one status
    /// read of the destination and the pass's claimed names), a fresh record per file.
    void measurePrediction(const QString &name, const QString &src, XPath settings)
    {
        // Where the tidy would go (empty: every destination asked is free, as before a first tidy).
        settings.DstPath = QFileInfo(src).path() + QStringLiteral("/dst");
        std::vector<double> plain, predicted;
        int count = 0;
        for (int rep = 0; rep < opt.reps; ++rep) {
            const std::vector<QFileInfo> files = listTree(src, settings);
            count = int(files.size());
            for (int half = 0; half < 2; ++half) {
                const bool predict = (rep + half) % 2 != 0;
                XPrediction prediction(settings);
                QElapsedTimer timer;
                timer.start();
                for (const QFileInfo &info : files) {
                    XFileRecord record;
                    record.fiSrc = info;
                    const int code = record.prepare(settings);
                    if (predict)
                        prediction.predict(record, code);
                }
                (predict ? predicted : plain).push_back(seconds(timer));
            }
        }
        rows.push_back({name, QStringLiteral("preview with predictions vs prepare"), median(plain),
                        median(predicted), count, QStringLiteral("<= 1.1")});
        std::printf("  preview: prepare %.3f s, with predictions %.3f s\n", median(plain), median(predicted));
    }

    void measurePrepare(const QString &name, const QString &src, const XPath &settings)
    {
        std::vector<double> bare, engine;
        long sink = 0;
        int count = 0;
        for (int rep = 0; rep < opt.reps; ++rep) {
            // A fresh listing per run: every pass of the program starts from a fresh search.
            const std::vector<QFileInfo> files = listTree(src, settings);
            count = int(files.size());
            const std::vector<std::string> paths = pathsOf(files);
            for (int half = 0; half < 2; ++half) {
                QElapsedTimer timer;
                // Alternate which loop goes first, so drift hits both alike.
                if ((rep + half) % 2 == 0) {
                    std::string text;
                    dropCache();
                    timer.start();
                    for (const std::string &path : paths)
                        sink += bareRead(path, text) ? long(text.size()) : -1;
                    bare.push_back(seconds(timer));
                } else {
                    // Records are fresh per file, as every pass of the program makes them; the
                    // reads run ahead as in the program's passes (KADRELO_READAHEAD_THREADS).
                    int failed = 0;
                    const QStringList list = qPathsOf(files);
                    dropCache();
                    timer.start();
                    ReadAhead ahead(list, false);
                    for (size_t i = 0; i < files.size(); ++i) {
                        XFileRecord record;
                        record.fiSrc = files[i];
                        ahead.hand(record, i);
                        failed += record.prepare(settings) != 0;
                    }
                    ahead.end();
                    engine.push_back(seconds(timer));
                    if (failed)
                        std::printf("  WARNING: prepare failed for %d files\n", failed);
                }
            }
        }
        rows.push_back({name, QStringLiteral("prepare vs Exiv2 read"), median(bare), median(engine),
                        count, QStringLiteral("<= 1.25")});
        std::printf("  prepare: bare %.3f s, engine %.3f s (sink %ld)\n", median(bare), median(engine), sink);
    }

    /// Move (keep false) or copy (keep true): the engine's execute step against bare reads plus
    /// bare renames or copies into the same folder layout. The source tree is restored after
    /// every run, outside the timing.
    void measureTransfer(const QString &name, const QString &src, XPath settings, bool keep)
    {
        const std::string dstRoot = QFile::encodeName(QFileInfo(src).path() + QStringLiteral("/dst")).constData();
        settings.DstPath = QFile::decodeName(dstRoot.c_str());
        settings.KeepSrcFile = keep;
        std::vector<double> bare, engine;
        int count = 0;
        for (int rep = 0; rep < opt.reps; ++rep) {
            for (int half = 0; half < 2; ++half) {
                std::vector<QFileInfo> files = listTree(src, settings);
                if (keep && int(files.size()) > opt.copyFiles)
                    files.resize(size_t(opt.copyFiles));
                const std::vector<std::string> paths = pathsOf(files);
                count = int(files.size());
                std::vector<std::pair<std::string, std::string>> moved; // destination, source
                moved.reserve(files.size());
                // Each loop starts with nothing dirty on the file system: the flush at the end of
                // the engine's pass then writes what that pass wrote, not what the previous loop,
                // the putting back or the generated tree left unwritten.
                ::sync();
                QElapsedTimer timer;
                if ((rep + half) % 2 == 0) {
                    std::set<std::string> folders;
                    std::string text;
                    std::error_code error;
                    timer.start();
                    for (const std::string &path : paths) {
                        bareRead(path, text);
                        const std::string folder = bareFolder(dstRoot, text);
                        if (folders.insert(folder).second)
                            std::filesystem::create_directories(folder, error);
                        const std::string dst = folder + path.substr(path.rfind('/'));
                        if (keep)
                            std::filesystem::copy_file(path, dst, error);
                        else if (::rename(path.c_str(), dst.c_str()) == 0)
                            moved.emplace_back(dst, path);
                    }
                    bare.push_back(seconds(timer));
                } else {
                    timer.start();
                    // One pass, as the program runs it: flushed once at its end.
                    const XPassSummary summary = runPass(
                        XPassRun::Tidy, settings, files,
                        [&](const XFileRecord &record, int code) {
                            if (code == 0 && !keep) {
                                moved.emplace_back(QFile::encodeName(record.strDstRoot + QLatin1Char('/')
                                                                     + record.strDstSub + QLatin1Char('/')
                                                                     + record.strDstName)
                                                       .constData(),
                                                   QFile::encodeName(record.fiSrc.filePath()).constData());
                            }
                        },
                        false);
                    const int failed = summary.iFail + summary.iIgnore;
                    if (summary.bFlushFailed)
                        std::printf("  WARNING: the flush failed\n");
                    engine.push_back(seconds(timer));
                    if (failed)
                        std::printf("  WARNING: execute failed or skipped %d files\n", failed);
                }
                for (const auto &pair : moved) {
                    if (::rename(pair.first.c_str(), pair.second.c_str()) != 0)
                        qFatal("cannot move %s back", pair.first.c_str());
                }
                QDir(settings.DstPath).removeRecursively();
            }
        }
        rows.push_back({name,
                        keep ? QStringLiteral("execute copy vs read + copy (first %1)").arg(count)
                             : QStringLiteral("execute move vs read + rename"),
                        median(bare), median(engine), count,
                        keep ? QStringLiteral("(none)") : QStringLiteral("<= 1.5")});
        std::printf("  execute %s: bare %.3f s, engine %.3f s\n", keep ? "copy" : "move", median(bare), median(engine));
    }

    /// A move pass with its journal against the same pass without one, and the undo of the
    /// journalled pass (which also puts the tree back) against that pass.
    void measureJournal(const QString &name, const QString &src, XPath settings)
    {
        settings.DstPath = QFileInfo(src).path() + QStringLiteral("/dst");
        settings.KeepSrcFile = false;
        std::vector<double> bare, journalled, undone, bareCpu, journalledCpu;
        int count = 0;
        for (int rep = 0; rep < opt.reps; ++rep) {
            for (int half = 0; half < 2; ++half) {
                const std::vector<QFileInfo> files = listTree(src, settings);
                count = int(files.size());
                const bool withJournal = (rep + half) % 2 == 1;
                std::vector<std::pair<std::string, std::string>> moved; // destination, source
                // As for the other moves: what the last run and its putting back left dirty is
                // written now, not by this pass's first flush.
                ::sync();
                QElapsedTimer timer;
                timer.start();
                const double cpuStart = cpuSeconds();
                int failed = 0;
                QString journal;
                {
                    // As the worker and the command line run it: the intents of each batch go to
                    // the journal together, with one flush, declared while the files before
                    // them are handled.
                    const XPassSummary summary = runPass(
                        XPassRun::Tidy, settings, files,
                        [&](const XFileRecord &record, int code) {
                            if (code == 0 && !withJournal)
                                moved.emplace_back(QFile::encodeName(record.strDstRoot + QLatin1Char('/')
                                                                     + record.strDstSub + QLatin1Char('/')
                                                                     + record.strDstName)
                                                       .constData(),
                                                   QFile::encodeName(record.fiSrc.filePath()).constData());
                        },
                        withJournal);
                    failed = summary.iFail + summary.iIgnore;
                    if (withJournal && summary.bJournalFailed)
                        qFatal("cannot write a journal");
                    journal = summary.strJournalFile;
                }
                (withJournal ? journalled : bare).push_back(seconds(timer));
                (withJournal ? journalledCpu : bareCpu).push_back(cpuSeconds() - cpuStart);
                if (failed)
                    std::printf("  WARNING: execute failed or skipped %d files\n", failed);
                if (withJournal) {
                    XUndo undo;
                    timer.restart();
                    if (undo.open(journal) != 0 || undo.run() != 0 || undo.iFailed + undo.iRefused > 0)
                        qFatal("the undo failed: %s", qPrintable(undo.info()));
                    undone.push_back(seconds(timer));
                }
                for (const auto &pair : moved) {
                    if (::rename(pair.first.c_str(), pair.second.c_str()) != 0)
                        qFatal("cannot move %s back", pair.first.c_str());
                }
                QDir(settings.DstPath).removeRecursively();
            }
        }
        rows.push_back({name, QStringLiteral("execute move with journal vs without"), median(bare), median(journalled),
                        count, QStringLiteral("<= 1.1")});
        rows.push_back({name, QStringLiteral("undo vs the journalled move"), median(journalled), median(undone), count,
                        QStringLiteral("<= 1.5")});
        // The two runs of a rep follow each other: their ratio is less moved by a disk that
        // is slower for a while than the ratio of the medians.
        std::vector<double> ratios, cpuRatios;
        for (size_t i = 0; i < bare.size() && i < journalled.size(); ++i) {
            ratios.push_back(journalled[i] / bare[i]);
            cpuRatios.push_back(journalledCpu[i] / bareCpu[i]);
        }
        std::printf("  journal: without %.3f s, with %.3f s, undo %.3f s; median of the runs' ratios %.2f\n"
                    "           processor time without %.3f s, with %.3f s; median of the runs' ratios %.2f\n",
                    median(bare), median(journalled), median(undone), median(ratios), median(bareCpu),
                    median(journalledCpu), median(cpuRatios));
    }

    /// Peak RSS growth of a prepare pass over a tenth of the files and over all of them, records
    /// dropped after each file: flat means the same growth. Then what the kept records cost.
    void measureMemory(const QString &name, const QString &src, const XPath &settings)
    {
        const std::vector<QFileInfo> files = listTree(src, settings);
        const size_t tenth = files.size() / 10;
        const auto pass = [&](size_t count) {
            resetPeak();
            const long base = statusKb("VmRSS:");
            for (size_t i = 0; i < count; ++i) {
                XFileRecord record;
                record.fiSrc = files[i];
                record.prepare(settings);
            }
            return statusKb("VmHWM:") - base;
        };
        pass(tenth); // the first pass settles the allocator's arenas
        const long growthTenth = pass(tenth);
        const long growthAll = pass(files.size());
        const double perFile = double(growthAll - growthTenth) * 1024 / double(files.size() - tenth);

        const long before = statusKb("VmRSS:");
        std::vector<XFileRecord> records(files.size());
        for (size_t i = 0; i < files.size(); ++i) {
            records[i].fiSrc = files[i];
            records[i].prepare(settings);
        }
        const double perRecord = double(statusKb("VmRSS:") - before) * 1024 / double(files.size());

        memory << QStringLiteral("| %1 | peak RSS growth, prepare of %2 files, records dropped | %3 KB |")
                      .arg(name).arg(tenth).arg(growthTenth)
               << QStringLiteral("| %1 | peak RSS growth, prepare of %2 files, records dropped | %3 KB |")
                      .arg(name).arg(files.size()).arg(growthAll)
               << QStringLiteral("| %1 | growth per further file (flat: about 0) | %2 bytes |")
                      .arg(name).arg(perFile, 0, 'f', 1)
               << QStringLiteral("| %1 | kept prepared records, per record (sizeof %2) | %3 bytes |")
                      .arg(name).arg(sizeof(XFileRecord)).arg(perRecord, 0, 'f', 0);
    }

    Options opt;
    QString root;
    std::vector<Row> rows;
    QStringList memory;
};

} // namespace

int main(int argc, char *argv[])
{
    cacheLocalTimeZone();
    QCoreApplication app(argc, argv);
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    // Progress shows as it happens, also when the output goes to a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options opt;
    const QStringList args = QCoreApplication::arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const QString &key = args.at(i);
        const QString &value = args.at(i + 1);
        if (key == QLatin1String("--files"))
            opt.files = value.toInt();
        else if (key == QLatin1String("--small"))
            opt.small = value.toInt();
        else if (key == QLatin1String("--reps"))
            opt.reps = std::max(1, value.toInt());
        else if (key == QLatin1String("--copy"))
            opt.copyFiles = std::max(1, value.toInt());
        else if (key == QLatin1String("--clash"))
            opt.clash = std::max(0, value.toInt());
        else if (key == QLatin1String("--dir"))
            opt.dir = value;
        else if (key == QLatin1String("--drop"))
            g_dropCache = value.toInt() != 0;
        else
            qFatal("usage: bench_engine [--files N] [--small N] [--reps R] [--copy N] [--clash N] [--dir FOLDER] [--drop 1]");
    }

    QTemporaryDir tmp(opt.dir.isEmpty() ? QDir::tempPath() + QStringLiteral("/bench_engine-XXXXXX")
                                        : opt.dir + QStringLiteral("/bench_engine-XXXXXX"));
    if (!tmp.isValid())
        qFatal("cannot create a temporary folder");
    std::printf("bench_engine in %s, %d runs each (median shown)\n", qPrintable(tmp.path()), opt.reps);
    // The passes' journals and trash stay in the benchmark's folder.
    qputenv("XDG_STATE_HOME", QFile::encodeName(tmp.path() + QStringLiteral("/state")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(tmp.path() + QStringLiteral("/data")));

    Bench bench(opt, tmp.path());
    if (opt.files > 0)
        bench.runTree(QStringLiteral("large-exif"), opt.files, 20000, 40000);
    if (opt.small > 0)
        bench.runTree(QStringLiteral("small"), opt.small, 0, 0);
    if (opt.clash > 0)
        bench.runClash(opt.clash);
    bench.print();
    return 0;
}
