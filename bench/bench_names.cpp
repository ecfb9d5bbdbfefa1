// bench_names: what the file-name rule and the grouping of files that belong together cost.
//
// A tree of 10,000 files in folders of 100: in each, 70 lone JPEGs, 10 RAW (a TIFF-based raw
// named .NEF) and JPEG pairs of one stem and second, and two bursts of five JPEGs in one second;
// each JPEG has an Exif block of 20 to 40 KB. A preview and a tidy (moves, journalled) under four
// configurations, alternated, the median of the runs shown:
//
// - baseline: names kept, grouping off (XPassRun::setGrouping(false)), as before the rule;
// - rule alone: yyyyMMdd_HHmmss, grouping off;
// - rule + groups: yyyyMMdd_HHmmss, the pairs planned as groups;
// - {seq} + groups: yyyyMMdd_HHmmss_{seq}, every row planned and the bursts' sub-seconds read.
//
//   bench_names [--files 10000] [--reps 7] [--dir FOLDER]

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

#include "bench/benchpass.h"
#include "engine/listing.h"
#include "engine/xprediction.h"
#include "fixtures.h"
#include "rules/xpath.h"
#include "timesrc/capturetime.h"

namespace {

const QByteArray TemplateWhen("2020:01:01 12:34:56");

QByteArray templateBytes(const QString &folder, const QString &name, int padding, bool raw)
{
    const QString path = folder + QLatin1Char('/') + name;
    const QString when = QString::fromLatin1(TemplateWhen);
    const bool ok = raw ? Fixtures::writeDng(path, {when, when, when}) : Fixtures::writeJpeg(path, {when, when, when}, padding);
    if (!ok)
        qFatal("cannot write the template %s", qPrintable(path));
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    const QByteArray bytes = file.readAll();
    QFile::remove(path);
    return bytes;
}

void writeFile(const QString &path, QByteArray bytes, int second)
{
    const QDateTime when = QDateTime(QDate(2020, 1, 1), QTime(0, 0)).addSecs(qint64(second) * 37);
    bytes.replace(TemplateWhen, when.toString(QStringLiteral("yyyy:MM:dd HH:mm:ss")).toLatin1());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

void generateTree(const QString &src, int count, const std::vector<QByteArray> &jpegs, const QByteArray &dng)
{
    int second = 0;
    for (int i = 0; i < count;) {
        const QString folder = src + QStringLiteral("/d%1").arg(i / 100, 4, 10, QLatin1Char('0'));
        QDir().mkpath(folder);
        const int slot = i % 100;
        const QString stem = folder + QStringLiteral("/IMG_%1").arg(i, 6, 10, QLatin1Char('0'));
        const QByteArray &jpeg = jpegs[size_t(i) % jpegs.size()];
        if (slot >= 70 && slot < 90) {
            // A RAW and its JPEG: two rows of one stem and second.
            writeFile(stem + QStringLiteral(".NEF"), dng, second);
            writeFile(stem + QStringLiteral(".JPG"), jpeg, second);
            i += 2;
        } else if (slot >= 90) {
            // A burst: five rows of one second.
            for (int k = 0; k < 5 && i < count; ++k, ++i)
                writeFile(folder + QStringLiteral("/IMG_%1.JPG").arg(i, 6, 10, QLatin1Char('0')), jpegs[size_t(k) % jpegs.size()], second);
        } else {
            writeFile(stem + QStringLiteral(".JPG"), jpeg, second);
            ++i;
        }
        ++second;
    }
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Config {
    const char *name;
    QString rule;
    bool grouping;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int files = 10000, reps = 7;
    QString dir = QDir::tempPath();
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--files"))
            files = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--reps"))
            reps = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--dir"))
            dir = args.at(i + 1);
    }
    initCaptureTimeReader();
    QTemporaryDir root(dir + QStringLiteral("/bench_names-XXXXXX"));
    qputenv("XDG_STATE_HOME", QFile::encodeName(root.filePath(QStringLiteral("state"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(root.filePath(QStringLiteral("data"))));
    const QString src = root.filePath(QStringLiteral("src"));
    const QString dst = root.filePath(QStringLiteral("dst"));
    QDir().mkpath(src);
    std::vector<QByteArray> jpegs;
    for (int k = 0; k < 4; ++k)
        jpegs.push_back(templateBytes(root.path(), QStringLiteral("t%1.jpg").arg(k), 20000 + k * 6000, false));
    const QByteArray dng = templateBytes(root.path(), QStringLiteral("t.dng"), 0, true);
    generateTree(src, files, jpegs, dng);

    XPath settings;
    settings.SrcPath = src;
    settings.DstPath = dst;
    settings.MoreFileTypes = true;
    // The bursts of a rule without {seq} take numbered names, so every configuration moves all.
    settings.FileExistsOpt = FileExistsRename;
    settings.PathRuleTime = 9;
    settings.PathRuleTimeStr = pathRuleFormat(9);
    std::vector<QFileInfo> list;
    searchImageFolder(src, 1, settings, [&](const QFileInfo &info) { list.push_back(info); }, {}, true);
    int nefs = 0;
    for (const QFileInfo &f : list)
        nefs += f.suffix() == QLatin1String("NEF");
    std::printf("%d files listed, %d of them RAW\n", int(list.size()), nefs);

    const Config configs[] = {{"baseline (names kept, no groups)", QString(), false},
                              {"rule alone, no groups", QStringLiteral("yyyyMMdd_HHmmss"), false},
                              {"rule + groups", QStringLiteral("yyyyMMdd_HHmmss"), true},
                              {"{seq} + groups", QStringLiteral("yyyyMMdd_HHmmss_{seq}"), true}};
    constexpr int kConfigs = 4;
    std::vector<double> tidy[kConfigs], preview[kConfigs];
    // Warm the page cache once.
    for (const QFileInfo &f : list) {
        QFile file(f.filePath());
        if (file.open(QIODevice::ReadOnly))
            file.readAll();
    }
    for (int rep = 0; rep < reps; ++rep) {
        for (int n = 0; n < kConfigs; ++n) {
            const int c = (n + rep) % kConfigs;
            XPath s = settings;
            s.FileNameRule = configs[c].rule;
            // The preview.
            {
                QStringList paths;
                for (const QFileInfo &f : list)
                    paths << f.filePath();
                XListRows rows(paths);
                XPassObserver observer;
                XPassRun pass(XPassRun::Preview, s);
                pass.setGrouping(configs[c].grouping);
                QElapsedTimer timer;
                timer.start();
                pass.run(rows, observer);
                preview[c].push_back(double(timer.nsecsElapsed()) / 1e9);
            }
            // The tidy, then every file put back outside the timing.
            std::vector<std::pair<QString, QString>> moved;
            struct Observer : XPassObserver {
                std::vector<std::pair<QString, QString>> *moved;
                void rowFinished(int, XFileRecord *r, int code) override
                {
                    if (code == 0 && r)
                        moved->push_back({r->fiSrc.filePath(), destinationFolder(*r) + QLatin1Char('/') + r->strDstFinal});
                }
            } observer;
            observer.moved = &moved;
            QStringList paths;
            for (const QFileInfo &f : list)
                paths << f.filePath();
            XListRows rows(paths);
            XPassRun pass(XPassRun::Tidy, s);
            pass.setGrouping(configs[c].grouping);
            ::sync();
            QElapsedTimer timer;
            timer.start();
            const XPassSummary summary = pass.run(rows, observer);
            tidy[c].push_back(double(timer.nsecsElapsed()) / 1e9);
            if (summary.iSuccess != int(list.size()))
                std::printf("  %s: %d of %d moved\n", configs[c].name, summary.iSuccess, int(list.size()));
            for (const auto &[from, to] : moved)
                ::rename(QFile::encodeName(to).constData(), QFile::encodeName(from).constData());
            QDir(dst).removeRecursively();
            QDir(root.filePath(QStringLiteral("state"))).removeRecursively();
        }
    }
    std::printf("\n| pass | configuration | s | files/s | ratio |\n|---|---|---:|---:|---:|\n");
    for (int which = 0; which < 2; ++which) {
        const auto &times = which == 0 ? preview : tidy;
        const double base = median(times[0]);
        for (int c = 0; c < kConfigs; ++c) {
            const double t = median(times[c]);
            std::printf("| %s | %s | %.3f | %.0f | %.2f |\n", which == 0 ? "preview" : "tidy (move)", configs[c].name, t,
                        double(list.size()) / t, t / base);
        }
    }
    return 0;
}
