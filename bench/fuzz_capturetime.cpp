// Fuzzes the capture-time reader: mutated JPEG, PNG, TIFF/DNG, HEIF/AVIF, RAW and movie files
// are read for a bounded time, under AddressSanitizer and UndefinedBehaviorSanitizer when built
// with them (see bench/README.md). Each input is read in a child process; an input that ends
// the child (a crash, a sanitizer report, a read that does not end) is kept in the output folder.
//
//     fuzz_capturetime [--seconds 120] [--seed N] [--out FOLDER]

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <random>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixtures.h"
#include "timesrc/capturetime.h"

namespace {

struct Seed {
    QByteArray bytes;
    const char *suffix;
};

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray be32(quint32 v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char(v >> (24 - 8 * i));
    return b;
}

QByteArray le(quint32 v, int n)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = char(v >> (8 * i));
    return b;
}

/// One real file of every kind the reader reads, written by the test fixtures.
std::vector<Seed> makeSeeds(const QString &folder)
{
    const Fixtures::ExifDates dates{QStringLiteral("2021:03:14 02:30:00"), QStringLiteral("2021:01:01 00:00:00"),
                                    QStringLiteral("2020:01:01 00:00:00")};
    std::vector<Seed> seeds;
    const auto add = [&](const QString &name, bool ok, const char *suffix) {
        if (ok)
            seeds.push_back({readAll(folder + QLatin1Char('/') + name), suffix});
        else
            std::fprintf(stderr, "seed %s not written\n", qPrintable(name));
    };
    const QString f = folder + QLatin1Char('/');
    add(QStringLiteral("a.jpg"), Fixtures::writeJpeg(f + QStringLiteral("a.jpg"), dates), "jpg");
    add(QStringLiteral("b.jpg"), Fixtures::writeJpeg(f + QStringLiteral("b.jpg"), dates, 2000), "jpg");
    add(QStringLiteral("c.png"), Fixtures::writePng(f + QStringLiteral("c.png"), dates), "png");
    add(QStringLiteral("d.dng"), Fixtures::writeDng(f + QStringLiteral("d.dng"), dates), "dng");
    add(QStringLiteral("e.heic"), Fixtures::writeHeif(f + QStringLiteral("e.heic"), dates, "heic"), "heic");
    add(QStringLiteral("f.avif"), Fixtures::writeHeif(f + QStringLiteral("f.avif"), dates, "avif"), "avif");
    add(QStringLiteral("g.cr3"), Fixtures::writeHeif(f + QStringLiteral("g.cr3"), dates, "crx "), "cr3");
    Fixtures::MovieTags tags;
    tags.creation = Fixtures::movieSeconds(QDateTime(QDate(2021, 3, 14), QTime(7, 30), Qt::UTC));
    tags.appleDate = "2021-03-14T08:30:00+0100";
    tags.day = "2021-03-14T07:30:00Z";
    add(QStringLiteral("h.mp4"), Fixtures::writeMovie(f + QStringLiteral("h.mp4"), tags), "mp4");
    tags.brand = "qt  ";
    tags.headerVersion = 1;
    add(QStringLiteral("i.mov"), Fixtures::writeMovie(f + QStringLiteral("i.mov"), tags), "mov");
    // The camera JPEG inside a RAF and an RW2 file, as the reader takes it out.
    const QByteArray jpeg = seeds.empty() ? QByteArray() : seeds.front().bytes;
    seeds.push_back({QByteArray("FUJIFILMCCD-RAW 0201FF383501") + QByteArray(56, ' ') + be32(100)
                         + be32(quint32(jpeg.size())) + QByteArray(8, '\0') + jpeg,
                     "raf"});
    seeds.push_back({QByteArray("IIU\0", 4) + le(8, 4) + le(1, 2) + le(0x2E, 2) + le(7, 2)
                         + le(quint32(jpeg.size()), 4) + le(26, 4) + le(0, 4) + jpeg,
                     "rw2"});
    return seeds;
}

/// A few random changes of the kinds that break parsers: flipped bits, bytes and words set to
/// edge values (sizes and offsets above all), cuts, repeats and insertions.
QByteArray mutate(QByteArray bytes, std::mt19937 &random)
{
    const auto below = [&random](qsizetype n) { return n <= 0 ? qsizetype(0) : qsizetype(random() % quint64(n)); };
    static const quint32 edges[] = {0, 1, 2, 7, 8, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF,
                                    0x10000, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    const int changes = 1 + int(random() % 8);
    for (int c = 0; c < changes && !bytes.isEmpty(); ++c) {
        const qsizetype at = below(bytes.size());
        switch (random() % 8) {
        case 0:
            bytes[at] = char(bytes[at] ^ (1 << (random() % 8)));
            break;
        case 1:
            bytes[at] = char(edges[random() % (sizeof edges / sizeof edges[0])]);
            break;
        case 2: {
            const quint32 v = edges[random() % (sizeof edges / sizeof edges[0])];
            const QByteArray word = random() % 2 ? be32(v) : le(v, 4);
            for (int i = 0; i < 4 && at + i < bytes.size(); ++i)
                bytes[at + i] = word[i];
            break;
        }
        case 3: {
            const quint16 v = quint16(edges[random() % (sizeof edges / sizeof edges[0])]);
            const QByteArray word = random() % 2 ? be32(v).mid(2) : le(v, 2);
            for (int i = 0; i < 2 && at + i < bytes.size(); ++i)
                bytes[at + i] = word[i];
            break;
        }
        case 4:
            bytes.truncate(at + 1);
            break;
        case 5:
            bytes.insert(at, bytes.mid(below(bytes.size()), 1 + below(64)));
            break;
        case 6:
            bytes.remove(at, 1 + below(16));
            break;
        default:
            bytes[at] = char(random());
            break;
        }
    }
    return bytes;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

/// Reads inputs until the time is up or one ends the process; the input in hand is in path.
[[noreturn]] void fuzz(const std::vector<Seed> &seeds, const QString &folder, quint32 seed, qint64 untilMs,
                       const QElapsedTimer &clock)
{
    std::mt19937 random(seed);
    quint64 count = 0;
    while (clock.elapsed() < untilMs) {
        const Seed &from = seeds[random() % seeds.size()];
        const QByteArray input = mutate(from.bytes, random);
        // The same bytes under the name of their kind and, now and then, under another name.
        const char *suffix = random() % 4 == 0 ? seeds[random() % seeds.size()].suffix : from.suffix;
        const QString path = folder + QStringLiteral("/input.") + QLatin1String(suffix);
        writeFile(folder + QStringLiteral("/current"), QByteArray(suffix) + '\n');
        if (!writeFile(path, input))
            ::_exit(3);
        QString text;
        XCaptureInfo info;
        ::alarm(10); // a read that does not end is a fault too
        readCaptureTime(path, text, random() % 4 != 0, &info);
        ::alarm(0);
        ++count;
    }
    std::printf("%llu inputs\n", static_cast<unsigned long long>(count));
    std::fflush(stdout);
    ::_exit(0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int seconds = 120;
    quint32 seed = quint32(::getpid());
    QString out = QStringLiteral("fuzz-found");
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--seconds"))
            seconds = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--seed"))
            seed = args.at(i + 1).toUInt();
        else if (args.at(i) == QLatin1String("--out"))
            out = args.at(i + 1);
    }
    QTemporaryDir work;
    if (!work.isValid() || !QDir().mkpath(out))
        return 2;
    initCaptureTimeReader();
    const std::vector<Seed> seeds = makeSeeds(work.path());
    std::printf("%zu seeds, %d s, first seed %u\n", seeds.size(), seconds, seed);
    std::fflush(stdout);

    QElapsedTimer clock;
    clock.start();
    int found = 0;
    int children = 0;
    while (clock.elapsed() < qint64(seconds) * 1000) {
        const pid_t pid = ::fork();
        if (pid < 0)
            return 2;
        if (pid == 0)
            fuzz(seeds, work.path(), seed + quint32(children), qint64(seconds) * 1000, clock);
        ++children;
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            break;
        // The child died on an input: keep it, named by its kind.
        const QByteArray suffix = readAll(work.path() + QStringLiteral("/current")).trimmed();
        const QByteArray input = readAll(work.path() + QStringLiteral("/input.") + QString::fromLatin1(suffix));
        const QString kept = QStringLiteral("%1/crash-%2-%3.%4")
                                 .arg(out)
                                 .arg(seed + quint32(children - 1))
                                 .arg(WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status))
                                 .arg(QString::fromLatin1(suffix));
        writeFile(kept, input);
        ++found;
        std::printf("found: %s\n", qPrintable(kept));
        std::fflush(stdout);
    }
    std::printf("| seconds | child processes | inputs kept |\n|---:|---:|---:|\n| %d | %d | %d |\n", seconds,
                children, found);
    return found > 0 ? 1 : 0;
}
