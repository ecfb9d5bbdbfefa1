// The main window: form, settings binding, file search and the file list.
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

namespace {

const QString configFileName = QStringLiteral("./Kadrelo.cfg");
/// Wider than any screen: a kept width beyond it is no width the user gave.
constexpr int MaxColumnWidth = 10000;

} // namespace

std::function<QString(QWidget *, const QString &, const QString &)> QKadrelo::folderChooser = chooseFolder;

std::function<QString(QWidget *, const QString &, const QString &)> QKadrelo::saveFileChooser =
    [](QWidget *parent, const QString &caption, const QString &path) {
        return QFileDialog::getSaveFileName(parent, caption, path, QStringLiteral("制表符分隔的文本 (*.tsv *.txt)"),
                                            nullptr, QFileDialog::DontUseNativeDialog);
    };

std::function<void(QWidget *, const QString &, const QString &)> QKadrelo::warningBox =
    [](QWidget *parent, const QString &title, const QString &text) {
        QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::NoButton, parent);
        box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
        box.exec();
    };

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

/// One thread for every search of the window. The rows a search makes are freed by the next
/// one, and memory freed in the thread that made it is used again there: a thread per search
/// would leave each search's freed rows behind in the heap of a thread that is gone.
class QKadrelo::SearchThread
{
public:
    SearchThread() : m_thread([this] { loop(); }) {}
    ~SearchThread()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_quit = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    void post(std::function<void()> job)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        m_wake.notify_all();
    }

private:
    void loop()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [this] { return m_quit || !m_jobs.empty(); });
                if (m_jobs.empty())
                    return;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_quit = false;
    std::thread m_thread;
};

QKadrelo::QKadrelo(QWidget *parent)
    : QMainWindow(parent), workerThread(), ui(new Ui::QKadrelo)
{
    // The pictures live in a static library: without a reference the linker drops them.
    Q_INIT_RESOURCE(kadrelo);
    ui->setupUi(this);
    worker = nullptr;
    aboutMenu = nullptr;
    statusLabel = nullptr;
    init_view();
    ui->twFileList->viewport()->installEventFilter(this);
    init_path_fields();
    formSize = size();
    for (int column = 0; column < ui->twFileList->columnCount(); ++column)
        formColumnWidths.append(ui->twFileList->columnWidth(column));
    load_settings();
    restore_layout();
    // The picture pane beside the list, with its button after the pass buttons.
    auto *pane = new QPicturePane(this, ui->twFileList, ui->horizontalLayout, ui->horizontalLayout_4, 3);
    connect(pane, &QPicturePane::send_row_menu, this, &QKadrelo::add_time_shift_action);
    // And the pane of the library after the previewed tidy, its button after that one; a folder
    // chosen in it narrows the list as the name filter does.
    libraryPane = new QLibraryPane(this, ui->twFileList, ui->horizontalLayout, ui->horizontalLayout_4, 4);
    connect(libraryPane, &QLibraryPane::chosenFolderChanged, this, [this] {
        if (!passRunning)
            apply_name_filter(ui->leFilterText->text());
    });
    // A stored source folder that still exists is listed at once, as the find button would.
    const XPath *settings = XPath::instance();
    if (!settings->SrcPath.isEmpty() && QFileInfo(settings->SrcPath).isDir())
        refresh_file_list();
}

QKadrelo::~QKadrelo()
{
    // A window destroyed during a pass (without the close that waits for it) stops the pass
    // after the file in hand and waits for that. closeEvent has asked the thread to quit
    // already; a window destroyed without being closed would otherwise wait for ever.
    if (passRunning && worker)
        worker->requestStop();
    cancel_search();
    // Joined here: a sort still running ends first (it only reads the rows).
    searchThread.reset();
    quit_worker_thread();
    workerThread.wait();
    if (worker) {
        delete worker;
        worker = nullptr;
    }
    XPath::releaseInstance();
    delete ui;
}

void QKadrelo::init_view()
{
    aboutMenu = new QMenu(this);
    aboutMenu->addAction(ui->aboutMe);
    undoAction = aboutMenu->addAction(QStringLiteral("撤销上次整理"));
    connect(aboutMenu, &QMenu::aboutToShow, this, &QKadrelo::update_undo_action);
    connect(undoAction, &QAction::triggered, this, &QKadrelo::confirm_undo);
    update_undo_action();
    ui->tbAbout->setMenu(aboutMenu);

    QTreeWidget *list = ui->twFileList;
    // Every row is one line in the same font: the list need not measure a row to lay it out,
    // which at a million rows would freeze the first key press for most of a minute.
    list->setUniformRowHeights(true);
    // A click on a column header sorts by it; the list sorts itself at no other time.
    list->header()->setSectionsClickable(true);
    connect(list->header(), &QHeaderView::sectionClicked, this, &QKadrelo::on_header_clicked);
    // Long paths are cut in the middle: the dated folders at their end stay in sight.
    list->setTextElideMode(Qt::ElideMiddle);
    // Column 0 existed before the form set the default section size and would keep the style's
    // width; the first four columns all take the header's default.
    for (int column = 0; column <= 3; ++column)
        list->setColumnWidth(column, list->header()->defaultSectionSize());
    for (int column = 4; column <= 8; ++column)
        list->setColumnWidth(column, 130);
    // Qt 6 keeps a section at least at the header's minimum (80), which the status column gets.
    list->setColumnWidth(9, 60);

    statusLabel = new QStatusLabel(this);
    statusLabel->setFrameStyle(0);
    statusLabel->setText(tr("Kadrelo工具"));
    // All the room the bar has left goes to the label, which elides its text to it: a long path
    // must not widen the bar, and with it the window.
    ui->statusBar->addWidget(statusLabel, 1);

    // The pass's progress bar keeps its place while hidden, and the status bar is as tall from
    // the start as it is during a pass: nothing above it moves when a pass comes and goes.
    progressBar = new QProgressBar(this);
    progressBar->setFormat(QStringLiteral("%v/%m"));
    progressBar->setMaximumWidth(200);
    QSizePolicy policy = progressBar->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    progressBar->setSizePolicy(policy);
    ui->statusBar->addPermanentWidget(progressBar);
    progressBar->hide();
    // Room too for a button beside the bar, as tall as the window's tool buttons.
    QToolButton probe;
    probe.setFont(font());
    probe.setText(QStringLiteral("停止"));
    const int extra = qMax(0, probe.sizeHint().height() - progressBar->sizeHint().height());
    ui->statusBar->setFixedHeight(ui->statusBar->sizeHint().height() + extra);
}

void QKadrelo::quit_worker_thread()
{
    // Queued behind what the worker was already asked to do: a pass requested just before the
    // window closed still runs. A bare quit() would end the loop with that request unhandled.
    if (worker && workerThread.isRunning()) {
        QThread *thread = &workerThread;
        QMetaObject::invokeMethod(worker, [thread] { thread->quit(); }, Qt::QueuedConnection);
    } else {
        workerThread.quit();
    }
}

void QKadrelo::closeEvent(QCloseEvent *event)
{
    // A pass (also one requested a moment ago and not begun yet) stops after the file in hand.
    // The window stays up until then, so no work goes on after it is gone, and closes itself
    // when the pass has ended.
    if (passRunning) {
        stop_pass(true);
        event->ignore();
        return;
    }
    quit_worker_thread();
    sync_settings(true);
    keep_layout();
    XPath::instance()->saveFile(configFileName);
    event->accept();
}

void QKadrelo::load_settings()
{
    XPath *settings = XPath::getInstance(0);
    settings->loadFile(configFileName);

    filling = true;
    sync_settings(false);
    ui->sbPathDepth->setEnabled(ui->cbLimitDepth->checkState() == Qt::Checked);
    if (settings->PathRuleTime == CustomPathRuleTime) {
        ui->lePathRuleTimeStr->setReadOnly(false);
    } else {
        // A fixed format always shows its own date format; a text left over from a custom
        // format is dropped here and leaves the record at the next copy from the form.
        ui->lePathRuleTimeStr->setReadOnly(true);
        ui->lePathRuleTimeStr->setText(pathRuleFormat(settings->PathRuleTime));
    }
    filling = false;
}

void QKadrelo::restore_layout()
{
    const XPath *settings = XPath::instance();
    if (settings->WindowWidth > 0 && settings->WindowHeight > 0) {
        // A size kept on a bigger screen is cut to this one (never below the form's own size),
        // and nothing goes below what the controls need.
        QSize bound(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        if (const QScreen *shown = screen())
            bound = shown->availableGeometry().size().expandedTo(formSize);
        const QSize kept(settings->WindowWidth, settings->WindowHeight);
        resize(kept.boundedTo(bound).expandedTo(minimumSizeHint()));
    }
    // Widths for another set of columns say nothing about these.
    QTreeWidget *list = ui->twFileList;
    if (settings->ColumnWidths.size() == list->columnCount()) {
        for (int column = 0; column < list->columnCount(); ++column)
            list->setColumnWidth(column, qBound(list->header()->minimumSectionSize(),
                                                settings->ColumnWidths.at(column), MaxColumnWidth));
    }
}

void QKadrelo::keep_layout()
{
    XPath *settings = XPath::instance();
    // A maximised window comes back at its own size; the maximised one is the screen's.
    const QSize kept = isMaximized() || isFullScreen() ? normalGeometry().size() : size();
    const bool own = kept == formSize || !kept.isValid();
    settings->WindowWidth = own ? 0 : kept.width();
    settings->WindowHeight = own ? 0 : kept.height();
    QList<int> widths;
    for (int column = 0; column < ui->twFileList->columnCount(); ++column)
        widths.append(ui->twFileList->columnWidth(column));
    settings->ColumnWidths = widths == formColumnWidths ? QList<int>() : widths;
}

void QKadrelo::sync_settings(bool toRecord)
{
    XPath *p = XPath::instance();
    Ui::QKadrelo *f = ui;
    if (toRecord) {
        p->SrcPath = f->leSrcPath->text();
        p->FilterText = f->leFilterText->text();
        p->LimitDepth = f->cbLimitDepth->checkState() == Qt::Checked;
        p->PathDepth = f->sbPathDepth->value();
        p->DstPath = f->leDstPath->text();
        p->FileModTimeSrc = f->cbFileModTimeSrc->currentIndex();
        p->FileCreateTimeSrc = f->cbFileCreateTimeSrc->currentIndex();
        p->PathRuleTimeSrc = f->cbPathRuleTimeSrc->currentIndex();
        p->PathRuleTime = f->cbPathRuleTime->currentIndex();
        p->PathRuleTimeStr = f->lePathRuleTimeStr->text();
        p->FileExistsOpt = f->cbFileExistsOpt->currentIndex();
        p->NoOrgTimeOpr = f->cbNoOrgTimeOpt->currentIndex();
        p->OnlyModFileTime = f->cbOnlyModFileTime->checkState() == Qt::Checked;
        p->KeepSrcFile = f->cbKeepSrcFile->checkState() == Qt::Checked;
        p->ReserveAttribute = f->cbReserveAttribute->checkState() == Qt::Checked;
        p->MoreFileTypes = f->cbMoreFileTypes->checkState() == Qt::Checked;
        p->DateFromFileName = f->cbDateFromFileName->checkState() == Qt::Checked;
        p->DateFromExport = f->cbDateFromExport->checkState() == Qt::Checked;
        p->DayStartHour = f->sbDayStartHour->value();
        p->SkipInLibrary = f->cbSkipInLibrary->checkState() == Qt::Checked;
        p->FileNameRule = f->cbFileNameRule->currentIndex() == KeepFileName ? QString() : f->leFileNameRule->text();
        p->normalizePaths();
        return;
    }
    const auto state = [](bool b) { return b ? Qt::Checked : Qt::Unchecked; };
    f->leSrcPath->setText(p->SrcPath);
    f->leFilterText->setText(p->FilterText);
    f->cbLimitDepth->setCheckState(state(p->LimitDepth));
    f->sbPathDepth->setValue(p->PathDepth);
    f->leDstPath->setText(p->DstPath);
    f->cbFileModTimeSrc->setCurrentIndex(p->FileModTimeSrc);
    f->cbFileCreateTimeSrc->setCurrentIndex(p->FileCreateTimeSrc);
    f->cbPathRuleTimeSrc->setCurrentIndex(p->PathRuleTimeSrc);
    f->cbPathRuleTime->setCurrentIndex(p->PathRuleTime);
    f->lePathRuleTimeStr->setText(p->PathRuleTimeStr);
    f->cbFileExistsOpt->setCurrentIndex(p->FileExistsOpt);
    f->cbNoOrgTimeOpt->setCurrentIndex(p->NoOrgTimeOpr);
    f->cbOnlyModFileTime->setCheckState(state(p->OnlyModFileTime));
    f->cbKeepSrcFile->setCheckState(state(p->KeepSrcFile));
    f->cbReserveAttribute->setCheckState(state(p->ReserveAttribute));
    f->cbMoreFileTypes->setCheckState(state(p->MoreFileTypes));
    f->cbDateFromFileName->setCheckState(state(p->DateFromFileName));
    f->cbDateFromExport->setCheckState(state(p->DateFromExport));
    f->sbDayStartHour->setValue(p->DayStartHour);
    f->cbSkipInLibrary->setCheckState(state(p->SkipInLibrary));
    f->cbFileNameRule->setCurrentIndex(fileNameRuleIndex(p->FileNameRule));
    f->leFileNameRule->setText(p->FileNameRule);
    f->leFileNameRule->setReadOnly(fileNameRuleIndex(p->FileNameRule) != CustomFileNameRule);
}

namespace {

/// Thrown from the search's callback to leave a search nobody waits for any more; the listing
/// has closed its folders by the time it calls back.
struct SearchAbandoned {};

/// Rows the search may find before the click that started it returns: a tree this small is
/// listed at once, and a bigger one goes on from the event loop.
constexpr int SearchRowsAtOnce = 10000;
constexpr int SearchWaitMs = 60;
/// Rows a sorted list takes back per batch.
constexpr qsizetype SortBatchRows = 200000;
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
    qsizetype iPut = 0; ///< rows back in the list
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
    QList<QTreeWidgetItem *> old = ui->twFileList->invisibleRootItem()->takeChildren();
    shownRows.clear();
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
        // One insertion per batch: row by row, the view's bookkeeping costs many times the walk.
        ui->twFileList->addTopLevelItems(rows);
        shownRows.resize(shownRows.size() + rows.size(), true);
        listedRows = int(shownRows.size());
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
    listedRows = int(shownRows.size());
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
    QTreeWidget *list = ui->twFileList;
    const int count = list->topLevelItemCount();
    auto job = std::make_shared<SortJob>();
    job->rows.reserve(count);
    for (int row = 0; row < count; ++row)
        job->rows.append(list->topLevelItem(row));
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
        job->wake.wait_for(lock, std::chrono::milliseconds(SearchWaitMs), [&job] { return job->done; });
    }
    take_sorted_rows(false);
}

void QKadrelo::take_sorted_rows(bool all)
{
    if (!sortJob)
        return;
    {
        const std::lock_guard<std::mutex> lock(sortJob->mutex);
        if (!sortJob->done) {
            QTimer::singleShot(20, this, [this] { take_sorted_rows(false); });
            return;
        }
    }
    // The rows come back in batches, as a search's do: one insertion of a million rows holds
    // the window for longer than a batch between its events.
    QTreeWidget *list = ui->twFileList;
    if (sortJob->iPut == 0)
        list->invisibleRootItem()->takeChildren();
    const qsizetype total = sortJob->rows.size();
    const qsizetype count = all ? total - sortJob->iPut : std::min<qsizetype>(SortBatchRows, total - sortJob->iPut);
    list->addTopLevelItems(sortJob->rows.mid(sortJob->iPut, count));
    sortJob->iPut += count;
    if (sortJob->iPut < total) {
        QTimer::singleShot(0, this, [this] { take_sorted_rows(false); });
        return;
    }
    sortJob.reset();
    // The filter hides again what it hid.
    shownRows = QList<bool>(total, true);
    apply_name_filter(ui->leFilterText->text());
}

void QKadrelo::wait_for_sort()
{
    if (!sortJob)
        return;
    {
        std::unique_lock<std::mutex> lock(sortJob->mutex);
        sortJob->wake.wait(lock, [this] { return sortJob->done; });
    }
    take_sorted_rows(true);
}

void QKadrelo::on_leFilterText_textChanged(QString newtext)
{
    if (filling)
        return;
    apply_name_filter(newtext);
}

void QKadrelo::apply_name_filter(const QString &filter, std::function<void()> then)
{
    // Asking the view whether a row is hidden costs more than the match itself once most rows
    // are hidden, so the window keeps each row's state and tells the view only the changes, by
    // row number (the item calls would look each row up in the list first). The changes go in
    // one step: the view lays every row out again after each, at a cost that grows with the
    // rows hidden, so slices would cost that many layouts.
    QTreeWidget *list = ui->twFileList;
    const QModelIndex top;
    const int count = list->topLevelItemCount();
    if (shownRows.size() != count) {
        shownRows.resize(count);
        for (int row = 0; row < count; ++row)
            shownRows[row] = !list->isRowHidden(row, top);
    }
    // Every text contains the empty text: without a filter no row's texts need reading. A
    // folder chosen in the library pane narrows the rows as well.
    const bool anyFolder = !libraryPane || libraryPane->chosenFolder().isEmpty();
    const bool all = filter.isEmpty() && anyFolder;
    for (int row = 0; row < count; ++row) {
        if (all && shownRows.at(row))
            continue;
        const QTreeWidgetItem *item = list->topLevelItem(row);
        const bool match = all
            || ((filter.isEmpty() || item->text(1).contains(filter) || item->text(2).contains(filter))
                && (anyFolder || libraryPane->inChosenFolder(dynamic_cast<const QFileTreeItem *>(item))));
        if (shownRows.at(row) != match) {
            list->setRowHidden(row, top, !match);
            shownRows[row] = match;
        }
    }
    if (countsLabel && !countsLabel->text().isEmpty())
        show_counts(countsMode);
    if (then)
        then();
}

bool QKadrelo::eventFilter(QObject *watched, QEvent *event)
{
    for (int side = 0; side < 2; ++side) {
        if (watched == path_field(side) && path_field_event(side, event))
            return true;
    }
    if (event->type() == QEvent::ToolTip && watched == ui->twFileList->viewport()) {
        const auto *help = static_cast<QHelpEvent *>(event);
        const QString tip = cell_tooltip(help->pos());
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), plainToolTip(tip), ui->twFileList->viewport());
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

QString QKadrelo::cell_tooltip(const QPoint &viewportPos) const
{
    const QTreeWidget *list = ui->twFileList;
    QTreeWidgetItem *item = list->itemAt(viewportPos);
    const int column = list->columnAt(viewportPos.x());
    if (!item || column < 0)
        return QString();
    const auto *row = dynamic_cast<QFileTreeItem *>(item);
    // Only the facts the GUI thread took over are read: the worker may be handling the row.
    const XRowFacts *facts = row ? row->facts() : nullptr;
    const QString text = item->text(column);
    if (facts && column == 9)
        return result_tooltip(row);
    // The outcome disc of the first column explains itself as the 状态 cell does.
    if (facts && column == 0 && row->resultKind() != QFileTreeItem::NoResult) {
        const QString outcome = result_tooltip(row);
        if (!outcome.isEmpty())
            return outcome;
    }
    // A cell cut short shows its whole text.
    QString tip;
    const int width = list->columnWidth(column) - 2 * list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) - 2;
    if (!text.isEmpty() && list->fontMetrics().horizontalAdvance(text) > width)
        tip = text;
    // A skipped row's "—" names the folder it stays out of, where a name taken, the same file
    // or the file itself already is; without a usable capture time there is no such folder,
    // and the time's reason below says so.
    if (facts && column == 2 && facts->rare && !facts->rare->strSkipReason.isEmpty() && !facts->rare->bTimeSkip)
        tip = facts->rare->strSkipReason + QStringLiteral("：") + facts->rare->strSkipFolder;
    // The folder and the capture time say which time named the folder.
    if (facts && (column == 2 || column == 6) && !facts->strWhy.isEmpty())
        tip = tip.isEmpty() ? facts->strWhy : tip + QLatin1Char('\n') + facts->strWhy;
    return tip;
}

QString QKadrelo::result_tooltip(const QFileTreeItem *row) const
{
    const XRowFacts *facts = row ? row->facts() : nullptr;
    if (!facts)
        return QString();
    // A failed row, and a row a preview expects to fail or cannot read, tells why.
    if (!facts->error().isEmpty()
        && ((row->resultKind() == QFileTreeItem::Executed && row->resultCode() < 0) || facts->iPredict == OutcomeFail
            || facts->iPredict == OutcomeUnreadable))
        return facts->error();
    if (!facts->skipReason().isEmpty())
        return facts->skipReason();
    QString tip;
    const QString text = row->text(9);
    const QTreeWidget *list = ui->twFileList;
    const int width = list->columnWidth(9) - 2 * list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin) - 2;
    if (!text.isEmpty() && list->fontMetrics().horizontalAdvance(text) > width)
        tip = text;
    // A tidied row says when it got another name or replaced a file.
    if (!facts->note().isEmpty())
        tip = tip.isEmpty() ? facts->note() : tip + QLatin1Char('\n') + facts->note();
    return tip;
}

void QKadrelo::fill_row_from_record(QFileTreeItem *item)
{
    // The facts the worker published with the row's finish signal become the row's texts.
    if (item)
        item->takePublishedFacts();
}

void QKadrelo::set_row_result(QFileTreeItem *item, int iCode, const QString &strInfo)
{
    if (!item)
        return;
    item->setResult(QFileTreeItem::Executed, iCode, strInfo);
}

void QKadrelo::count_row(const QFileTreeItem *item, int iCode, bool executed)
{
    if (executed) {
        ++(iCode == 0 ? passCounts.iDone : iCode < 0 ? passCounts.iFailed : passCounts.iSkipped);
        return;
    }
    switch (item && item->facts() ? int(item->facts()->iPredict) : int(OutcomeFail)) {
    case OutcomePlain:
        ++passCounts.iTransfer;
        break;
    case OutcomeRename:
        ++passCounts.iRename;
        break;
    case OutcomeOverwrite:
        ++passCounts.iOverwrite;
        break;
    case OutcomeSkip:
        ++passCounts.iSkip;
        break;
    default:
        ++passCounts.iFail;
        break;
    }
}

void QKadrelo::show_counts(int passMode)
{
    countsMode = passMode;
    // Made at the first search: until then the status bar holds the status text alone.
    if (!countsLabel) {
        countsLabel = new QLabel(this);
        countsLabel->setObjectName(QStringLiteral("lbCounts"));
        // First of the permanent widgets, after the status text.
        ui->statusBar->insertPermanentWidget(1, countsLabel);
    }
    QString text = QStringLiteral("共找到%1个文件").arg(listedRows);
    const int shown = int(std::count(shownRows.cbegin(), shownRows.cend(), true));
    if (shown != listedRows)
        text += QStringLiteral("（显示%1个）").arg(shown);
    const PassCounts &c = passCounts;
    if (passMode == 0) {
        text += QStringLiteral("；预览：将转移%1个，将改名%2个").arg(c.iTransfer).arg(c.iRename);
        if (c.iOverwrite > 0)
            text += QStringLiteral("，将覆盖%1个").arg(c.iOverwrite);
        text += QStringLiteral("，将跳过%1个，将失败%2个").arg(c.iSkip).arg(c.iFail);
    } else if (passMode == 1) {
        text += QStringLiteral("；整理：成功%1个，失败%2个，跳过%3个").arg(c.iDone).arg(c.iFailed).arg(c.iSkipped);
    }
    countsLabel->setText(text);
}

void QKadrelo::on_aboutMe_triggered()
{
    AboutMeDlg dialog(this);
    dialog.setModal(true);
    dialog.exec();
}

void QKadrelo::on_tbFindFile_clicked()
{
    const QString problem = refresh_file_list();
    if (problem.isEmpty())
        remember_folder(0, XPath::instance()->SrcPath);
    if (!problem.isEmpty())
        warningBox(this, QStringLiteral("提示"), problem);
}

void QKadrelo::on_cbLimitDepth_stateChanged(int iState)
{
    if (filling)
        return;
    ui->sbPathDepth->setEnabled(iState == Qt::Checked);
    // The rows and the settings of a running pass must not change under the worker. A source
    // that cannot be searched shows in the status line: a box at every step of the depth box
    // would stand in the way.
    if (!passRunning)
        refresh_file_list();
}

void QKadrelo::on_sbPathDepth_valueChanged(int)
{
    if (filling || passRunning)
        return;
    refresh_file_list();
}

void QKadrelo::on_cbMoreFileTypes_stateChanged(int)
{
    // Like the depth controls, it changes which files the list holds: the list follows at once.
    if (filling || passRunning)
        return;
    refresh_file_list();
}

void QKadrelo::on_cbFileNameRule_currentIndexChanged(int)
{
    if (filling)
        return;
    const int index = ui->cbFileNameRule->currentIndex();
    // The custom rule starts from the rule last shown; the others show their own.
    ui->leFileNameRule->setReadOnly(index != CustomFileNameRule);
    if (index != CustomFileNameRule)
        ui->leFileNameRule->setText(fileNameRuleForm(index));
}

void QKadrelo::on_cbPathRuleTime_currentIndexChanged(int)
{
    if (filling)
        return;
    const int index = ui->cbPathRuleTime->currentIndex();
    if (index == CustomPathRuleTime) {
        // The custom format starts from the format last shown.
        ui->lePathRuleTimeStr->setReadOnly(false);
    } else {
        ui->lePathRuleTimeStr->setReadOnly(true);
        ui->lePathRuleTimeStr->setText(pathRuleFormat(index));
    }
}
