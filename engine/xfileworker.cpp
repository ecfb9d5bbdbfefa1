// The worker's passes over the rows (prepare, execute, undo), with the read-ahead of the sources,
// the counters and the progress signals.

#include "engine/xfileworker.h"

#include <QMetaType>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include "engine/qfiletreeitem.h"
#include "engine/xfilerecord.h"
#include "engine/xprediction.h"
#include "engine/xreadahead.h"
#include "engine/xtidypass.h"
#include "history/xundo.h"

#include <algorithm>
#include <memory>

namespace {

enum class Step { Prepare, Execute };

// One file's step. A row without a record, or an exception from below, counts as a failure of
// that row only: the pass goes on.
int runStep(QFileTreeItem *item, Step step, const XPath *settings, XTidyPass *pass = nullptr)
{
    XFileRecord *record = item ? item->record() : nullptr;
    if (!record)
        return -1;
    try {
        if (step == Step::Prepare)
            return settings ? record->prepare(*settings) : record->prepare();
        const XPath *used = settings ? settings : XPath::instance();
        return used ? record->execute(*used, pass) : -1;
    } catch (...) {
        return -1;
    }
}

// Adds one to the counter of the code's class; negative failed, positive skipped.
void count(int iCode, int &iSuccess, int &iFail, int &iIgnore)
{
    if (iCode == 0)
        ++iSuccess;
    else if (iCode < 0)
        ++iFail;
    else
        ++iIgnore;
}

// The reads of the first limit rows, started ahead of the pass; none when read-ahead is off.
std::unique_ptr<XReadAhead> startReadAhead(const QList<QFileTreeItem *> &rows, int limit,
                                           const std::atomic<bool> &stop, const XPath *settings, bool passWrites)
{
    const int pool = XReadAhead::configuredPoolSize();
    if (pool <= 0 || limit <= 0)
        return nullptr;
    QStringList paths;
    paths.reserve(std::min<qsizetype>(rows.size(), limit));
    for (QFileTreeItem *item : rows) {
        if (paths.size() >= limit)
            break;
        const XFileRecord *record = item ? item->record() : nullptr;
        paths << (record ? record->fiSrc.filePath() : QString());
    }
    return std::make_unique<XReadAhead>(paths, pool, 0, [&stop] { return stop.load(); },
                                        settings && settings->MoreFileTypes, passWrites);
}

// Hands row i its read made ahead, just before its step.
void takeRead(XReadAhead *ahead, QFileTreeItem *item, int i)
{
    XFileRecord *record = item ? item->record() : nullptr;
    if (ahead && record)
        record->preRead = ahead->take(i);
}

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

bool XFileWorker::stopBeforeRow()
{
    if (!m_stopRequested.load())
        return false;
    m_stopped.store(true);
    return true;
}

void XFileWorker::on_prepare(QTreeWidget *tw)
{
    emit send_start_prepare_all();
    int iSuccess = 0, iFail = 0, iIgnore = 0;
    const XPath *settings = m_hasPass ? &m_settings : nullptr;
    const QList<QFileTreeItem *> rows = passRows(tw);
    // The preview settles what the tidy would do with each row, in list order as the tidy goes.
    const XPath *used = settings ? settings : XPath::instance();
    XPrediction prediction(used ? *used : XPath());
    const std::unique_ptr<XReadAhead> ahead = startReadAhead(rows, int(rows.size()), m_stopRequested, used, false);
    int row = 0;
    for (QFileTreeItem *item : rows) {
        if (stopBeforeRow())
            break;
        emit send_start_prepare(item);
        takeRead(ahead.get(), item, row++);
        const int iCode = runStep(item, Step::Prepare, settings);
        if (used && item && item->record())
            prediction.predict(*item->record(), iCode);
        count(iCode, iSuccess, iFail, iIgnore);
        emit send_finish_prepare(item, iCode, resultText(iCode));
    }
    emit send_finish_prepare_all(iSuccess, iFail, iIgnore);
}

void XFileWorker::on_execute(QTreeWidget *tw, int iCount)
{
    emit send_start_execute_all();
    int iSuccess = 0, iFail = 0, iIgnore = 0;
    const XPath *settings = m_hasPass ? &m_settings : nullptr;
    const QList<QFileTreeItem *> rows = passRows(tw);
    XTidyPass pass;
    // Every pass is journalled so that it can be undone; without a journal no file is changed.
    if (const XPath *used = settings ? settings : XPath::instance())
        pass.openJournal(*used);
    // A limit below 1 handles no row rather than every row.
    int remaining = iCount;
    const std::unique_ptr<XReadAhead> ahead =
        startReadAhead(rows, iCount, m_stopRequested, settings ? settings : XPath::instance(), true);
    int row = 0;
    int declared = 0; // rows whose intents are in the journal (or that need none)
    int readsTaken = 0;
    const XPath *planWith = settings ? settings : XPath::instance();
    for (QFileTreeItem *item : rows) {
        if (remaining <= 0 || stopBeforeRow())
            break;
        // The intents of the next batch of rows go to the journal together, with one flush,
        // declared while the rows before it are still to come so that the flush runs meanwhile.
        if (declared - row < XTidyPass::kDeclareAhead && declared < rows.size() && declared - row < remaining
            && planWith && pass.journal()->isOpen()) {
            QList<XFileRecord *> batch;
            for (int j = declared; j < rows.size() && j - row < remaining && j - declared < XTidyPass::kBatchFiles; ++j) {
                if (j >= readsTaken) {
                    takeRead(ahead.get(), rows.at(j), j);
                    readsTaken = j + 1;
                }
                batch.append(rows.at(j) ? rows.at(j)->record() : nullptr);
            }
            try {
                declared += pass.declare(batch, *planWith);
            } catch (...) {
                // Left to be declared on its own when its turn comes.
                declared = std::max(declared, row) + 1;
            }
        }
        emit send_start_execute(item);
        if (row >= readsTaken) {
            takeRead(ahead.get(), item, row);
            readsTaken = row + 1;
        }
        ++row;
        const int iCode = runStep(item, Step::Execute, settings, &pass);
        count(iCode, iSuccess, iFail, iIgnore);
        emit send_finish_execute(item, iCode, resultText(iCode));
        --remaining;
    }
    QList<XFileRecord *> notReached;
    for (int j = row; j < declared && j < rows.size(); ++j)
        notReached.append(rows.at(j) ? rows.at(j)->record() : nullptr);
    pass.abandon(notReached);
    // The summary reports what is on disk: one flush per file system written, before it.
    m_flushFailed = pass.flush() != 0;
    m_recoveryReports = pass.recoveryReports();
    m_journalFailed = pass.journalFailed() || (pass.journal()->isOpen() && pass.journal()->finish(iSuccess, iFail, iIgnore) != 0);
    m_journalFile = pass.journal()->fileName();
    emit send_finish_execute_all(iSuccess, iFail, iIgnore);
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
