// Big libraries in the main window: listing 100,000 image files into the file list, and typing a
// name filter over them one keystroke at a time. Offscreen; run by hand:
//     QT_QPA_PLATFORM=offscreen build-bench/bench/bench_window [files]
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/qkadrelo.h"
#include "engine/listing.h"
#include "rules/xpath.h"
#include "timesrc/filetimes.h"

namespace {

/// files image files in folders of 1,000, two levels deep, plus one text file per folder.
bool makeTree(const QString &root, int files)
{
    for (int i = 0; i < files; ++i) {
        const int folder = i / 1000;
        const QString dir = root + QStringLiteral("/%1/f%2").arg(folder / 10).arg(folder, 3, 10, QLatin1Char('0'));
        if (i % 1000 == 0) {
            if (!QDir().mkpath(dir))
                return false;
            QFile note(dir + QStringLiteral("/notes.txt"));
            if (!note.open(QIODevice::WriteOnly))
                return false;
        }
        QFile f(dir + QStringLiteral("/IMG_%1.jpg").arg(i, 6, 10, QLatin1Char('0')));
        if (!f.open(QIODevice::WriteOnly))
            return false;
    }
    return true;
}

double ms(const QElapsedTimer &t) { return t.nsecsElapsed() / 1e6; }

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int visibleRows(QTreeWidget *list)
{
    int n = 0;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        n += list->isRowHidden(i, QModelIndex()) ? 0 : 1;
    return n;
}

} // namespace

int main(int argc, char *argv[])
{
    // As the program does at start.
    cacheLocalTimeZone();
    QApplication app(argc, argv);
    const int files = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 100000;

    QTemporaryDir work;
    if (!work.isValid() || !QDir::setCurrent(work.path()))
        return 1;
    const QString root = work.filePath(QStringLiteral("photos"));
    std::printf("making %d files ...\n", files);
    if (!makeTree(root, files))
        return 1;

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
    const double bareMs = ms(t);

    XPath settings;
    t.restart();
    int listed = 0;
    searchImageFolder(root, 1, settings, [&listed](const QFileInfo &) { ++listed; });
    const double listingMs = ms(t);

    QKadrelo window;
    window.show();
    auto *list = window.findChild<QTreeWidget *>(QStringLiteral("twFileList"));
    auto *filter = window.findChild<QLineEdit *>(QStringLiteral("leFilterText"));
    auto *find = window.findChild<QToolButton *>(QStringLiteral("tbFindFile"));
    window.findChild<QLineEdit *>(QStringLiteral("leSrcPath"))->setText(root);
    QCoreApplication::processEvents();

    // The find button: sync, empty the list, search, filter; then the view lays out and paints.
    std::vector<double> findMs, searchMs;
    for (int round = 0; round < 3; ++round) {
        t.restart();
        QTest::mouseClick(find, Qt::LeftButton);
        searchMs.push_back(ms(t));
        QCoreApplication::processEvents();
        findMs.push_back(ms(t));
    }
    if (list->topLevelItemCount() != bare || listed != bare) {
        std::printf("row count mismatch: %d rows, %d listed, %d by the bare walk\n", list->topLevelItemCount(),
                    listed, bare);
        return 1;
    }

    std::printf("\n| step | time (ms) | vs bare walk |\n|---|---:|---:|\n");
    std::printf("| bare walk (QDirIterator), %d files | %.0f | 1.0 |\n", bare, bareMs);
    std::printf("| listing alone (searchImageFolder) | %.0f | %.2f |\n", listingMs, listingMs / bareMs);
    for (int round = 0; round < 3; ++round)
        std::printf("| find button, %s: search and filter %.0f, layout and paint %.0f | %.0f | %.2f |\n",
                    round ? "list full" : "empty list", searchMs[round], findMs[round] - searchMs[round],
                    findMs[round], findMs[round] / bareMs);

    // Keystrokes: narrowing from all rows to a few, widening back, hiding all and showing all.
    // 0 stands for Backspace.
    const std::string keys = std::string("IMG_0123") + std::string(8, '\0') + std::string("x\0005\0x\0", 6);
    std::printf("\n| keystroke | filter after | visible rows | filter (ms) | layout and paint (ms) | total (ms) |\n"
                "|---|---|---:|---:|---:|---:|\n");
    std::vector<double> keyMs;
    filter->setFocus();
    for (const char ch : keys) {
        t.restart();
        if (ch)
            QTest::keyClick(filter, ch);
        else
            QTest::keyClick(filter, Qt::Key_Backspace);
        const double filtered = ms(t);
        QCoreApplication::processEvents();
        const double elapsed = ms(t);
        keyMs.push_back(elapsed);
        std::printf("| %s | \"%s\" | %d | %.1f | %.1f | %.1f |\n", ch ? QByteArray(1, ch).constData() : "Backspace",
                    filter->text().toUtf8().constData(), visibleRows(list), filtered, elapsed - filtered, elapsed);
    }
    std::printf("\nkeystrokes: median %.1f ms, max %.1f ms\n", median(keyMs),
                *std::max_element(keyMs.begin(), keyMs.end()));
    window.close();
    return 0;
}
