// The main window's name filter and the library pane's chosen folder: the list holds the rows
// they let through, in list order, and the others wait outside it.
#include "app/qkadrelo.h"

#include <algorithm>
#include <utility>

#include <QElapsedTimer>
#include <QLineEdit>
#include <QTimer>
#include <QTreeWidget>

#include "app/librarypane.h"
#include "app/qfiletreeitem.h"
#include "ui_qkadrelo.h"

namespace {

/// How long one slice of a filter may hold the window: its match, the taking out of the list's
/// rows, or one batch put back. The layout of the list after a batch comes on top (about 25 ms
/// at a million rows).
constexpr int FilterSliceMs = 12;
/// The pause between two slices: a real timer, so that input and painting come in between
/// (calls queued with no delay would run one after another).
constexpr int FilterPauseMs = 1;
/// Rows matched, or put back into the list, between two looks at the clock.
constexpr qsizetype FilterStepRows = 8192;
/// A list holding more rows than this is emptied in a slice of its own (about 40 ns a row).
constexpr int TakeOutAloneRows = 100000;
/// Numbers the filters applied, so that a slice scheduled for one gone does nothing.
quint64 lastFilterSerial = 0;

} // namespace

struct QKadrelo::FilterJob {
    quint64 serial = ++lastFilterSerial;
    QString filter;
    QString folder;              ///< the library pane's chosen folder, as matched
    bool anyFolder = true;
    bool reorder = false;
    QList<QTreeWidgetItem *> source; ///< the rows matched, in list order
    qsizetype iNext = 0;             ///< the next row of source to match
    QList<QTreeWidgetItem *> passing;
    enum Phase { Matching, TakingOut, PuttingBack, Current } phase = Matching;
    qsizetype iPut = 0;                ///< rows of passing back in the list
    QTreeWidgetItem *current = nullptr; ///< the current row before, made current again if shown
    std::function<void()> then;
};

bool QKadrelo::row_passes(const QTreeWidgetItem *item, const QString &filter, bool anyFolder) const
{
    return (filter.isEmpty() || item->text(1).contains(filter) || item->text(2).contains(filter))
        && (anyFolder || libraryPane->inChosenFolder(dynamic_cast<const QFileTreeItem *>(item)));
}

QList<QTreeWidgetItem *> QKadrelo::list_rows() const
{
    const QTreeWidget *list = ui->twFileList;
    const int count = list->topLevelItemCount();
    QList<QTreeWidgetItem *> rows;
    rows.reserve(count);
    for (int row = 0; row < count; ++row)
        rows.append(list->topLevelItem(row));
    return rows;
}

void QKadrelo::apply_name_filter(const QString &filter, std::function<void()> then, bool reorder)
{
    // The rows filtered out are taken out of the list rather than hidden (see allRows): the
    // rows that pass are found first, in slices, touching no row of the view; then the list's
    // rows are taken out and the passing ones put back in batches, each laid out once.
    const QString folder = libraryPane ? libraryPane->chosenFolder() : QString();
    std::function<void()> pending;
    // The row current before the first of the filters that follow one another: a later one
    // may come when an earlier one has taken it out of the list.
    QTreeWidgetItem *current = filterJob && filterJob->current ? filterJob->current : ui->twFileList->currentItem();
    if (filterJob) {
        // A filter not yet applied gives way to the new one, which runs what waited for it.
        pending = std::move(filterJob->then);
        filterJob.reset();
    }
    if (pending || then) {
        then = [pending = std::move(pending), then = std::move(then)] {
            if (pending)
                pending();
            if (then)
                then();
        };
    }
    if (listFollows && !reorder && filter == appliedFilter && folder == appliedFolder) {
        if (countsLabel && !countsLabel->text().isEmpty())
            show_counts(countsMode);
        if (then)
            then();
        return;
    }
    auto job = std::make_shared<FilterJob>();
    job->filter = filter;
    job->folder = folder;
    job->anyFolder = folder.isEmpty();
    job->reorder = reorder;
    job->current = current;
    job->then = std::move(then);
    // A filter that narrows the one the list follows needs to look only at the rows shown.
    const bool narrows = listFollows && !reorder && folder == appliedFolder && filter.contains(appliedFilter);
    job->source = narrows ? list_rows() : allRows;
    // Every row found so far is matched now; rows found from here on wait for the next filter.
    if (!narrows)
        rowsWaiting = false;
    if (filter.isEmpty() && job->anyFolder) {
        job->passing = job->source;
        job->iNext = job->source.size();
    } else {
        job->passing.reserve(job->source.size());
    }
    listFollows = false;
    filterJob = std::move(job);
    filter_slice(FilterSliceMs);
}

void QKadrelo::filter_slice(int budgetMs)
{
    if (!filterJob)
        return;
    FilterJob &job = *filterJob;
    QTreeWidget *list = ui->twFileList;
    QElapsedTimer clock;
    clock.start();
    const auto again = [this, budgetMs, serial = job.serial] {
        QTimer::singleShot(FilterPauseMs, this, [this, budgetMs, serial] {
            if (filterJob && filterJob->serial == serial)
                filter_slice(budgetMs);
        });
    };
    if (job.phase == FilterJob::Matching) {
        const qsizetype total = job.source.size();
        while (job.iNext < total) {
            const qsizetype end = std::min(total, job.iNext + FilterStepRows);
            for (; job.iNext < end; ++job.iNext) {
                QTreeWidgetItem *item = job.source.at(job.iNext);
                if (row_passes(item, job.filter, job.anyFolder))
                    job.passing.append(item);
            }
            if (job.iNext < total && clock.elapsed() >= budgetMs)
                return again();
        }
        job.source = QList<QTreeWidgetItem *>();
        // A list that holds the first of the passing rows in their order keeps them, and the
        // others follow (rows a search found while a filter was applied, or the same rows).
        const int count = list->topLevelItemCount();
        bool kept = !job.reorder && count <= job.passing.size();
        for (int row = 0; kept && row < count; ++row)
            kept = list->topLevelItem(row) == job.passing.at(row);
        if (kept) {
            job.iPut = count;
            job.phase = FilterJob::PuttingBack;
        } else {
            job.phase = FilterJob::TakingOut;
            if (count > TakeOutAloneRows)
                return again();
        }
    }
    if (job.phase == FilterJob::TakingOut) {
        const int count = list->topLevelItemCount();
        list->invisibleRootItem()->takeChildren();
        job.phase = FilterJob::PuttingBack;
        if (count > TakeOutAloneRows)
            return again();
    }
    // Back in batches, each one insertion: the view lays every row out once after it.
    const qsizetype total = job.passing.size();
    if (job.phase == FilterJob::PuttingBack) {
        while (job.iPut < total) {
            const qsizetype count = std::min(FilterStepRows, total - job.iPut);
            list->addTopLevelItems(job.passing.mid(job.iPut, count));
            job.iPut += count;
            if (job.iPut < total && clock.elapsed() >= budgetMs)
                return again();
        }
        job.phase = FilterJob::Current;
        // The current row is found again once the big list is laid out, in a slice of its own.
        if (job.current && total > TakeOutAloneRows)
            return again();
    }
    if (job.current && job.current->treeWidget() == list && !list->currentItem()) {
        // Made current where it is, the list not scrolled to it: the list was read from the top.
        const bool scrolls = list->hasAutoScroll();
        list->setAutoScroll(false);
        list->setCurrentItem(job.current);
        list->setAutoScroll(scrolls);
    }
    std::shared_ptr<FilterJob> done = std::move(filterJob);
    shownCount = int(done->passing.size());
    appliedFilter = done->filter;
    appliedFolder = done->folder;
    listFollows = !rowsWaiting;
    if (rowsWaiting && searching) {
        // Rows the search found meanwhile join the list now, not only at the search's end: the
        // same filter again keeps the rows the list holds and adds the rest.
        apply_name_filter(done->filter, std::move(done->then));
        return;
    }
    if (countsLabel && !countsLabel->text().isEmpty())
        show_counts(countsMode);
    if (done->then)
        done->then();
}

void QKadrelo::drop_filter()
{
    filterJob.reset();
}

void QKadrelo::on_leFilterText_textChanged(QString newtext)
{
    if (filling)
        return;
    apply_name_filter(newtext);
}
