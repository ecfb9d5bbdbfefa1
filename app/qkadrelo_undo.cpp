// The main window's undo of a tidy: started from the tidy's summary box or the about menu, run
// by the worker thread like a pass, its steps written into the rows they concern.

#include "app/qkadrelo.h"

#include <QAction>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>

#include "engine/qfiletreeitem.h"
#include "engine/xfileworker.h"
#include "engine/xjournal.h"
#include "ui_qkadrelo.h"

void QKadrelo::update_undo_action()
{
    if (undoAction)
        undoAction->setEnabled(!passRunning && !XJournal::newestToUndo().isEmpty());
}

void QKadrelo::show_tidy_summary(QString text)
{
    const QString journal = worker ? worker->journalFile() : QString();
    if (worker && worker->journalFailed())
        text += QStringLiteral("\n\n撤销日志未能完整写入，这次整理不能完全撤销。");
    QMessageBox box(QMessageBox::Information, QStringLiteral("提示"), text, QMessageBox::NoButton, this);
    QPushButton *confirm = box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
    QPushButton *undo = nullptr;
    XJournalInfo info;
    if (!journal.isEmpty() && XJournal::read(journal, info) == 0 && info.entryCount() > 0)
        undo = box.addButton(QStringLiteral("撤销"), QMessageBox::ActionRole);
    box.setDefaultButton(confirm);
    box.exec();
    if (undo && box.clickedButton() == undo)
        start_undo(journal);
}

void QKadrelo::start_undo(const QString &journal)
{
    if (passRunning)
        return;
    passRunning = true;
    lock_pass_controls(true);
    update_undo_action();
    undoInfo.clear();
    // An undo is not stopped half-way (each step is checked, but a user stopping it would
    // expect nothing changed); a stop left from the last pass must not hide its row texts.
    stopRequested = false;

    replace_worker();
    connect(this, &QKadrelo::send_undo, worker, &XFileWorker::on_undo);
    connect(worker, &XFileWorker::send_start_undo_all, this, &QKadrelo::on_start_undo_all);
    connect(worker, &XFileWorker::send_undo_step, this, &QKadrelo::on_undo_step);
    connect(worker, &XFileWorker::send_finish_undo_all, this, &QKadrelo::on_finish_undo_all);
    start_worker();

    // The rows by the path they list, so that each step finds its row at once.
    undoRows.clear();
    QTreeWidget *list = ui->twFileList;
    for (int row = 0; row < list->topLevelItemCount(); ++row) {
        if (auto *item = dynamic_cast<QFileTreeItem *>(list->topLevelItem(row)))
            undoRows.insert(listed_path(item), item);
    }
    rowHeightsWereUniform = ui->twFileList->uniformRowHeights();
    finishedRows.clear();
    rowStatus = QString();
    rowStatusItem = nullptr;
    passTotal = 0;
    passHandled = 0;
    progressBar->setRange(0, 1);
    progressBar->setValue(0);
    progressBar->setVisible(true);
    statusLabel->setText(QStringLiteral("Kadrelo工具，开始撤销......"));
    emit send_undo(journal);
}

void QKadrelo::on_start_undo_all(int iCount, const QString &strInfo)
{
    if (!strInfo.isEmpty())
        undoInfo = strInfo;
    passTotal = iCount;
    progressBar->setRange(0, qMax(iCount, 1));
}

void QKadrelo::on_undo_step(int iIndex, int iCount, const QString &strWhat, const QString &strPath,
                            const QString &strFrom, int iCode, const QString &strInfo)
{
    Q_UNUSED(iCount);
    passHandled = iIndex;
    progressBar->setValue(iIndex);
    // A moved file is listed under its source; a copy's row lists the source it came from.
    QFileTreeItem *item = undoRows.value(strPath);
    if (!item && !strFrom.isEmpty())
        item = undoRows.value(strFrom);
    const QString result = iCode == 0 ? QStringLiteral("已撤销") : (iCode < 0 ? QStringLiteral("撤销失败") : QStringLiteral("未撤销"));
    if (item)
        queue_finished_row(item, iCode, result + (strInfo.isEmpty() ? QString() : QStringLiteral("：") + strInfo), true);
    show_row_status(strWhat + QStringLiteral(" [ ") + strPath + QStringLiteral(" ]"));
}

void QKadrelo::on_finish_undo_all(int iUndone, int iFailed, int iRefused, int iFolders)
{
    end_pass();
    undoRows.clear();
    update_undo_action();
    statusLabel->setText(QStringLiteral("Kadrelo工具，完成撤销工作。"));
    if (closeAfterPass) {
        close();
        return;
    }
    if (!isVisible())
        return;
    // Files are counted; the empty folders the pass had created are named apart. An undo
    // refused as a whole did nothing: its reason stands alone, not beside a count of nothing.
    QString text;
    if (iUndone + iFailed + iRefused + iFolders == 0 && !undoInfo.isEmpty()) {
        text = undoInfo;
    } else {
        text = QStringLiteral("撤销完成：成功%1个，失败%2个。").arg(iUndone).arg(iFailed + iRefused);
        if (iFolders > 0)
            text += QStringLiteral("另删除空文件夹%1个。").arg(iFolders);
        if (!undoInfo.isEmpty())
            text += QStringLiteral("\n\n") + undoInfo;
    }
    QMessageBox box(QMessageBox::Information, QStringLiteral("提示"), text, QMessageBox::NoButton, this);
    box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
    box.exec();
}
