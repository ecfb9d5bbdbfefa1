// The worker: the passes over the rows (prepare, execute) and the undo of a journal, run by their
// owners in the core and told to the window as the progress signals.

#include "app/xfileworker.h"

#include <QFileInfo>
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
#include <deque>
#include <memory>
#include <functional>

namespace {

/// The rows of the list. A row that carries a record of its own is handled with it; for the
/// others (the window's rows) a record is made from the listed path at the row's turn and
/// dropped once the pass is done with it, so that a big list holds records only for the rows
/// in hand and what each row shows stays in its compact facts.
class ItemRows : public XPassRows
{
public:
    explicit ItemRows(const QList<QFileTreeItem *> &items) : m_items(items) {}
    int count() const override { return int(m_items.size()); }
    QString path(int i) const override
    {
        const QFileTreeItem *item = m_items.at(i);
        if (!item)
            return QString();
        if (const XFileRecord *record = item->record())
            return record->fiSrc.filePath();
        return item->listedPath();
    }
    XFileRecord *record(int i) override
    {
        QFileTreeItem *item = m_items.at(i);
        if (!item)
            return nullptr;
        if (XFileRecord *record = item->record())
            return record;
        while (m_first + int(m_held.size()) <= i) {
            const int row = m_first + int(m_held.size());
            std::unique_ptr<XFileRecord> made;
            if (QFileTreeItem *at = m_items.at(row); at && !at->record()) {
                made = std::make_unique<XFileRecord>();
                made->fiSrc = QFileInfo(at->listedPath());
            }
            m_held.push_back(std::move(made));
        }
        return m_held.at(std::size_t(i - m_first)).get();
    }
    void release(int i) override
    {
        while (m_first < i && !m_held.empty()) {
            m_held.pop_front();
            ++m_first;
        }
        if (m_held.empty())
            m_first = std::max(m_first, i);
    }
    QFileTreeItem *item(int i) const { return m_items.at(i); }

private:
    const QList<QFileTreeItem *> &m_items;
    std::deque<std::unique_ptr<XFileRecord>> m_held;
    int m_first = 0; ///< the row of m_held's first record
};

/// Turns what the pass tells into the worker's signals, in the order the window expects them.
class SignalObserver : public XPassObserver
{
public:
    using Started = std::function<void(QFileTreeItem *)>;
    using Finished = std::function<void(QFileTreeItem *, int, const QString &)>;
    SignalObserver(XFileWorker &worker, const ItemRows &rows, const std::atomic<bool> &stop, Started started,
                   Finished finished)
        : m_worker(worker), m_rows(rows), m_stop(stop), m_started(std::move(started)), m_finished(std::move(finished))
    {
    }
    bool stopRequested() override { return m_stop.load(); }
    bool indexProgress(qint64 files) override
    {
        // Told every thousand files or so: a big library's walk queues a few hundred of these.
        emit m_worker.send_index_progress(files);
        return stopRequested();
    }
    void indexProblem(const QString &problem) override { emit m_worker.send_index_problem(problem); }
    void rowStarted(int i) override { m_started(m_rows.item(i)); }
    void rowFinished(int i, XFileRecord *record, int iCode) override
    {
        // What the row shows is taken here, while the record is at hand; the window takes it
        // over after the finish signal.
        QFileTreeItem *item = m_rows.item(i);
        if (item && record)
            item->publishFacts(XRowFacts::fromRecord(*record, item->name(), &m_pool));
        m_finished(item, iCode, resultText(iCode));
    }

private:
    XFileWorker &m_worker;
    const ItemRows &m_rows;
    const std::atomic<bool> &m_stop;
    Started m_started;
    Finished m_finished;
    QSet<QString> m_pool; ///< the texts rows share, for this pass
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
        *this, rows, m_stopRequested,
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
    m_summary = summary;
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
