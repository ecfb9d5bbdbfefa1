// The main window's undo of a tidy: started from the tidy's summary box or the about menu, run
// by the worker thread like a pass, its steps written into the rows they concern.

#include "app/qkadrelo.h"
#include "app/qstatuslabel.h"

#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QLabel>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>

#include "app/qfiletreeitem.h"
#include "engine/rowtexts.h"
#include "engine/xfilerecord.h"
#include "app/xfileworker.h"
#include "history/journalformat.h"
#include "history/xjournal.h"
#include "ui_qkadrelo.h"

namespace {

/// A setting of the tidy as its journal's header keeps it, or an empty text.
QString journalSetting(const XJournalInfo &info, const QString &key)
{
    const QString prefix = key + QLatin1Char('=');
    for (const QString &setting : info.settings) {
        if (setting.startsWith(prefix))
            return setting.mid(prefix.size());
    }
    return QString();
}

/// The question before an undo from the menu: which tidy it is (when, how, from where to
/// where) and what undoing it does to how many files. The journal may be from another start of
/// the program or from the command line, and need not concern the folder the window shows.
QString undoQuestion(const XJournalInfo &info)
{
    const QString start = QDateTime::fromMSecsSinceEpoch(info.nsStart / 1000000, Qt::UTC)
                              .toLocalTime()
                              .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    QString mode = info.strMode;
    if (info.strMode == QLatin1String("move"))
        mode = QStringLiteral("移动（不保留原文件）");
    else if (info.strMode == QLatin1String("copy"))
        mode = QStringLiteral("复制（保留原文件）");
    else if (info.strMode == QLatin1String("times"))
        mode = QStringLiteral("只修改文件时间，不移动文件");
    QString text = QStringLiteral("要撤销这次整理吗？\n\n开始时间：%1\n方式：%2\n原目录：%3")
                       .arg(start, mode, journalSetting(info, QStringLiteral("source")));
    if (info.strMode != QLatin1String("times"))
        text += QStringLiteral("\n整理后的目录：%1").arg(journalSetting(info, QStringLiteral("destination")));
    QStringList actions;
    if (info.iMoved > 0)
        actions << QStringLiteral("移回%1个文件").arg(info.iMoved);
    if (info.iCopied > 0)
        actions << QStringLiteral("删除%1个副本").arg(info.iCopied);
    if (info.iTimes > 0)
        actions << QStringLiteral("恢复%1个文件的原时间").arg(info.iTimes);
    if (info.iReplaced > 0)
        actions << QStringLiteral("恢复%1个被覆盖的文件").arg(info.iReplaced);
    if (info.iFolders > 0)
        actions << QStringLiteral("删除整理时创建的空文件夹");
    if (!actions.isEmpty())
        text += QStringLiteral("\n\n撤销将%1。").arg(actions.join(QStringLiteral("，")));
    if (!info.bFinished)
        text += QStringLiteral("\n\n这次整理没有正常结束，只撤销它已完成的部分。");
    if (info.iDamaged > 0)
        text += QStringLiteral("\n日志中有%1行已损坏，无法撤销。").arg(info.iDamaged);
    return text;
}

} // namespace

void QKadrelo::confirm_undo()
{
    if (passRunning)
        return;
    // The very journal the user confirms is the one undone, even if a newer one appears meanwhile.
    const QString journal = XJournal::newestToUndo();
    XJournalInfo info;
    if (journal.isEmpty()) {
        warningBox(this, QStringLiteral("提示"), QStringLiteral("没有可以撤销的整理"));
        update_undo_action();
        return;
    }
    if (XJournal::read(journal, info) != 0) {
        warningBox(this, QStringLiteral("提示"), QStringLiteral("无法读取整理日志：") + journal);
        return;
    }
    QMessageBox box(QMessageBox::Question, QStringLiteral("撤销上次整理"), undoQuestion(info),
                    QMessageBox::NoButton, this);
    QPushButton *undo = box.addButton(QStringLiteral("撤销"), QMessageBox::AcceptRole);
    QPushButton *cancel = box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    // An undo moves and removes files: Enter alone must not start one.
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    if (box.clickedButton() == undo)
        start_undo(journal);
}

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
    QPushButton *save = nullptr;
    if (worker && worker->summary().iFail + worker->summary().iIgnore > 0)
        save = box.addButton(QStringLiteral("保存跳过和失败的列表"), QMessageBox::ActionRole);
    box.setDefaultButton(confirm);
    // Saving the list is no answer to the box: it comes back, with undo still at hand.
    for (;;) {
        box.exec();
        if (!save || box.clickedButton() != save)
            break;
        const QString file = saveFileChooser
            ? saveFileChooser(this, QStringLiteral("保存跳过和失败的列表"),
                              QDir::home().filePath(QStringLiteral("kadrelo-跳过和失败.tsv")))
            : QString();
        if (file.isEmpty())
            continue;
        const QString problem = save_unfinished_rows(file);
        if (!problem.isEmpty()) {
            warningBox(this, QStringLiteral("提示"), problem);
            continue;
        }
        text += QStringLiteral("\n\n列表已保存：") + file;
        box.setText(text);
    }
    if (undo && box.clickedButton() == undo)
        start_undo(journal);
}

QString QKadrelo::save_unfinished_rows(const QString &file) const
{
    // Fields escaped as kadrelo-cli escapes its rows, so that a tab or a line break in a name
    // cannot shift the columns; the same columns as its rows' first, result and reason ones.
    const QStringList headers = fileListHeaders();
    const QStringList head{headers.value(0), headers.value(1), headers.value(9), QStringLiteral("原因")};
    QByteArray bytes;
    const auto addRow = [&bytes](const QStringList &columns) {
        for (int i = 0; i < columns.size(); ++i) {
            if (i > 0)
                bytes += '\t';
            journalformat::appendEscaped(bytes, QFile::encodeName(columns.at(i)));
        }
        bytes += '\n';
    };
    addRow(head);
    // Every row of the tidy, those the filter keeps out of the list now included.
    for (const QTreeWidgetItem *row : allRows) {
        const auto *item = dynamic_cast<const QFileTreeItem *>(row);
        if (!item || item->resultKind() != QFileTreeItem::Executed || item->resultCode() == 0)
            continue;
        const XRowFacts *facts = item->facts();
        const QString reason = !facts ? QString() : item->resultCode() < 0 ? facts->error() : facts->skipReason();
        addRow({item->folder(), item->name(), resultText(item->resultCode()), reason});
    }
    // Written whole or not at all: a file of the same name stays as it was until then.
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
        return QStringLiteral("无法保存列表：%1（%2）").arg(file, out.errorString());
    return QString();
}

void QKadrelo::start_undo(const QString &journal)
{
    if (passRunning)
        return;
    // The undo writes into the rows: a sort reading them ends first.
    wait_for_sort();
    passRunning = true;
    lock_pass_controls(true);
    update_undo_action();
    undoInfo.clear();

    replace_worker();
    connect(this, &QKadrelo::send_undo, worker, &XFileWorker::on_undo);
    connect(worker, &XFileWorker::send_start_undo_all, this, &QKadrelo::on_start_undo_all);
    connect(worker, &XFileWorker::send_undo_step, this, &QKadrelo::on_undo_step);
    connect(worker, &XFileWorker::send_finish_undo_all, this, &QKadrelo::on_finish_undo_all);
    start_worker();

    undoRows.clear();
    finishedRows.clear();
    rowStatus = QString();
    rowStatusItem = nullptr;
    passTotal = 0;
    passHandled = 0;
    progressBar->setRange(0, 1);
    progressBar->setValue(0);
    progressBar->setVisible(true);
    // Stopped like a pass, between two steps; a later undo of the journal finishes it.
    arm_stop(true);
    statusLabel->setText(QStringLiteral("Kadrelo工具，开始撤销......"));
    index_undo_rows(0, journal);
}

void QKadrelo::index_undo_rows(int from, const QString &journal)
{
    // The rows by the name they list (the row's own text, no copy), so that each step finds its
    // row at once; made in slices, as a million rows take a while, before the undo begins.
    // Every row, those the filter keeps out of the list included: their results are written too.
    const int count = int(allRows.size());
    if (from == 0)
        undoRows.reserve(count);
    QElapsedTimer clock;
    clock.start();
    int row = from;
    for (; row < count; ++row) {
        if (row % 1024 == 0 && row > from && clock.elapsed() >= 30)
            break;
        if (auto *item = dynamic_cast<QFileTreeItem *>(allRows.at(row)))
            undoRows.insert(item->name(), item);
    }
    if (row < count) {
        QTimer::singleShot(0, this, [this, row, journal] { index_undo_rows(row, journal); });
        return;
    }
    emit send_undo(journal);
}

QFileTreeItem *QKadrelo::undo_row(const QString &path) const
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString name = slash < 0 ? path : path.mid(slash + 1);
    for (auto it = undoRows.constFind(name); it != undoRows.cend() && it.key() == name; ++it) {
        if (listed_path(it.value()) == path)
            return it.value();
    }
    return nullptr;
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
    QFileTreeItem *item = undo_row(strPath);
    if (!item && !strFrom.isEmpty())
        item = undo_row(strFrom);
    const QString result = iCode == 0 ? QStringLiteral("已撤销") : (iCode < 0 ? QStringLiteral("撤销失败") : QStringLiteral("未撤销"));
    if (item) {
        // Column 9 now tells of the undo: the tidy's note and failure reason would be read as
        // the undo's in its tooltip, which shows the undo's text whole instead.
        if (XRowFacts *facts = item->facts())
            facts->clearReasons();
        queue_finished_row(item, iCode,
                           result + (strInfo.isEmpty() ? QString() : QStringLiteral("：") + strInfo), true);
    }
    show_row_status(strWhat + QStringLiteral(" [ ") + strPath + QStringLiteral(" ]"));
}

void QKadrelo::on_finish_undo_all(int iUndone, int iFailed, int iRefused, int iFolders)
{
    const bool stopped = worker && worker->wasStopped();
    end_pass();
    undoRows.clear();
    update_undo_action();
    if (stopped) {
        const QString handled =
            QStringLiteral("已处理%1个（共%2个）").arg(iUndone + iFailed + iRefused).arg(passTotal);
        statusLabel->setText(QStringLiteral("Kadrelo工具，撤销已停止，") + handled + QStringLiteral("。"));
        if (closeAfterPass) {
            close();
            return;
        }
        if (!isVisible())
            return;
        QMessageBox box(QMessageBox::Information, QStringLiteral("提示"),
                        QStringLiteral("撤销已停止，%1：成功%2个，失败%3个。\n\n再次选择“撤销上次整理”可撤销其余部分。")
                            .arg(handled)
                            .arg(iUndone)
                            .arg(iFailed + iRefused),
                        QMessageBox::NoButton, this);
        box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
        box.exec();
        return;
    }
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
