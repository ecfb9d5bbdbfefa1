// The worker: the passes over the rows (prepare, execute) and the undo of a journal, run by their
// owners in the core and told to the window as the progress signals.

#include "app/xfileworker.h"

#include <QMetaType>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include "app/qfiletreeitem.h"
#include "engine/rowtexts.h"
#include "engine/xfilerecord.h"
#include "engine/xpassrun.h"
#include "history/xundo.h"

#include <algorithm>
#include <climits>
#include <functional>

namespace {

/// The rows of the list, each with the record it owns.
class ItemRows : public XPassRows
{
public:
    explicit ItemRows(const QList<QFileTreeItem *> &items) : m_items(items) {}
    int count() const override { return int(m_items.size()); }
    QString path(int i) const override
    {
        const XFileRecord *record = m_items.at(i) ? m_items.at(i)->record() : nullptr;
        return record ? record->fiSrc.filePath() : QString();
    }
    XFileRecord *record(int i) override { return m_items.at(i) ? m_items.at(i)->record() : nullptr; }
    QFileTreeItem *item(int i) const { return m_items.at(i); }

private:
    const QList<QFileTreeItem *> &m_items;
};

/// Turns what the pass tells into the worker's signals, in the order the window expects them.
class SignalObserver : public XPassObserver
{
public:
    using Started = std::function<void(QFileTreeItem *)>;
    using Finished = std::function<void(QFileTreeItem *, int, const QString &)>;
    SignalObserver(const ItemRows &rows, const std::atomic<bool> &stop, Started started, Finished finished)
        : m_rows(rows), m_stop(stop), m_started(std::move(started)), m_finished(std::move(finished))
    {
    }
    bool stopRequested() override { return m_stop.load(); }
    void rowStarted(int i) override { m_started(m_rows.item(i)); }
    void rowFinished(int i, XFileRecord *, int iCode) override { m_finished(m_rows.item(i), iCode, resultText(iCode)); }

private:
    const ItemRows &m_rows;
    const std::atomic<bool> &m_stop;
    Started m_started;
    Finished m_finished;
};

} // namespace

XFileWorker::XFileWorker(QObject *parent) : QObject(parent)
{
    // The list and row pointers cross threads in queued calls; the headers only forward-declare
    // their classes, so their types are registered here.
    qRegisterMetaType<QTreeWidget *>("QTreeWidget*");
    qRegisterMetaType<QFileTreeItem *>("QFileTreeItem*");
}

void XFileWorker::setPass(const QList<QFileTreeItem *> &rows, const XPath &settings)
{
    m_rows = rows;
    m_settings = settings;
    m_hasPass = true;
}

void XFileWorker::requestStop()
{
    m_stopRequested.store(true);
}

bool XFileWorker::wasStopped() const
{
    return m_stopped.load();
}

XPassSummary XFileWorker::runPass(int iMode, QTreeWidget *tw, int iLimit)
{
    const bool tidy = iMode == XPassRun::Tidy;
    const QList<QFileTreeItem *> items = passRows(tw);
    ItemRows rows(items);
    SignalObserver observer(
        rows, m_stopRequested,
        [this, tidy](QFileTreeItem *item) {
            if (tidy)
                emit send_start_execute(item);
            else
                emit send_start_prepare(item);
        },
        [this, tidy](QFileTreeItem *item, int iCode, const QString &strInfo) {
            if (tidy)
                emit send_finish_execute(item, iCode, strInfo);
            else
                emit send_finish_prepare(item, iCode, strInfo);
        });
    XPassSummary summary;
    if (const XPath *settings = m_hasPass ? &m_settings : XPath::instance()) {
        summary = XPassRun(XPassRun::Mode(iMode), *settings).run(rows, observer, iLimit);
    } else {
        // Without settings no row can be done.
        for (int i = 0; i < std::min(iLimit, rows.count()) && !observer.stopRequested(); ++i) {
            observer.rowStarted(i);
            observer.rowFinished(i, rows.record(i), -1);
            ++summary.iFail;
            ++summary.iHandled;
        }
        summary.bStopped = summary.iHandled < std::min(iLimit, rows.count());
    }
    if (summary.bStopped)
        m_stopped.store(true);
    return summary;
}

void XFileWorker::on_prepare(QTreeWidget *tw)
{
    emit send_start_prepare_all();
    const XPassSummary summary = runPass(XPassRun::Preview, tw, INT_MAX);
    emit send_finish_prepare_all(summary.iSuccess, summary.iFail, summary.iIgnore);
}

void XFileWorker::on_execute(QTreeWidget *tw, int iCount)
{
    emit send_start_execute_all();
    const XPassSummary summary = runPass(XPassRun::Tidy, tw, iCount);
    m_flushFailed = summary.bFlushFailed;
    m_recoveryReports = summary.recoveryReports;
    m_journalFailed = summary.bJournalFailed;
    m_journalFile = summary.strJournalFile;
    emit send_finish_execute_all(summary.iSuccess, summary.iFail, summary.iIgnore);
}

QList<QFileTreeItem *> XFileWorker::passRows(QTreeWidget *tw) const
{
    if (m_hasPass)
        return m_rows;
    // Without a captured pass the widget is read directly: only valid in the widget's thread.
    QList<QFileTreeItem *> rows;
    if (!tw)
        return rows;
    for (QTreeWidgetItemIterator it(tw, QTreeWidgetItemIterator::NotHidden); *it; ++it) {
        if (auto *item = dynamic_cast<QFileTreeItem *>(*it))
            rows.append(item);
    }
    return rows;
}

void XFileWorker::on_undo(const QString &strJournal)
{
    const QString file = strJournal.isEmpty() ? XJournal::newestToUndo() : strJournal;
    XUndo undo;
    if (file.isEmpty() || undo.open(file) != 0) {
        emit send_start_undo_all(0, file.isEmpty() ? QStringLiteral("没有可以撤销的整理") : undo.info());
        emit send_finish_undo_all(0, 0, 0, 0);
        return;
    }
    emit send_start_undo_all(undo.count(), QString());
    // Stopped like a pass, between two steps.
    undo.run(
        [this](const XUndoStep &step) {
            emit send_undo_step(step.iIndex, step.iCount, step.strWhat, step.path(), step.from(), step.iCode,
                                step.strInfo);
        },
        [this] { return m_stopRequested.load(); });
    if (undo.stopped())
        m_stopped.store(true);
    // A journal refused as a whole (a pass or another undo holds it, a damaged line) reports
    // no step; steps refused as outside the pass leave a word as well. A stop says so itself.
    if (!undo.stopped() && !undo.info().isEmpty())
        emit send_start_undo_all(0, undo.info());
    emit send_finish_undo_all(undo.iUndone, undo.iFailed, undo.iRefused, undo.iFolders);
}
