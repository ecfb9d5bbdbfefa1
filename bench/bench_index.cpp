// The library index against bare loops, in one run (bench/README.md):
// - build of a library of --library files (default 100,000) with every first-block key, as
//   `kadrelo-cli index` builds it, against a bare loop that walks the tree and reads and hashes
//   (XXH3 128-bit) each file's first 64 KiB. The files have camera sizes (2 to 6 MB, hardly two
//   alike) but only their first 63 KB are written: a real JPEG with its own Exif block and
//   bytes, then a hole, so that the library takes the disk of its first blocks only;
// - refresh of an unchanged library of --links files (default 1,000,000 hard links to the
//   library's files, 1,000 folders of 1,000) against a bare status walk of the same tree, the
//   first use of a pass there (a build without keys) and a pass's trusting walk, for the record;
// - the peak memory of each (VmHWM growth);
// - preview and tidy (move, journalled) of --source files (default 10,000, bytes of their own)
//   into the library with SkipInLibrary against the same without it, once the index exists.
// Each pair runs --reps times (default 5), alternating which goes first; medians are shown.
// With BENCH_INDEX_PARTS set, the pass step first times the index's parts of a pass (open,
// refresh, a lookup per source file). The trees are written into a temporary folder under --dir
// (default the system's temporary folder) and removed at the end.

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <exiv2/exiv2.hpp>
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include <vector>

#include "bench/benchpass.h"
#include "engine/listing.h"
#include "fixtures.h"
#include "index/xlibraryindex.h"
#include "rules/xpath.h"
#include "timesrc/filetimes.h"

namespace {

struct Options {
    int library = 100000;
    int links = 1000000;
    int source = 10000;
    int reps = 5;
    QString dir;
    QStringList steps{QStringLiteral("build"), QStringLiteral("refresh"), QStringLiteral("passes")};
};

struct Row {
    QString step, baseline;
    double bare = 0, ours = 0;
    QString target;
};

struct Memory {
    QString step;
    qint64 rows = 0;
    long kb = 0;
    QString target;
};

double seconds(const QElapsedTimer &timer) { return double(timer.nsecsElapsed()) / 1e9; }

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

/// Lets VmHWM start again from the current RSS; returns that RSS.
long resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
    return statusKb("VmRSS:");
}

const QByteArray TemplateDay("2020:01:01");
/// The run of 'x' of the templates' Exif comment, inside their first 64 KiB: each file writes
/// its own number over its start, so that no two files share their bytes or their first block.
const QByteArray Mark(32, 'x');

/// A real JPEG whose Exif block (about 60 KB) ends well inside the first 64 KiB.
QByteArray templateBytes(const QString &folder, int index)
{
    const QString path = folder + QStringLiteral("/template%1.jpg").arg(index);
    const QString date = QString::fromLatin1(TemplateDay) + QStringLiteral(" 1%1:2%1:3%1").arg(index);
    if (!Fixtures::writeJpeg(path, {date, date, date}, 60000))
        qFatal("cannot write the template %s", qPrintable(path));
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    const QByteArray bytes = file.readAll();
    QFile::remove(path);
    return bytes;
}

/// File number id: a template with its own day and number, and 2,000 bytes of its own after the
/// picture's end, so that its first 64 KiB are its own.
QByteArray fileBytes(const std::vector<QByteArray> &templates, qint64 id, int day)
{
    QByteArray bytes = templates[size_t(id) % templates.size()];
    bytes.replace(TemplateDay, QDate(2020, 1, 1).addDays(day).toString(QStringLiteral("yyyy:MM:dd")).toLatin1());
    const qsizetype at = bytes.indexOf(Mark);
    const QByteArray number = QByteArray::number(id).rightJustified(16, '0');
    bytes.replace(at, number.size(), number);
    bytes.append(QByteArray(2000, char(id & 0x7f)));
    return bytes;
}

/// The size of file id, as a camera's go: 2 to 6 MB, hardly ever two alike.
qint64 cameraSize(qint64 id)
{
    // Mixed, so that two files share a size by chance only, as two photos do.
    quint64 x = quint64(id) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return 2000000 + qint64(x % 4000000u);
}

/// The bytes, then a hole up to the file's camera size (as a trailer that reads as zeros): a
/// hundred thousand such files take the disk of their first bytes only.
void writeFile(const QString &path, const QByteArray &bytes, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.resize(size))
        qFatal("cannot write %s", qPrintable(path));
}

QString dayFolder(const QString &root, int day)
{
    return root + QLatin1Char('/') + QDate(2020, 1, 1).addDays(day).toString(QStringLiteral("yyyy/MM/dd"));
}

/// The library: count files in the dated folders of 2020 ("yyyy/MM/dd"), named LIB_n.jpg.
void writeLibrary(const QString &root, int count, const std::vector<QByteArray> &templates)
{
    for (int day = 0; day < 366; ++day)
        QDir().mkpath(dayFolder(root, day));
    for (int i = 0; i < count; ++i) {
        const int day = i % 366;
        writeFile(dayFolder(root, day) + QStringLiteral("/LIB_%1.jpg").arg(i, 7, 10, QLatin1Char('0')),
                  fileBytes(templates, i, day), cameraSize(i));
    }
}

/// The source: count files in folders of 100, dated into the library's days, bytes of their own.
void writeSource(const QString &root, int count, const std::vector<QByteArray> &templates)
{
    for (int i = 0; i < count; ++i) {
        const QString folder = root + QStringLiteral("/d%1").arg(i / 100, 4, 10, QLatin1Char('0'));
        if (i % 100 == 0)
            QDir().mkpath(folder);
        writeFile(folder + QStringLiteral("/SRC_%1.jpg").arg(i, 6, 10, QLatin1Char('0')),
                  fileBytes(templates, 100000000 + i, (i * 37) % 366), cameraSize(100000000 + i));
    }
}

/// The walk every baseline makes: readdir and a status read of each entry, folders followed.
template <typename OnFile> void bareWalk(const std::string &dir, OnFile &&onFile)
{
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return;
    std::vector<std::string> folders;
    while (struct dirent *e = ::readdir(d)) {
        const char *name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        struct stat sb;
        if (::fstatat(::dirfd(d), name, &sb, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(sb.st_mode))
            folders.push_back(dir + '/' + name);
        else if (S_ISREG(sb.st_mode))
            onFile(::dirfd(d), name, sb);
    }
    ::closedir(d);
    for (const std::string &folder : folders)
        bareWalk(folder, onFile);
}

/// The bare build: each file's first 64 KiB read and hashed.
qint64 bareHeads(const std::string &root, unsigned long long &sink)
{
    static char buffer[XLibraryIndex::kHeadBytes];
    qint64 files = 0;
    bareWalk(root, [&](int dirFd, const char *name, const struct stat &sb) {
        const int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        const size_t want = std::min<size_t>(size_t(sb.st_size), sizeof buffer);
        size_t got = 0;
        while (got < want) {
            const ssize_t n = ::read(fd, buffer + got, want - got);
            if (n <= 0)
                break;
            got += size_t(n);
        }
        ::close(fd);
        sink += XXH3_128bits(buffer, got).low64;
        ++files;
    });
    return files;
}

qint64 bareStatus(const std::string &root, unsigned long long &sink)
{
    qint64 files = 0;
    bareWalk(root, [&](int, const char *, const struct stat &sb) {
        sink += uint64_t(sb.st_mtim.tv_nsec) ^ uint64_t(sb.st_ino);
        ++files;
    });
    return files;
}

void removeDatabase(const QString &root)
{
    const QString db = XLibraryIndex::databaseFile(root);
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::remove(db + suffix);
}

/// open and refresh, closed again, as `kadrelo-cli index` (a full walk) or a pass (trusting)
/// does it; the rows indexed.
qint64 indexOnce(const QString &root, bool heads, XLibraryIndex::Walk walk = XLibraryIndex::Walk::Full)
{
    XLibraryIndex index(root);
    if (index.open() != 0 || index.refresh({}, heads, walk) != 0 || !index.problem().isEmpty())
        qFatal("the index of %s failed: %s", qPrintable(root), qPrintable(index.problem()));
    return index.rowCount();
}

/// Waits until what was just written is older than the index's racy margin, so that the next
/// walk may trust the folders it reads (as it does a library left alone for a few seconds).
void settle()
{
    ::usleep(useconds_t(XLibraryIndex::kRacyMilliseconds + 500) * 1000);
}

void warm(const std::string &root)
{
    unsigned long long sink = 0;
    const qint64 files = bareHeads(root, sink);
    std::printf("  warmed %lld files (%llx)\n", static_cast<long long>(files), sink & 0xff);
}

class Bench
{
public:
    Bench(const Options &opt, const QString &folder) : m_opt(opt), m_folder(folder) {}

    void run()
    {
        const QString lib = m_folder + QStringLiteral("/library");
        const QString links = m_folder + QStringLiteral("/links");
        const QString src = m_folder + QStringLiteral("/source");
        std::vector<QByteArray> templates;
        for (int i = 0; i < 4; ++i)
            templates.push_back(templateBytes(m_folder, i));
        QElapsedTimer timer;
        timer.start();
        writeLibrary(lib, m_opt.library, templates);
        writeSource(src, m_opt.source, templates);
        std::printf("wrote %d library files and %d source files (2 to 6 MB each, the first %d bytes written) in "
                    "%.1f s\n",
                    m_opt.library, m_opt.source, int(fileBytes(templates, 0, 0).size()), seconds(timer));
        ::sync();
        warm(QFile::encodeName(lib).toStdString());
        if (m_opt.steps.contains(QLatin1String("build")))
            runBuild(lib);
        if (m_opt.steps.contains(QLatin1String("refresh")))
            runRefresh(lib, links);
        if (m_opt.steps.contains(QLatin1String("passes"))) {
            if (!m_opt.steps.contains(QLatin1String("build")))
                indexOnce(lib, true);
            runPasses(lib, src);
        }
        print();
    }

private:
    void runBuild(const QString &lib)
    {
        const std::string root = QFile::encodeName(lib).toStdString();
        std::vector<double> bare, ours;
        long peak = 0;
        qint64 rows = 0;
        unsigned long long sink = 0;
        for (int rep = 0; rep < m_opt.reps; ++rep) {
            for (int half = 0; half < 2; ++half) {
                QElapsedTimer timer;
                if ((rep + half) % 2 == 0) {
                    timer.start();
                    bareHeads(root, sink);
                    bare.push_back(seconds(timer));
                } else {
                    removeDatabase(lib);
                    ::sync();
                    const long base = resetPeak();
                    timer.start();
                    rows = indexOnce(lib, true);
                    ours.push_back(seconds(timer));
                    peak = std::max(peak, statusKb("VmHWM:") - base);
                }
            }
        }
        std::printf("  build: bare %.3f s, index %.3f s, %lld rows, peak +%ld KB (%llx)\n", median(bare), median(ours),
                    static_cast<long long>(rows), peak, sink & 0xff);
        m_rows.push_back({QStringLiteral("build of %1 files with first-block keys").arg(rows),
                          QStringLiteral("walk + read and XXH3 of the first 64 KiB"), median(bare), median(ours),
                          QStringLiteral("<= 1.5")});
        m_memory.push_back({QStringLiteral("build with first-block keys"), rows, peak, QStringLiteral("flat")});
    }

    void runRefresh(const QString &lib, const QString &links)
    {
        // Hard links to the library's files, 1,000 to a folder.
        QElapsedTimer timer;
        timer.start();
        std::vector<std::string> targets;
        for (int i = 0; i < m_opt.library; ++i) {
            const int day = i % 366;
            targets.push_back(QFile::encodeName(dayFolder(lib, day) + QStringLiteral("/LIB_%1.jpg")
                                                                          .arg(i, 7, 10, QLatin1Char('0')))
                                  .toStdString());
        }
        const std::string root = QFile::encodeName(links).toStdString();
        ::mkdir(root.c_str(), 0755);
        for (int i = 0; i < m_opt.links; ++i) {
            char path[256];
            if (i % 1000 == 0) {
                std::snprintf(path, sizeof path, "%s/f%04d", root.c_str(), i / 1000);
                ::mkdir(path, 0755);
            }
            std::snprintf(path, sizeof path, "%s/f%04d/IMG_%07d.jpg", root.c_str(), i / 1000, i);
            if (::link(targets[size_t(i) % targets.size()].c_str(), path) != 0)
                qFatal("cannot link %s", path);
        }
        ::sync();
        std::printf("  linked %d files in %.1f s\n", m_opt.links, seconds(timer));

        // The first use of a pass: a status walk that makes every row (no keys).
        unsigned long long sink = 0;
        std::vector<double> bareFirst, first;
        long firstPeak = 0;
        qint64 rows = 0;
        for (int rep = 0; rep < std::max(1, m_opt.reps / 2); ++rep) {
            timer.start();
            bareStatus(root, sink);
            bareFirst.push_back(seconds(timer));
            removeDatabase(links);
            ::sync();
            const long base = resetPeak();
            timer.start();
            rows = indexOnce(links, false);
            first.push_back(seconds(timer));
            firstPeak = std::max(firstPeak, statusKb("VmHWM:") - base);
        }
        std::printf("  first use: bare %.3f s, index %.3f s, %lld rows, peak +%ld KB\n", median(bareFirst),
                    median(first), static_cast<long long>(rows), firstPeak);
        m_rows.push_back({QStringLiteral("first use (build without keys) of %1 hard links").arg(rows),
                          QStringLiteral("status walk"), median(bareFirst), median(first), QStringLiteral("(none)")});
        m_memory.push_back({QStringLiteral("first use, build without keys"), rows, firstPeak, QStringLiteral("<= 100 MB")});

        std::vector<double> bare, ours;
        long peak = 0;
        for (int rep = 0; rep < m_opt.reps; ++rep) {
            for (int half = 0; half < 2; ++half) {
                if ((rep + half) % 2 == 0) {
                    timer.start();
                    bareStatus(root, sink);
                    bare.push_back(seconds(timer));
                } else {
                    const long base = resetPeak();
                    timer.start();
                    rows = indexOnce(links, false);
                    ours.push_back(seconds(timer));
                    peak = std::max(peak, statusKb("VmHWM:") - base);
                }
            }
        }
        std::printf("  refresh: bare %.3f s, index %.3f s, peak +%ld KB (%llx)\n", median(bare), median(ours), peak,
                    sink & 0xff);
        m_rows.push_back({QStringLiteral("refresh of %1 unchanged hard links").arg(rows), QStringLiteral("status walk"),
                          median(bare), median(ours), QStringLiteral("<= 2")});
        m_memory.push_back({QStringLiteral("refresh"), rows, peak, QStringLiteral("<= 100 MB")});

        // A pass's walk of the same unchanged tree: each folder's status, no file's.
        settle();
        indexOnce(links, false);
        bare.clear();
        ours.clear();
        for (int rep = 0; rep < m_opt.reps; ++rep) {
            for (int half = 0; half < 2; ++half) {
                timer.start();
                if ((rep + half) % 2 == 0) {
                    bareStatus(root, sink);
                    bare.push_back(seconds(timer));
                } else {
                    indexOnce(links, false, XLibraryIndex::Walk::Trusting);
                    ours.push_back(seconds(timer));
                }
            }
        }
        std::printf("  pass's refresh: bare %.3f s, index %.3f s (%llx)\n", median(bare), median(ours), sink & 0xff);
        m_rows.push_back({QStringLiteral("pass's refresh (trusting) of %1 unchanged hard links").arg(rows),
                          QStringLiteral("status walk"), median(bare), median(ours), QStringLiteral("(none)")});
        removeDatabase(links);
        QDir(links).removeRecursively();
    }

    void runPasses(const QString &lib, const QString &src)
    {
        XPath settings;
        settings.SrcPath = src;
        settings.DstPath = lib;
        settings.PathRuleTimeSrc = TimeSourcePhoto;
        settings.PathRuleTime = 7;
        settings.PathRuleTimeStr = pathRuleFormat(7);
        settings.FileExistsOpt = FileExistsRename;
        settings.KeepSrcFile = false;
        std::vector<QFileInfo> files;
        searchImageFolder(src, 1, settings, [&](const QFileInfo &info) { files.push_back(info); });
        warm(QFile::encodeName(src).toStdString());
        // The index exists: built by the first step, refreshed here to what the disk holds, once
        // the library's folders are old enough to be trusted by the passes' walks.
        settle();
        indexOnce(lib, false);
        if (qEnvironmentVariableIsSet("BENCH_INDEX_PARTS")) {
            for (int r = 0; r < 3; ++r) {
                QElapsedTimer t;
                t.start();
                auto held = std::make_unique<XLibraryIndex>(lib);
                XLibraryIndex &index = *held;
                index.open();
                const double opened = seconds(t);
                index.refresh({}, false, XLibraryIndex::Walk::Trusting);
                index.prepareLookups();
                const double walked = seconds(t);
                // As a preview does: the size from the row's own status read, each row planned.
                int found = 0;
                double first = 0, planning = 0;
                for (const QFileInfo &info : files) {
                    XContentKeys keys;
                    const QString path = info.filePath();
                    found += index.findSame(path, keys, uint64_t(info.size())).isEmpty() ? 0 : 1;
                    if (first == 0)
                        first = seconds(t) - walked;
                    const double before = seconds(t);
                    index.planned(path, lib + QLatin1String("/2021/01/01/") + info.fileName(), keys);
                    planning += seconds(t) - before;
                }
                const double looked = seconds(t);
                index.commit();
                const double committed = seconds(t);
                held.reset();
                std::printf("  parts: open %.3f, refresh %.3f, findSame and planned %.3f (planned %.3f; the first %.4f; %d "
                            "found), commit %.3f s, closed %.3f s\n",
                            opened, walked - opened, looked - walked, planning, first, found, committed - looked,
                            seconds(t) - committed);
            }
        }
        for (const XPassRun::Mode mode : {XPassRun::Preview, XPassRun::Tidy}) {
            std::vector<double> bare, ours;
            for (int rep = 0; rep < m_opt.reps; ++rep) {
                for (int half = 0; half < 2; ++half) {
                    const bool withIndex = (rep + half) % 2 == 1;
                    XPath pass = settings;
                    pass.SkipInLibrary = withIndex;
                    std::vector<std::pair<QByteArray, QByteArray>> moved; // destination, source
                    ::sync();
                    QElapsedTimer timer;
                    timer.start();
                    const XPassSummary summary = runPass(mode, pass, files, [&](const XFileRecord &record, int code) {
                        if (mode == XPassRun::Tidy && code == 0)
                            moved.emplace_back(QFile::encodeName(record.strDstRoot + QLatin1Char('/') + record.strDstSub
                                                                 + QLatin1Char('/') + record.strDstName),
                                               QFile::encodeName(record.fiSrc.filePath()));
                    });
                    (withIndex ? ours : bare).push_back(seconds(timer));
                    if (summary.iFail + summary.iIgnore > 0)
                        std::printf("  WARNING: %d failed, %d skipped\n", summary.iFail, summary.iIgnore);
                    for (const auto &[to, from] : moved) {
                        if (::rename(to.constData(), from.constData()) != 0)
                            qFatal("cannot move %s back", to.constData());
                    }
                    // The next pass meets an unchanged library, and an index that knows it
                    // (the folders the tidy changed read again once they are not racy).
                    if (mode == XPassRun::Tidy) {
                        settle();
                        indexOnce(lib, false);
                    }
                }
            }
            const QString what = mode == XPassRun::Tidy ? QStringLiteral("tidy (move)") : QStringLiteral("preview");
            std::printf("  %s: without %.3f s, with SkipInLibrary %.3f s\n", qPrintable(what), median(bare),
                        median(ours));
            m_rows.push_back({QStringLiteral("%1 of %2 files into %3 with SkipInLibrary")
                                  .arg(what)
                                  .arg(files.size())
                                  .arg(m_opt.library),
                              QStringLiteral("the same without it"), median(bare), median(ours),
                              QStringLiteral("<= 1.3")});
        }
    }

    void print() const
    {
        std::printf("\n| step | baseline | baseline s | kadrelo s | ratio | target |\n|---|---|---:|---:|---:|---|\n");
        for (const Row &row : m_rows) {
            std::printf("| %s | %s | %.3f | %.3f | %.2f | %s |\n", qPrintable(row.step), qPrintable(row.baseline),
                        row.bare, row.ours, row.bare > 0 ? row.ours / row.bare : 0.0, qPrintable(row.target));
        }
        std::printf("\n| memory | rows | peak growth MB | target |\n|---|---:|---:|---|\n");
        for (const Memory &m : m_memory)
            std::printf("| %s | %lld | %.1f | %s |\n", qPrintable(m.step), static_cast<long long>(m.rows),
                        double(m.kb) / 1024.0, qPrintable(m.target));
    }

    const Options m_opt;
    const QString m_folder;
    std::vector<Row> m_rows;
    std::vector<Memory> m_memory;
};

} // namespace

int main(int argc, char *argv[])
{
    cacheLocalTimeZone();
    QCoreApplication app(argc, argv);
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options opt;
    const QStringList args = QCoreApplication::arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const QString &key = args.at(i);
        const int value = args.at(i + 1).toInt();
        if (key == QLatin1String("--library"))
            opt.library = std::max(1, value);
        else if (key == QLatin1String("--links"))
            opt.links = std::max(1, value);
        else if (key == QLatin1String("--source"))
            opt.source = std::max(1, value);
        else if (key == QLatin1String("--reps"))
            opt.reps = std::max(1, value);
        else if (key == QLatin1String("--dir"))
            opt.dir = args.at(i + 1);
        else if (key == QLatin1String("--steps"))
            opt.steps = args.at(i + 1).split(QLatin1Char(','));
        else
            qFatal("usage: bench_index [--library N] [--links N] [--source N] [--reps R] [--dir FOLDER] [--steps build,refresh,passes]");
    }
    QTemporaryDir tmp((opt.dir.isEmpty() ? QDir::tempPath() : opt.dir) + QStringLiteral("/bench_index-XXXXXX"));
    if (!tmp.isValid())
        qFatal("cannot create a temporary folder");
    std::printf("bench_index in %s, %d runs each (median shown)\n", qPrintable(tmp.path()), opt.reps);
    // The indexes and the passes' journals stay in the benchmark's folder.
    qputenv("XDG_STATE_HOME", QFile::encodeName(tmp.path() + QStringLiteral("/state")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(tmp.path() + QStringLiteral("/data")));
    Bench(opt, tmp.path()).run();
    return 0;
}
