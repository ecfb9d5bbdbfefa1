// The bare baseline for the command-line preview: one sequential Exiv2 read per file.
//
//   bench_bare_read --make DIR [--files 100000] [--padding 17000]
//       writes one small real JPEG with Exif (dates and a comment of --padding bytes, about
//       19 KB in all) and copies it under --files names, 1,000 per folder;
//   bench_bare_read DIR
//       walks DIR, opens each .jpg with Exiv2, reads its metadata, looks up DateTimeOriginal,
//       and prints the files, the seconds and the files per second.
//
// Time the CLI against it on the same tree, alternating the two (see bench/README.md).

#include "../tests/support/fixtures.h"

#include <exiv2/exiv2.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

int make(const QString &dir, int files, int padding)
{
    QDir().mkpath(dir);
    const QString templ = dir + QStringLiteral("/template.jpeg");
    if (!Fixtures::writeJpeg(templ, {QStringLiteral("2023:07:14 10:20:30"), QStringLiteral("2023:07:14 10:20:30"),
                                     QStringLiteral("2023:07:14 10:20:30")},
                             padding))
        qFatal("cannot write %s", qPrintable(templ));
    QFile file(templ);
    file.open(QIODevice::ReadOnly);
    const QByteArray bytes = file.readAll();
    file.close();
    QFile::remove(templ);
    for (int i = 0; i < files; ++i) {
        const QString folder = dir + QStringLiteral("/d%1").arg(i / 1000, 3, 10, QLatin1Char('0'));
        if (i % 1000 == 0)
            QDir().mkpath(folder);
        QFile out(folder + QStringLiteral("/IMG_%1.jpg").arg(i, 6, 10, QLatin1Char('0')));
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(out.fileName()));
    }
    std::printf("%d files of %lld bytes in %s\n", files, static_cast<long long>(bytes.size()), qPrintable(dir));
    return 0;
}

int read(const std::string &dir)
{
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> paths;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().extension() == ".jpg")
            paths.push_back(entry.path().string());
    const Exiv2::ExifKey key("Exif.Photo.DateTimeOriginal");
    long found = 0;
    for (const std::string &path : paths) {
        try {
            auto image = Exiv2::ImageFactory::open(path);
            if (!image.get())
                continue;
            image->readMetadata();
            Exiv2::ExifData &exif = image->exifData();
            const auto it = exif.findKey(key);
            if (it != exif.end() && !it->toString().empty())
                ++found;
        } catch (...) {
        }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("bare read: %zu files, %ld dates, %.3f s, %.0f files/s\n", paths.size(), found, s, paths.size() / s);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 3 && args.at(1) == QLatin1String("--make")) {
        int files = 100000, padding = 17000;
        for (int i = 3; i + 1 < args.size(); i += 2) {
            if (args.at(i) == QLatin1String("--files"))
                files = args.at(i + 1).toInt();
            else if (args.at(i) == QLatin1String("--padding"))
                padding = args.at(i + 1).toInt();
        }
        return make(args.at(2), files, padding);
    }
    if (args.size() == 2)
        return read(args.at(1).toStdString());
    std::fprintf(stderr, "usage: bench_bare_read --make DIR [--files N] [--padding BYTES] | bench_bare_read DIR\n");
    return 2;
}
