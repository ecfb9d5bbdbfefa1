// The window side of preview and tidy: choosing the folders, handing a pass to the worker thread,
// and showing its progress.
#include "app/qkadrelo.h"
#include "app/qstatuslabel.h"

#include <algorithm>
#include <climits>
#include <thread>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <QAbstractItemModel>
#include <QAction>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QMimeData>
#include <QSaveFile>
#include <QStyle>
#include <QUrl>
#include <QScopeGuard>
#include <QBrush>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QSizePolicy>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include "app/librarypane.h"
#include "app/qfiletreeitem.h"
#include "app/timeshiftdlg.h"
#include "engine/xfilerecord.h"
#include "engine/xprediction.h"
#include "app/xfileworker.h"
#include "rules/xpath.h"
#include "ui_qkadrelo.h"

namespace {

// Finished rows are written at most this long after they arrive, and one write takes at most
// about the budget, so a fast worker cannot keep the GUI thread from its other events.
constexpr int RowWriteDelayMs = 40;
constexpr int RowWriteBudgetMs = 15;

} // namespace

std::function<void(XFileWorker *)> QKadrelo::workerCreated;

void QKadrelo::on_tbSelSrcPath_clicked()
{
    if (!folderChooser)
        return;
    const QString dir = folderChooser(this, QStringLiteral("请选择要整理的照片目录"), ui->leSrcPath->text());
    if (!dir.isEmpty()) {
        ui->leSrcPath->setText(dir);
        remember_folder(0, dir);
    }
}

void QKadrelo::on_tbSelDstPath_clicked()
{
    if (!folderChooser)
        return;
    const QString dir = folderChooser(this, QStringLiteral("请选择整理后的照片目录"), ui->leDstPath->text());
    if (!dir.isEmpty()) {
        ui->leDstPath->setText(dir);
        remember_folder(1, dir);
    }
}

namespace {

constexpr int RecentFolderCount = 10;
const char *const recentKeys[2] = {"source", "destination"};

/// The one local folder among what is dragged, or empty.
QString droppedFolder(const QMimeData *mime)
{
    if (!mime || !mime->hasUrls())
        return QString();
    const QList<QUrl> urls = mime->urls();
    if (urls.size() != 1 || !urls.first().isLocalFile())
        return QString();
    const QFileInfo info(urls.first().toLocalFile());
    if (!info.isDir())
        return QString();
    return QDir::cleanPath(info.absoluteFilePath());
}

} // namespace

QString QKadrelo::recent_folders_file()
{
    // Relative values are to be ignored, as the base-directory rules say.
    const QByteArray state = qgetenv("XDG_STATE_HOME");
    const QString base =
        state.startsWith('/') ? QFile::decodeName(state) : QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/kadrelo/recent-folders.json");
}

QLineEdit *QKadrelo::path_field(int side) const
{
    return side == 0 ? ui->leSrcPath : ui->leDstPath;
}

void QKadrelo::init_path_fields()
{
    load_recent_folders();
    const char *const menuNames[2] = {"muRecentSrcPath", "muRecentDstPath"};
    for (int side = 0; side < 2; ++side) {
        QLineEdit *field = path_field(side);
        // The window answers the field's drags before the field would insert the dropped
        // address as text.
        field->setAcceptDrops(true);
        field->installEventFilter(this);
        auto *menu = new QMenu(field);
        menu->setObjectName(QLatin1String(menuNames[side]));
        recentMenus[side] = menu;
        connect(menu, &QMenu::aboutToShow, this, [this, side] { fill_recent_menu(side); });
        QAction *open = field->addAction(style()->standardIcon(QStyle::SP_ArrowDown), QLineEdit::TrailingPosition);
        open->setObjectName(side == 0 ? QStringLiteral("acRecentSrcPath") : QStringLiteral("acRecentDstPath"));
        open->setToolTip(QStringLiteral("最近使用的目录"));
        connect(open, &QAction::triggered, this, [this, side, menu] {
            QLineEdit *edit = path_field(side);
            menu->popup(edit->mapToGlobal(QPoint(0, edit->height())));
        });
        fill_recent_menu(side);
    }
}

void QKadrelo::load_recent_folders()
{
    QFile file(recent_folders_file());
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QJsonObject object = QJsonDocument::fromJson(file.read(1 << 20)).object();
    for (int side = 0; side < 2; ++side) {
        QStringList folders;
        const QJsonArray array = object.value(QLatin1String(recentKeys[side])).toArray();
        for (const QJsonValue &value : array) {
            const QString folder = value.toString();
            if (!folder.isEmpty() && !folders.contains(folder) && folders.size() < RecentFolderCount)
                folders << folder;
        }
        recentFolders[side] = folders;
    }
}

void QKadrelo::remember_folder(int side, const QString &folder)
{
    if (folder.isEmpty())
        return;
    QStringList &folders = recentFolders[side];
    if (!folders.isEmpty() && folders.first() == folder)
        return;
    folders.removeAll(folder);
    folders.prepend(folder);
    while (folders.size() > RecentFolderCount)
        folders.removeLast();
    // Both lists in one small file, written whole so that a crash leaves the old one.
    QJsonObject object;
    for (int i = 0; i < 2; ++i)
        object.insert(QLatin1String(recentKeys[i]), QJsonArray::fromStringList(recentFolders[i]));
    const QString path = recent_folders_file();
    QDir().mkpath(QFileInfo(path).path());
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(object).toJson());
        file.commit();
    }
}

void QKadrelo::fill_recent_menu(int side)
{
    QMenu *menu = recentMenus[side];
    if (!menu)
        return;
    menu->clear();
    for (const QString &folder : std::as_const(recentFolders[side])) {
        QAction *entry = menu->addAction(folder);
        connect(entry, &QAction::triggered, this, [this, side, folder] {
            path_field(side)->setText(folder);
            remember_folder(side, folder);
        });
    }
    if (recentFolders[side].isEmpty())
        menu->addAction(QStringLiteral("（没有最近使用的目录）"))->setEnabled(false);
}

bool QKadrelo::path_field_event(int side, QEvent *event)
{
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto *drag = static_cast<QDragMoveEvent *>(event);
        if (droppedFolder(drag->mimeData()).isEmpty() || passRunning)
            drag->ignore();
        else
            drag->acceptProposedAction();
        return true;
    }
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        const QString folder = droppedFolder(drop->mimeData());
        if (folder.isEmpty() || passRunning) {
            drop->ignore();
            return true;
        }
        path_field(side)->setText(folder);
        remember_folder(side, folder);
        drop->acceptProposedAction();
        return true;
    }
    default:
        return false;
    }
}

QString QKadrelo::destination_problem(const QString &dstPath)
{
    switch (checkDestination(dstPath)) {
    case DestinationCheck::Empty:
        return QStringLiteral("请先选择整理后的照片目录：没有目录时，整理会把照片放到文件系统的根目录下。");
    case DestinationCheck::FileSystemRoot:
        return QStringLiteral("整理后的目录是文件系统的根目录（%1），请选择另一个目录。").arg(dstPath);
    case DestinationCheck::Usable:
        break;
    }
    return QString();
}

QString QKadrelo::with_search_problems(const QString &status) const
{
    // The index's word would otherwise be gone with the first row the pass shows.
    const QString index = indexProblem.isEmpty() ? QString() : indexProblem + QStringLiteral("。");
    if (searchProblemCount == 0)
        return status + index;
    return status + QStringLiteral("未能列出%1个条目。").arg(searchProblemCount) + index;
}

void QKadrelo::replace_worker()
{
    if (worker) {
        // The old worker may still be returning from its slot: cut it off and let its own thread
        // delete it once that slot has ended.
        disconnect(this, nullptr, worker, nullptr);
        disconnect(worker, nullptr, this, nullptr);
        worker->deleteLater();
        worker = nullptr;
    }
    worker = new XFileWorker();
    worker->moveToThread(&workerThread);
}

void QKadrelo::start_worker()
{
    if (workerCreated)
        workerCreated(worker);
    workerThread.start(QThread::InheritPriority);
}

bool QKadrelo::start_pass(std::function<void()> request)
{
    lock_pass_controls(true);
    // From here until the end of the pass the rows and the settings must not change; the pass
    // begins once its search has listed and filtered the rows.
    passRunning = true;
    stopRequested = false;
    closeAfterPass = false;
    const QString problem = refresh_file_list([this, request] {
        remember_folder(0, XPath::instance()->SrcPath);
        remember_folder(1, XPath::instance()->DstPath);
        // Closed (or stopped) while the search ran: no pass begins.
        if (stopRequested) {
            passRunning = false;
            lock_pass_controls(false);
            statusLabel->setText(tr("Kadrelo工具"));
            if (closeAfterPass)
                close();
            return;
        }
        begin_pass();
        request();
    });
    if (!problem.isEmpty()) {
        passRunning = false;
        lock_pass_controls(false);
        warningBox(this, QStringLiteral("提示"), problem);
        return false;
    }
    return true;
}

void QKadrelo::begin_pass()
{
    replace_worker();
    connect(this, &QKadrelo::send_prepare, worker, &XFileWorker::on_prepare);
    connect(this, &QKadrelo::send_execute, worker, &XFileWorker::on_execute);
    connect(worker, &XFileWorker::send_start_prepare_all, this, &QKadrelo::on_start_prepare_all);
    connect(worker, &XFileWorker::send_start_prepare, this, &QKadrelo::on_start_prepare);
    connect(worker, &XFileWorker::send_finish_prepare, this, &QKadrelo::on_finish_prepare);
    connect(worker, &XFileWorker::send_finish_prepare_all, this, &QKadrelo::on_finish_prepare_all);
    connect(worker, &XFileWorker::send_start_execute_all, this, &QKadrelo::on_start_execute_all);
    connect(worker, &XFileWorker::send_start_execute, this, &QKadrelo::on_start_execute);
    connect(worker, &XFileWorker::send_finish_execute, this, &QKadrelo::on_finish_execute);
    connect(worker, &XFileWorker::send_finish_execute_all, this, &QKadrelo::on_finish_execute_all);
    connect(worker, &XFileWorker::send_index_progress, this, &QKadrelo::on_index_progress);
    connect(worker, &XFileWorker::send_index_problem, this, &QKadrelo::on_index_problem);
    indexProblem.clear();
    start_worker();

    // The pass's own rows and settings, fixed here in the GUI thread: the worker never reads the
    // widget, and a copy of the form into the shared record (at close) cannot race with it.
    const QList<QFileTreeItem *> rows = visible_rows();
    worker->setPass(rows, *XPath::getInstance(0));

    finishedRows.clear();
    rowStatus = QString();
    rowStatusItem = nullptr;
    passTotal = int(rows.size());
    passHandled = 0;
    passCounts = PassCounts();
    passCounting = true;
    progressBar->setRange(0, qMax(passTotal, 1));
    progressBar->setValue(0);
    progressBar->setVisible(passTotal > 0);
    arm_stop(passTotal > 0);
}

void QKadrelo::arm_stop(bool shown)
{
    if (!stopButton) {
        stopButton = new QToolButton(this);
        stopButton->setObjectName(QStringLiteral("tbStop"));
        stopButton->setText(QStringLiteral("停止"));
        // Like the bar, the button keeps its place while hidden: nothing moves between passes.
        QSizePolicy policy = stopButton->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        stopButton->setSizePolicy(policy);
        statusBar()->addPermanentWidget(stopButton);
        connect(stopButton, &QToolButton::clicked, this, [this] { stop_pass(false); });
        stopShortcut = new QShortcut(QKeySequence(Qt::Key_Escape), this);
        connect(stopShortcut, &QShortcut::activated, this, [this] { stop_pass(false); });
    }
    stopRequested = false;
    closeAfterPass = false;
    stopButton->setEnabled(true);
    stopButton->setVisible(shown);
    stopShortcut->setEnabled(true);
}

void QKadrelo::on_tbPreview_clicked()
{
    // The buttons are disabled during a pass; a call from code must not queue a second one.
    if (passRunning)
        return;
    start_pass([this] { emit send_prepare(ui->twFileList); });
}

void QKadrelo::on_tbTidy_clicked()
{
    if (passRunning)
        return;
    // A tidy without a destination would put the photos into the root of the file system; the
    // times-only mode is refused alike, as the same settings would do that in the other mode.
    sync_settings(true);
    const QString problem = destination_problem(XPath::instance()->DstPath);
    if (!problem.isEmpty()) {
        warningBox(this, QStringLiteral("提示"), problem);
        return;
    }
    start_pass([this] { emit send_execute(ui->twFileList, INT_MAX); });
}

void QKadrelo::on_start_prepare_all()
{
    // A stop requested right after the press comes before the worker's first signal.
    if (stopRequested)
        return;
    statusLabel->setText(QStringLiteral("Kadrelo工具，开始准备工作......"));
}

void QKadrelo::on_start_prepare(QFileTreeItem *item)
{
    show_row_start(QStringLiteral("开始准备 [ "), item);
}

void QKadrelo::on_finish_prepare(QFileTreeItem *item, int iCode, QString strInfo)
{
    queue_finished_row(item, iCode, strInfo, false);
}

void QKadrelo::on_finish_prepare_all(int iSuccess, int iFail, int iIgnore)
{
    const bool stopped = worker && worker->wasStopped();
    end_pass();
    show_counts(0);
    if (libraryPane)
        libraryPane->previewFinished(XPath::instance()->DstPath);
    if (stopped) {
        statusLabel->setText(QStringLiteral("Kadrelo工具，准备已停止，已处理%1个（共%2个）。")
                                 .arg(iSuccess + iFail + iIgnore)
                                 .arg(passTotal));
    } else {
        statusLabel->setText(with_search_problems(QStringLiteral("Kadrelo工具，完成准备工作。")));
    }
    if (closeAfterPass)
        close();
}

void QKadrelo::on_index_progress(qint64 iFiles)
{
    if (stopRequested)
        return;
    statusLabel->setText(QStringLiteral("Kadrelo工具，库索引：已检查%1个文件......").arg(iFiles));
}

void QKadrelo::on_index_problem(const QString &strProblem)
{
    indexProblem = strProblem;
    if (stopRequested)
        return;
    statusLabel->setText(QStringLiteral("Kadrelo工具，") + strProblem);
}

void QKadrelo::on_start_execute_all()
{
    if (stopRequested)
        return;
    statusLabel->setText(QStringLiteral("Kadrelo工具，开始整理工作......"));
}

void QKadrelo::on_start_execute(QFileTreeItem *item)
{
    show_row_start(QStringLiteral("开始整理 [ "), item);
}

void QKadrelo::on_finish_execute(QFileTreeItem *item, int iCode, QString strInfo)
{
    queue_finished_row(item, iCode, strInfo, true);
}

void QKadrelo::on_finish_execute_all(int iSuccess, int iFail, int iIgnore)
{
    const bool stopped = worker && worker->wasStopped();
    const int handled = iSuccess + iFail + iIgnore;
    end_pass();
    show_counts(1);
    update_undo_action();
    if (stopped) {
        statusLabel->setText(QStringLiteral("Kadrelo工具，整理已停止，已处理%1个（共%2个）。")
                                 .arg(handled)
                                 .arg(passTotal));
    } else {
        statusLabel->setText(with_search_problems(QStringLiteral("Kadrelo工具，完成整理工作。")));
    }
    // The user closed the window during the pass and waits for it to go, not for a summary.
    if (closeAfterPass) {
        close();
        return;
    }
    if (!isVisible()) // a hidden window pops no box up
        return;
    QString text =
        stopped ? QStringLiteral("整理已停止，已处理%1个（共%2个），其中：\n成功%3 \n失败%4 \n跳过%5")
                      .arg(handled)
                      .arg(passTotal)
                      .arg(iSuccess)
                      .arg(iFail)
                      .arg(iIgnore)
                : QStringLiteral("整理完成，其中：\n成功%1 \n失败%2 \n跳过%3").arg(iSuccess).arg(iFail).arg(iIgnore);
    // The skips by kind (the library's, the same bytes at its name, no capture time, in place):
    // said whenever more than one kind or the library's occurs, as kadrelo-cli says it.
    if (worker)
        text += skipBreakdown(worker->summary());
    if (searchProblemCount > 0)
        text += QStringLiteral(" \n未能列出%1").arg(searchProblemCount);
    // Said only when it happened: the usual summary keeps its exact text.
    if (worker && worker->flushFailed())
        text += QStringLiteral("\n\n写入的文件未能全部保存到磁盘，结果不可信。");
    const QStringList recoveryReports = worker ? worker->recoveryReports() : QStringList();
    if (!recoveryReports.isEmpty())
        text += QStringLiteral("\n\n") + recoveryReports.join(QLatin1Char('\n'));
    show_tidy_summary(text);
}

QString QKadrelo::listed_path(const QFileTreeItem *item)
{
    // The worker may be handling this row's record right now: the path comes from the folder
    // and name the search listed, which never change.
    return item->listedPath();
}

QList<QFileTreeItem *> QKadrelo::visible_rows()
{
    // The list holds the rows the filter lets through, in the order shown; a filter still being
    // applied is finished first.
    while (filterJob)
        filter_slice(INT_MAX);
    QTreeWidget *list = ui->twFileList;
    const int count = list->topLevelItemCount();
    QList<QFileTreeItem *> rows;
    rows.reserve(count);
    for (int row = 0; row < count; ++row) {
        if (auto *item = dynamic_cast<QFileTreeItem *>(list->topLevelItem(row)))
            rows.append(item);
    }
    return rows;
}

void QKadrelo::lock_pass_controls(bool locked)
{
    ui->tbFindFile->setEnabled(!locked);
    ui->tbPreview->setEnabled(!locked);
    ui->tbTidy->setEnabled(!locked);
    // A depth change would search again and rebuild the rows under the worker.
    ui->cbLimitDepth->setEnabled(!locked);
    ui->sbPathDepth->setEnabled(!locked && ui->cbLimitDepth->checkState() == Qt::Checked);
    ui->cbMoreFileTypes->setEnabled(!locked);
}

void QKadrelo::show_row_status(const QString &text)
{
    // Rows started before a stop request arrive after it: the line keeps saying the pass stops.
    if (stopRequested)
        return;
    // Only the newest file can be read anyway: the label takes it with the next rows written.
    rowStatus = text;
    rowStatusItem = nullptr;
    schedule_row_write();
}

void QKadrelo::show_row_start(const QString &prefix, QFileTreeItem *item)
{
    if (stopRequested || !item)
        return;
    // The text is made only for the row that is shown: on a fast pass most rows never are.
    rowStatusPrefix = prefix;
    rowStatusItem = item;
    rowStatus = QString();
    schedule_row_write();
}

void QKadrelo::queue_finished_row(QFileTreeItem *item, int iCode, const QString &strInfo,
                                  bool executed)
{
    finishedRows.append({item, iCode, strInfo, executed});
    ++passHandled;
    schedule_row_write();
}

void QKadrelo::schedule_row_write()
{
    if (!rowTimer) {
        rowTimer = new QTimer(this);
        rowTimer->setSingleShot(true);
        connect(rowTimer, &QTimer::timeout, this, [this] { write_finished_rows(RowWriteBudgetMs); });
    }
    if (!rowTimer->isActive())
        rowTimer->start(RowWriteDelayMs);
}

void QKadrelo::write_finished_rows(int budgetMs)
{
    QElapsedTimer clock;
    clock.start();
    if (rowStatusItem) {
        rowStatus = rowStatusPrefix + listed_path(rowStatusItem) + QStringLiteral(" ] ...");
        rowStatusItem = nullptr;
    }
    if (!rowStatus.isNull()) {
        statusLabel->setText(rowStatus);
        rowStatus = QString();
    }
    QFileTreeItem *first = nullptr;
    QFileTreeItem *last = nullptr;
    qsizetype written = 0;
    // The list hears of the batch once, after it: a change notice per row costs the view as
    // much as writing the row.
    QAbstractItemModel *model = ui->twFileList->model();
    const bool wasBlocked = model->blockSignals(true);
    while (written < finishedRows.size()) {
        const FinishedRow &row = finishedRows.at(written++);
        fill_row_from_record(row.item);
        if (passCounting)
            count_row(row.item, row.iCode, row.executed);
        if (row.executed)
            set_row_result(row.item, row.iCode, row.strInfo);
        else if (row.item && row.item->facts()) {
            // A preview shows what the tidy is expected to do, in grey apart from its results.
            row.item->setResult(QFileTreeItem::Predicted, row.iCode, predictionText(row.item->facts()->iPredict));
        }
        if (!first)
            first = row.item;
        last = row.item;
        // Checking the clock every few rows keeps its cost out of the loop.
        if (budgetMs >= 0 && written % 16 == 0 && clock.elapsed() >= budgetMs)
            break;
    }
    model->blockSignals(wasBlocked);
    if (first && !wasBlocked)
        rows_changed(first, last);
    finishedRows.remove(0, written);
    // Following the pass only needs the newest row in the middle of the view.
    if (last)
        ui->twFileList->scrollToItem(last, QAbstractItemView::PositionAtCenter);
    if (progressBar)
        progressBar->setValue(qMin(passHandled - int(finishedRows.size()), progressBar->maximum()));
    // What did not fit into the budget goes out on the next round, after other events.
    if (!finishedRows.isEmpty() && rowTimer)
        rowTimer->start(0);
}

void QKadrelo::rows_changed(QFileTreeItem *first, QFileTreeItem *last)
{
    // The rows of a batch follow the list's order; the notice spans every column of them, as the
    // model's own notice for a row would. With an end row the filter changed during the pass
    // took out of the list, what is shown is painted again.
    QTreeWidget *list = ui->twFileList;
    const int top = list->indexOfTopLevelItem(first);
    const int bottom = list->indexOfTopLevelItem(last);
    if (top < 0 || bottom < 0) {
        list->viewport()->update();
        return;
    }
    QAbstractItemModel *model = list->model();
    const int columns = model->columnCount();
    emit model->dataChanged(model->index(std::min(top, bottom), 0), model->index(std::max(top, bottom), columns - 1));
}

void QKadrelo::end_pass()
{
    // The pass's records and bookkeeping are gone; what they held goes back to the system,
    // leaving the window with its rows' compact facts.
    // On its own thread: at a million rows the trim walks a gigabyte of heap for a third of a
    // second, and the window goes on meanwhile.
    const auto trim = qScopeGuard([] {
#ifdef __GLIBC__
        std::thread([] { malloc_trim(0); }).detach();
#endif
    });
    if (rowTimer)
        rowTimer->stop();
    write_finished_rows(-1);
    passCounting = false;
    passRunning = false;
    lock_pass_controls(false);
    if (progressBar)
        progressBar->hide();
    if (stopButton) {
        stopButton->hide();
        stopShortcut->setEnabled(false);
    }
}

void QKadrelo::stop_pass(bool closing)
{
    if (!passRunning)
        return;
    closeAfterPass = closeAfterPass || closing;
    // Straight to the worker, not through its event loop: the pass occupies that loop.
    if (worker)
        worker->requestStop();
    stopRequested = true;
    if (stopButton)
        stopButton->setEnabled(false);
    rowStatus = QString();
    rowStatusItem = nullptr;
    statusLabel->setText(closeAfterPass ? QStringLiteral("正在停止，当前文件完成后退出......")
                                        : QStringLiteral("正在停止，等待当前文件完成......"));
}

void QKadrelo::on_tbTimeShifts_clicked()
{
    if (passRunning)
        return;
    sync_settings(true);
    XPath *settings = XPath::instance();
    QList<XTimeShift> shifts;
    if (!parseTimeShifts(settings->TimeShifts, shifts))
        shifts.clear();
    const QList<XCameraRow> cameras = camerasOfList(allRows, shifts);
    if (cameras.isEmpty()) {
        warningBox(this, QStringLiteral("提示"),
                   QStringLiteral("请先预览整理：校正按相机进行，列表中文件的相机和拍摄时间由预览读出。"));
        return;
    }
    QTimeShiftDlg dialog(cameras, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    for (const XTimeShift &shift : dialog.shifts())
        shifts = withShift(shifts, shift.strCamera, shift.iSeconds);
    settings->TimeShifts = timeShiftsText(shifts);
    // The preview shows the corrected folders and times at once.
    on_tbPreview_clicked();
}

void QKadrelo::add_time_shift_action(QMenu *menu, QTreeWidgetItem *item)
{
    if (!rowCaptureTime(item).isValid())
        return;
    QAction *actual = menu->addAction(QStringLiteral("这张照片的实际拍摄时间是…"));
    actual->setEnabled(!passRunning);
    const QString camera = rowCamera(item);
    connect(actual, &QAction::triggered, this, [this, item, camera] {
        qint64 seconds = 0;
        if (passRunning || !askActualTime(this, item, seconds))
            return;
        sync_settings(true);
        XPath *settings = XPath::instance();
        QList<XTimeShift> shifts;
        if (!parseTimeShifts(settings->TimeShifts, shifts))
            shifts.clear();
        // The row shows the photo's own time: the correction replaces the camera's old one.
        settings->TimeShifts = timeShiftsText(withShift(shifts, camera, seconds));
        on_tbPreview_clicked();
    });
}
