// The main window: form, settings binding, the file list's rows, tooltips and counts.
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
    picturePane = new QPicturePane(this, ui->twFileList, ui->horizontalLayout, ui->horizontalLayout_4, 3);
    connect(picturePane, &QPicturePane::send_row_menu, this, &QKadrelo::add_time_shift_action);
    // And the pane of the library after the previewed tidy, its button after that one; a folder
    // chosen in it narrows the list as the name filter does.
    libraryPane = new QLibraryPane(this, ui->twFileList, ui->horizontalLayout, ui->horizontalLayout_4, 4);
    libraryPane->setRows(&allRows);
    // The list's own clear() deletes the rows it holds: the window forgets them, and keeps
    // those the filter kept out.
    connect(ui->twFileList->model(), &QAbstractItemModel::modelAboutToBeReset, this, [this] {
        drop_filter();
        allRows.removeIf([list = ui->twFileList](QTreeWidgetItem *item) { return item->treeWidget() == list; });
        listedRows = int(allRows.size());
        shownCount = 0;
        listFollows = false;
    });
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
    // The rows the filter keeps out of the list are the window's to free; the list frees its own.
    drop_filter();
    for (QTreeWidgetItem *item : std::as_const(allRows))
        if (!item->treeWidget())
            delete item;
    allRows.clear();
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
    const int shown = shownCount;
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

