// The main window's file search, off the GUI thread with its rows joining the list in batches,
// the sorting of the list by a column and the name filter.
#include "app/qkadrelo.h"

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <QBrush>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QTimer>
#include <QHelpEvent>
#include <QStyle>
#include <QToolTip>
#include <QTreeWidget>
#include <QFileInfo>
#include <QHash>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QScreen>
#include <QStatusBar>
#include <QToolButton>

#include "app/aboutmedlg.h"
#include "app/desktop.h"
#include "app/qstatuslabel.h"
#include "app/librarypane.h"
#include "app/picturepane.h"
#include "engine/listing.h"
#include "app/qfiletreeitem.h"
#include "engine/rowtexts.h"
#include "engine/xfilerecord.h"
#include "app/xfileworker.h"
#include "engine/xprediction.h"
#include "rules/pathtext.h"
#include "rules/namerule.h"
#include "rules/xpath.h"
#include "ui_qkadrelo.h"

#include "app/searchthread.h"

namespace {

/// Why the source folder cannot be searched, as the user is told; empty when it can. A folder
/// that is missing or unreadable would otherwise look like a folder without photos.
QString sourceFolderProblem(const QString &folder)
{
    QString reason;
    if (searchableFolder(folder, &reason))
        return QString();
    return folder.isEmpty() ? reason : reason + QStringLiteral("：") + folder;
}

} // namespace

namespace {

/// Thrown from the search's callback to leave a search nobody waits for any more; the listing
/// has closed its folders by the time it calls back.
struct SearchAbandoned {};

/// Rows the search may find before the click that started it returns: a tree this small is
/// listed at once, and a bigger one goes on from the event loop.
constexpr int SearchRowsAtOnce = 10000;
constexpr int SearchWaitMs = 60;
/// How long a click on a header waits for its sort: a small list is sorted by then, and a big
/// one's sort goes on while the window does.
constexpr int SortWaitMs = 30;
/// A batch of found rows bigger than this (a sorted list's, handed over whole) joins the list
/// through the filter's batches rather than in one insertion (about 60 ns a row).
constexpr qsizetype SearchDirectRows = 200000;
/// How often the rows a running search found join the list.
constexpr int SearchBatchMs = 50;

} // namespace

struct QKadrelo::SearchRun {
    std::mutex mutex;
    std::condition_variable wake;
    QList<QTreeWidgetItem *> rows; ///< found and not yet in the list
    int problemCount = 0;
    QString firstProblem;
    bool done = false;
    std::atomic<bool> abandoned{false};

    void run(const XPath &settings, QList<QTreeWidgetItem *> old, bool keepOrder)
    {
        // A sorted list keeps its order: each row found again takes the place it had.
        QHash<QString, int> places;
        if (keepOrder) {
            places.reserve(old.size());
            for (int i = 0; i < old.size(); ++i)
                places.insert(static_cast<QFileTreeItem *>(old.at(i))->listedPath(), i);
        }
        // The last search's rows go first, here rather than in the GUI thread: a million rows
        // take a while to free, and the new ones should not join them in memory.
        qDeleteAll(old);
        old.clear();
        QList<QTreeWidgetItem *> kept; // rows of a sorted list, handed over once all are found
        QString listedFolder;
        QList<QTreeWidgetItem *> found;
        const auto hand = [this, &found, &kept, keepOrder] {
            if (keepOrder) {
                kept.append(found);
                found.clear();
                return;
            }
            const std::lock_guard<std::mutex> lock(mutex);
            rows.append(found);
            found.clear();
            wake.notify_all();
        };
        try {
            searchImageFolder(
                settings.SrcPath, 1, settings,
                [&](const QFileInfo &info) {
                    if (abandoned.load(std::memory_order_relaxed))
                        throw SearchAbandoned{};
                    auto *item = new QFileTreeItem();
                    // The rows of one folder share one copy of its path; the row keeps only the
                    // listed path, the record of its file is made when a pass reaches it.
                    const QString folder = info.path();
                    if (folder != listedFolder)
                        listedFolder = folder;
                    item->setSource(listedFolder, info.fileName());
                    found.append(item);
                    if (found.size() >= 1024)
                        hand();
                },
                [this](const QString &path, const QString &reason) {
                    const std::lock_guard<std::mutex> lock(mutex);
                    if (problemCount++ == 0)
                        firstProblem = path + QStringLiteral("（") + reason + QStringLiteral("）");
                },
                settings.MoreFileTypes);
        } catch (const SearchAbandoned &) {
        }
        if (keepOrder) {
            kept.append(found);
            found.clear();
            // New files after the known ones, in the search's order.
            std::vector<std::pair<int, QTreeWidgetItem *>> order;
            order.reserve(std::size_t(kept.size()));
            for (QTreeWidgetItem *item : std::as_const(kept))
                order.emplace_back(places.value(static_cast<QFileTreeItem *>(item)->listedPath(), INT_MAX), item);
            std::stable_sort(order.begin(), order.end(),
                             [](const auto &a, const auto &b) { return a.first < b.first; });
            for (qsizetype i = 0; i < kept.size(); ++i)
                kept[i] = order[std::size_t(i)].second;
            found.swap(kept);
        }
        const std::lock_guard<std::mutex> lock(mutex);
        rows.append(found);
        if (abandoned.load()) {
            qDeleteAll(rows);
            rows.clear();
        }
        done = true;
        wake.notify_all();
    }
};

struct QKadrelo::SortJob {
    std::mutex mutex;
    std::condition_variable wake;
    QList<QTreeWidgetItem *> rows;
    bool done = false;
};

QString QKadrelo::refresh_file_list(std::function<void()> then)
{
    QElapsedTimer clock;
    clock.start();
    // The rows being sorted are shown sorted before they are found again.
    wait_for_sort();
    sync_settings(true);
    cancel_search();
    // The old rows leave the list in one step and are freed by the search's thread.
    if (libraryPane)
        libraryPane->rowsReplaced();
    if (picturePane)
        picturePane->rowsReplaced();
    drop_filter();
    ui->twFileList->invisibleRootItem()->takeChildren();
    QList<QTreeWidgetItem *> old = std::move(allRows);
    allRows = QList<QTreeWidgetItem *>();
    shownCount = 0;
    // An empty list follows any filter; the rows found join it through the one typed.
    appliedFilter = ui->leFilterText->text();
    appliedFolder = libraryPane ? libraryPane->chosenFolder() : QString();
    listFollows = true;
    rowsWaiting = false;
    const XPath *settings = XPath::instance();
    searchProblemCount = 0;
    firstSearchProblem.clear();
    if (statusShowsSearchProblem) {
        statusLabel->setText(tr("Kadrelo工具"));
        statusShowsSearchProblem = false;
    }
    const QString problem = sourceFolderProblem(settings->SrcPath);
    if (!problem.isEmpty()) {
        qDeleteAll(old);
        listedRows = 0;
        if (countsLabel)
            countsLabel->clear();
        statusLabel->setText(problem);
        statusShowsSearchProblem = true;
        return problem;
    }
    searching = true;
    afterSearch = std::move(then);
    searchRun = std::make_shared<SearchRun>();
    if (!searchThread)
        searchThread = std::make_unique<SearchThread>();
    searchThread->post([run = searchRun, copy = *settings, old = std::move(old), keep = sortColumn >= 0]() mutable {
        run->run(copy, std::move(old), keep);
    });
    {
        // The wait counts from the click: taking the old rows out took part of it.
        std::unique_lock<std::mutex> lock(searchRun->mutex);
        searchRun->wake.wait_for(lock, std::chrono::milliseconds(std::max<qint64>(SearchWaitMs - clock.elapsed(), 10)), [this] {
            return searchRun->done || searchRun->rows.size() >= SearchRowsAtOnce;
        });
    }
    take_search_rows();
    if (searching) {
        if (!searchTimer) {
            searchTimer = new QTimer(this);
            connect(searchTimer, &QTimer::timeout, this, &QKadrelo::take_search_rows);
        }
        searchTimer->start(SearchBatchMs);
    }
    return QString();
}

void QKadrelo::cancel_search()
{
    if (searchTimer)
        searchTimer->stop();
    if (searchRun) {
        searchRun->abandoned.store(true);
        {
            const std::lock_guard<std::mutex> lock(searchRun->mutex);
            qDeleteAll(searchRun->rows);
            searchRun->rows.clear();
        }
    }
    if (searchRun) {
        std::unique_lock<std::mutex> lock(searchRun->mutex);
        searchRun->wake.wait(lock, [this] { return searchRun->done; });
    }
    searchRun.reset();
    searching = false;
    afterSearch = nullptr;
}

void QKadrelo::take_search_rows()
{
    if (!searchRun)
        return;
    QList<QTreeWidgetItem *> rows;
    bool done;
    {
        const std::lock_guard<std::mutex> lock(searchRun->mutex);
        rows.swap(searchRun->rows);
        done = searchRun->done;
        searchProblemCount = searchRun->problemCount;
        firstSearchProblem = searchRun->firstProblem;
    }
    if (!rows.isEmpty()) {
        allRows.append(rows);
        listedRows = int(allRows.size());
        // While a filter is being applied, or for a sorted list's rows handed over at once, the
        // rows wait for the filter at the end of the search.
        if (listFollows && !filterJob && rows.size() <= SearchDirectRows) {
            const bool anyFolder = appliedFolder.isEmpty();
            if (!appliedFilter.isEmpty() || !anyFolder) {
                QList<QTreeWidgetItem *> passing;
                for (QTreeWidgetItem *item : std::as_const(rows))
                    if (row_passes(item, appliedFilter, anyFolder))
                        passing.append(item);
                rows.swap(passing);
            }
            // One insertion per batch: row by row, the view's bookkeeping costs many times the walk.
            ui->twFileList->addTopLevelItems(rows);
            shownCount += int(rows.size());
        } else {
            listFollows = false;
            rowsWaiting = true;
        }
        if (!done)
            show_counts(-1);
    }
    if (done)
        finish_search();
}

void QKadrelo::finish_search()
{
    if (searchTimer)
        searchTimer->stop();
    searchRun.reset();
    searching = false;
    listedRows = int(allRows.size());
    // New rows are read from the top: the old scroll position would open the list in the middle.
    ui->twFileList->scrollToTop();
    if (searchProblemCount > 0) {
        statusLabel->setText(QStringLiteral("未能列出%1个条目：%2").arg(searchProblemCount).arg(firstSearchProblem));
        statusShowsSearchProblem = true;
    }
    std::function<void()> then = std::move(afterSearch);
    afterSearch = nullptr;
    apply_name_filter(ui->leFilterText->text(), [this, then] {
        show_counts(-1);
        if (then)
            then();
    });
}

void QKadrelo::on_header_clicked(int column)
{
    QHeaderView *header = ui->twFileList->header();
    // The rows of a running pass, search or sort keep their order.
    if (passRunning || searching || sortJob) {
        if (sortColumn >= 0)
            header->setSortIndicator(sortColumn, sortOrder);
        else
            header->setSortIndicatorShown(false);
        return;
    }
    sortOrder = column == sortColumn && sortOrder == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
    sortColumn = column;
    header->setSortIndicatorShown(true);
    header->setSortIndicator(sortColumn, sortOrder);
    sort_rows();
}

void QKadrelo::sort_rows()
{
    // The rows are sorted on the search's thread, which only reads them: no pass, search or
    // undo changes them meanwhile (they wait for the sort), and a new search frees them only
    // after the sort, its job coming later. A small list is sorted before the click returns.
    // Every row, the ones filtered out of the list included; copied here, so that the thread
    // sorts a list of its own.
    auto job = std::make_shared<SortJob>();
    job->rows = allRows;
    job->rows.detach();
    const int column = sortColumn;
    const bool descending = sortOrder == Qt::DescendingOrder;
    sortJob = job;
    if (!searchThread)
        searchThread = std::make_unique<SearchThread>();
    searchThread->post([job, column, descending] {
        // The same stable sort the list's own would make, without its bookkeeping per row and
        // column.
        std::stable_sort(job->rows.begin(), job->rows.end(), [column, descending](QTreeWidgetItem *a, QTreeWidgetItem *b) {
            const auto *ra = static_cast<QFileTreeItem *>(a);
            const auto *rb = static_cast<QFileTreeItem *>(b);
            return descending ? QFileTreeItem::lessThan(*rb, *ra, column) : QFileTreeItem::lessThan(*ra, *rb, column);
        });
        const std::lock_guard<std::mutex> lock(job->mutex);
        job->done = true;
        job->wake.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(job->mutex);
        job->wake.wait_for(lock, std::chrono::milliseconds(SortWaitMs), [&job] { return job->done; });
    }
    take_sorted_rows();
}

void QKadrelo::take_sorted_rows()
{
    if (!sortJob)
        return;
    {
        const std::lock_guard<std::mutex> lock(sortJob->mutex);
        if (!sortJob->done) {
            QTimer::singleShot(20, this, [this] { take_sorted_rows(); });
            return;
        }
    }
    allRows = std::move(sortJob->rows);
    sortJob.reset();
    // The list takes the new order through the filter, which puts its rows back in batches
    // small enough for the window to go on between them.
    apply_name_filter(ui->leFilterText->text(), {}, true);
}

void QKadrelo::wait_for_sort()
{
    if (!sortJob)
        return;
    {
        std::unique_lock<std::mutex> lock(sortJob->mutex);
        sortJob->wake.wait(lock, [this] { return sortJob->done; });
    }
    take_sorted_rows();
}
