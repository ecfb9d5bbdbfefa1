// bench_takeout: a Google Photos export (Takeout) of JPEGs without Exif, each with its JSON
// sidecar beside it (the 2024 names, some cut to 51 characters, copies and edited copies among
// them, and a tenth with an XMP date instead), previewed through the engine's pass with
// DateFromExport on against the same tree with it off (the files then dated by their file
// times, so that both passes name a folder for every file).
//
//   bench_takeout [--files N] [--photo-kb K] [--reps R] [--dir FOLDER] [--only on|off] [--tree FOLDER]
//
// --files: photos (default 10000, in album folders of 1000); --photo-kb: the size of each photo
// (default 300: the picture data of a photo, as bytes after its end that no reader looks at,
// past the size the capture reader reads whole, as a phone's photo is; 0 for the bare 1 KB
// picture); --reps: runs of each measurement, the median is shown (default 3); --dir: where the
// temporary tree goes; --only: runs one side alone (for a profiler or strace -c; no ratio then);
// --tree: the tree is made in FOLDER and kept, or taken from there when it is already made, so
// that a profiler run sees the passes only.

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "bench/bareread.h"
#include "bench/benchpass.h"
#include "engine/listing.h"
#include "fixtures.h"
#include "rules/xpath.h"
#include "timesrc/capturetime.h"
#include "timesrc/filetimes.h"
#include "timesrc/takeout.h"

namespace {

double nowCpu()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

/// The process's time in user space and in the kernel, in seconds.
void nowUserSystem(double &user, double &system)
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    user = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6;
    system = double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
}

struct Spent {
    double wall = 0, cpu = 0, user = 0, system = 0;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

QByteArray bytesOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

QByteArray sidecar(const QString &title, qint64 taken)
{
    const QJsonObject object{{QStringLiteral("title"), title},
                             {QStringLiteral("description"), QString()},
                             {QStringLiteral("imageViews"), QStringLiteral("3")},
                             {QStringLiteral("creationTime"), QJsonObject{{QStringLiteral("timestamp"), QStringLiteral("1700000000")}}},
                             {QStringLiteral("photoTakenTime"), QJsonObject{{QStringLiteral("timestamp"), QString::number(taken)}}},
                             {QStringLiteral("geoData"), QJsonObject{{QStringLiteral("latitude"), 0.0}, {QStringLiteral("longitude"), 0.0}}}};
    return QJsonDocument(object).toJson();
}

/// The tree: album folders of 1000 photos; of every 10 photos one copy "(1)", one edited copy
/// (sharing the original's sidecar), one long name with a cut sidecar, one with an XMP date.
void generate(const QString &src, int count, int photoKb)
{
    const QString templatePath = src + QStringLiteral("/template.jpg");
    QDir().mkpath(src);
    if (!Fixtures::writeJpeg(templatePath))
        qFatal("cannot write the template");
    QByteArray plain = bytesOf(templatePath);
    if (!Fixtures::setTags(templatePath, {{QStringLiteral("Xmp.xmp.CreateDate"), QStringLiteral("2019-06-07T08:09:10")}}))
        qFatal("cannot tag the template");
    QByteArray withXmp = bytesOf(templatePath);
    QFile::remove(templatePath);
    const QByteArray picture(qsizetype(photoKb) * 1024, '\0');
    plain += picture;
    withXmp += picture;
    for (int i = 0; i < count; ++i) {
        const QString folder = src + QStringLiteral("/Photos from %1").arg(2015 + i / 1000);
        if (i % 1000 == 0 && !QDir().mkpath(folder))
            qFatal("cannot create %s", qPrintable(folder));
        const qint64 taken = 1420070400 + qint64(i) * 3571;
        QString name = QStringLiteral("IMG_%1.jpg").arg(i, 6, 10, QLatin1Char('0'));
        switch (i % 10) {
        case 3: // a copy: IMG_1(1).jpg, its data in IMG_1.jpg.supplemental-metadata(1).json
            name = QStringLiteral("IMG_%1(1).jpg").arg(i, 6, 10, QLatin1Char('0'));
            writeFile(folder + QLatin1Char('/') + name, plain);
            writeFile(folder + QStringLiteral("/IMG_%1.jpg.supplemental-metadata(1).json").arg(i, 6, 10, QLatin1Char('0')),
                      sidecar(name, taken));
            continue;
        case 5: // an edited copy beside its original, one sidecar for both
            writeFile(folder + QStringLiteral("/IMG_%1-edited.jpg").arg(i, 6, 10, QLatin1Char('0')), plain);
            break;
        case 7: // a long name: the sidecar's name cut to 51 characters
            name = QStringLiteral("PXL_20210812_%1123.NIGHT.MP.jpg").arg(i, 6, 10, QLatin1Char('0'));
            writeFile(folder + QLatin1Char('/') + name, plain);
            writeFile(folder + QLatin1Char('/') + (name + QStringLiteral(".supplemental-metadata")).left(46) + QStringLiteral(".json"),
                      sidecar(name, taken));
            continue;
        case 9: // an XMP date in the file, a sidecar beside it all the same
            writeFile(folder + QLatin1Char('/') + name, withXmp);
            writeFile(folder + QLatin1Char('/') + name + QStringLiteral(".supplemental-metadata.json"), sidecar(name, taken));
            continue;
        default:
            break;
        }
        writeFile(folder + QLatin1Char('/') + name, plain);
        writeFile(folder + QLatin1Char('/') + name + QStringLiteral(".supplemental-metadata.json"), sidecar(name, taken));
    }
}

std::vector<QFileInfo> listTree(const XPath &settings)
{
    std::vector<QFileInfo> files;
    searchImageFolder(settings.SrcPath, 1, settings, [&](const QFileInfo &info) { files.push_back(info); }, {},
                      settings.MoreFileTypes);
    return files;
}

/// One preview pass; counts the rows the sidecars or XMP dated.
Spent preview(const XPath &settings, const std::vector<QFileInfo> &files, int &exportDated)
{
    exportDated = 0;
    QElapsedTimer timer;
    const double cpu0 = nowCpu();
    double user0 = 0, system0 = 0, user1 = 0, system1 = 0;
    nowUserSystem(user0, system0);
    timer.start();
    runPass(XPassRun::Preview, settings, files, [&](const XFileRecord &record, int) {
        exportDated += record.iCaptureTag == CaptureTagTakeout || record.iCaptureTag == CaptureTagXmp;
    });
    const double wall = double(timer.nsecsElapsed()) / 1e9;
    nowUserSystem(user1, system1);
    return {wall, nowCpu() - cpu0, user1 - user0, system1 - system0};
}

/// What a pass with the setting reads, photo by photo: the photo, and the sidecar it takes its
/// date from (its own or the original's), none for a photo dated by its XMP packet.
struct PhotoReads {
    std::string photo;
    QByteArray folder, sidecar; ///< the sidecar's folder and name; empty for none
};

std::vector<PhotoReads> readsOf(const std::vector<QFileInfo> &files)
{
    std::vector<PhotoReads> reads;
    for (const QFileInfo &file : files) {
        PhotoReads read{QFile::encodeName(file.filePath()).toStdString(), {}, {}};
        QString text;
        XCaptureInfo info;
        readCaptureTime(file.filePath(), text, false, &info);
        const QString path = info.strXmpDate.isEmpty() ? findTakeoutSidecar(file.filePath()).strPath : QString();
        if (!path.isEmpty()) {
            read.folder = QFile::encodeName(QFileInfo(path).path());
            read.sidecar = QFile::encodeName(QFileInfo(path).fileName());
        }
        reads.push_back(read);
    }
    return reads;
}

/// The processor time of a bare loop over the photos: Exiv2's read of each (bareread.h), and
/// with sidecars, the bare system calls that read its sidecar after it (its folder opened once,
/// the sidecar opened relative to it, read with one read, closed): no name to find, nothing
/// parsed. The difference is the least a second file per photo costs among the photo reads.
double bareReads(const std::vector<PhotoReads> &reads, bool sidecars)
{
    static char buffer[256 * 1024 + 1];
    const double cpu0 = nowCpu();
    QByteArray folder;
    int folderFd = -1;
    std::string text;
    for (const PhotoReads &read : reads) {
        bareRead(read.photo, text);
        if (!sidecars || read.sidecar.isEmpty())
            continue;
        if (read.folder != folder) {
            if (folderFd >= 0)
                ::close(folderFd);
            folderFd = ::open(read.folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            folder = read.folder;
        }
        const int fd = ::openat(folderFd, read.sidecar.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0 || ::read(fd, buffer, sizeof buffer) <= 0)
            qFatal("cannot read a sidecar");
        ::close(fd);
    }
    if (folderFd >= 0)
        ::close(folderFd);
    return nowCpu() - cpu0;
}

} // namespace

int main(int argc, char *argv[])
{
    cacheLocalTimeZone();
    initCaptureTimeReader();
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int files = 10000, reps = 3, photoKb = 300;
    QString dir, only, tree;
    const QStringList args = QCoreApplication::arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--files"))
            files = std::max(10, args.at(i + 1).toInt());
        else if (args.at(i) == QLatin1String("--photo-kb"))
            photoKb = std::max(0, args.at(i + 1).toInt());
        else if (args.at(i) == QLatin1String("--reps"))
            reps = std::max(1, args.at(i + 1).toInt());
        else if (args.at(i) == QLatin1String("--dir"))
            dir = args.at(i + 1);
        else if (args.at(i) == QLatin1String("--only"))
            only = args.at(i + 1);
        else if (args.at(i) == QLatin1String("--tree"))
            tree = args.at(i + 1);
        else
            qFatal(
                "usage: bench_takeout [--files N] [--photo-kb K] [--reps R] [--dir FOLDER] [--only on|off] [--tree FOLDER]");
    }
    QTemporaryDir tmp((dir.isEmpty() ? QDir::tempPath() : dir) + QStringLiteral("/bench_takeout-XXXXXX"));
    if (!tmp.isValid())
        qFatal("cannot create a temporary folder");
    const QString root = tree.isEmpty() ? tmp.path() : QDir(tree).absolutePath();
    XPath off;
    off.SrcPath = root + QStringLiteral("/Takeout/Google Photos");
    off.DstPath = root + QStringLiteral("/library");
    off.NoOrgTimeOpr = NoCaptureEarlier;
    XPath on = off;
    on.DateFromExport = true;
    if (tree.isEmpty() || !QFileInfo::exists(off.SrcPath))
        generate(off.SrcPath, files, photoKb);
    const std::vector<QFileInfo> listed = listTree(off);
    std::printf("bench_takeout in %s: %d photos of %d KB listed (%d made), %d runs each (median shown)\n",
                qPrintable(root), int(listed.size()), photoKb, files, reps);
    // Warm the page cache: photos and sidecars.
    QDirIterator it(off.SrcPath, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        bytesOf(it.next());

    const std::vector<PhotoReads> reads = readsOf(listed);
    std::vector<double> offWall, offCpu, onWall, onCpu, offUser, offSystem, onUser, onSystem, barePhotos, bareBoth;
    int dated = 0, datedOff = 0;
    for (int rep = 0; rep < reps; ++rep) {
        for (int half = 0; half < 2; ++half) {
            const bool offHalf = (rep + half) % 2 == 0;
            if (!only.isEmpty() && (only == QLatin1String("off")) != offHalf)
                continue;
            if (offHalf) {
                const Spent s = preview(off, listed, datedOff);
                offWall.push_back(s.wall);
                offCpu.push_back(s.cpu);
                offUser.push_back(s.user);
                offSystem.push_back(s.system);
            } else {
                const Spent s = preview(on, listed, dated);
                onWall.push_back(s.wall);
                onCpu.push_back(s.cpu);
                onUser.push_back(s.user);
                onSystem.push_back(s.system);
            }
        }
    }
    // The bare loops after the passes, so that they leave neither side's caches colder.
    for (int rep = 0; rep < reps && only.isEmpty(); ++rep) {
        barePhotos.push_back(bareReads(reads, false));
        bareBoth.push_back(bareReads(reads, true));
    }
    const double n = double(listed.size());
    std::printf("\n| tree | pass | off s | on s | off files/s | on files/s | ratio | cpu ratio | target |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|---|\n");
    std::printf("| %d photos of %d KB with sidecars | preview, DateFromExport on vs off | %.3f | %.3f | %.0f | %.0f | %.2f | %.2f | <= 1.2 |\n",
                int(listed.size()), photoKb, median(offWall), median(onWall), n / median(offWall), n / median(onWall),
                median(onWall) / median(offWall), median(onCpu) / median(offCpu));
    // Where the time goes, per photo: in user space and in the kernel (rusage's tick-based
    // split, so a rough one).
    std::printf("\nper photo: off %.1f us user + %.1f us kernel, on %.1f us user + %.1f us kernel\n",
                median(offUser) / n * 1e6, median(offSystem) / n * 1e6, median(onUser) / n * 1e6,
                median(onSystem) / n * 1e6);
    std::printf("\nrows dated by a sidecar or XMP: %d with the setting, %d without\n", dated, datedOff);
    // The least the setting can cost: what the bare reads of the same sidecars add to bare reads
    // of the photos (one thread), against the processor time of the pass without the setting.
    if (!barePhotos.empty()) {
        const double sidecars = median(bareBoth) - median(barePhotos);
        std::printf("\nbare loop, one thread: %.1f us a photo for Exiv2's read of it, %.1f us more with its sidecar's "
                    "open, read and close; with nothing else done, the cpu ratio would be %.2f\n",
                    median(barePhotos) / n * 1e6, sidecars / n * 1e6, 1 + sidecars / median(offCpu));
    }
    return 0;
}
