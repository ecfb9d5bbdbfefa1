// The one loop of a preview or a tidy: the reads made ahead, the plans of the files that belong
// together (settled before the first of them is handled), the batches of intents declared in the
// journal ahead of their files, each row's step in list order, and the end of the pass (intents
// given up, readers let go, the flush, the journal's end line).

#include "engine/xpassrun.h"

#include <QList>

#include <algorithm>
#include <memory>
#include <vector>

#include "engine/xfilerecord.h"
#include "engine/xgroups.h"
#include "engine/xprediction.h"
#include "engine/xreadahead.h"
#include "engine/xtidypass.h"
#include "index/xlibraryindex.h"
#include "timesrc/takeout.h"

namespace {

/// The reads of the first iTotal rows, started ahead of the pass; none when read-ahead is off.
std::unique_ptr<XReadAhead> startReadAhead(XPassRows &rows, int iTotal, XPassObserver &observer,
                                           const XPath &settings, bool bPassWrites)
{
    const int pool = XReadAhead::configuredPoolSize();
    if (pool <= 0 || iTotal <= 0)
        return nullptr;
    const auto stop = [&observer] { return observer.stopRequested(); };
    if (auto source = rows.pathSource()) {
        // Rows still being listed: the readers ask for each path as they come to it.
        return std::make_unique<XReadAhead>(
            [source, iTotal](int i, QString &path) { return i < iTotal && source(i, path); }, pool, 0, stop,
            settings.MoreFileTypes, bPassWrites, settings.DateFromExport);
    }
    QStringList paths;
    paths.reserve(iTotal);
    for (int i = 0; i < iTotal; ++i)
        paths << rows.path(i);
    return std::make_unique<XReadAhead>(paths, pool, 0, stop, settings.MoreFileTypes, bPassWrites,
                                        settings.DateFromExport);
}

void count(int iCode, const XFileRecord *record, XPassSummary &summary)
{
    if (iCode == 0) {
        ++summary.iSuccess;
        return;
    }
    if (iCode < 0) {
        ++summary.iFail;
        return;
    }
    ++summary.iIgnore;
    // Every skip gives its reason; the summary tells them apart by it.
    const QString reason = record ? record->strSkipReason : QString();
    if (reason.startsWith(inLibraryReasonPrefix()))
        ++summary.iSkipLibrary;
    else if (reason == sameContentsReason())
        ++summary.iSkipSame;
    else if (reason == inPlaceReason())
        ++summary.iSkipInPlace;
    else if (record && reason == noCaptureTimeReason(*record))
        ++summary.iSkipNoTime;
    else
        ++summary.iSkipName;
}

/// One pass in progress: the state the loop's steps share.
class Loop
{
public:
    struct Options {
        bool bLeaveReaders;
        bool bJournalled;
        bool bGrouping;
    };
    Loop(XPassRun::Mode mode, const XPath &settings, XPassRows &rows, XPassObserver &observer, int iTotal,
         Options options)
        : m_tidy(mode == XPassRun::Tidy), m_settings(settings), m_rows(rows), m_observer(observer),
          m_total(iTotal), m_options(options), m_prediction(settings)
    {
        // Only a list counted ahead says how many rows come (a list still being found may not).
        if (!m_tidy && rows.count() >= 0)
            m_prediction.expectRows(std::min(iTotal, rows.count()));
    }

    XPassSummary run()
    {
        // Every tidy is journalled so that it can be undone; without a journal no file changes.
        if (m_tidy && m_options.bJournalled && m_pass.openJournal(m_settings) != 0)
            m_observer.journalUnavailable(m_pass.destinationBusy());
        if (!openLibrary()) {
            m_summary.bStopped = true;
            finish(0);
            return m_summary;
        }
        m_ahead = startReadAhead(m_rows, m_total, m_observer, m_settings, m_tidy);
        findClusters();
        int i = 0;
        for (; i < m_total && m_rows.has(i); ++i) {
            if (m_observer.stopRequested() || !declareAhead(i)) {
                m_summary.bStopped = true;
                break;
            }
            m_observer.rowStarted(i);
            if (!takeRead(i)) {
                m_summary.bStopped = true;
                break;
            }
            XFileRecord *record = recordAt(i);
            const int iCode = step(record, i);
            count(iCode, record, m_summary);
            ++m_summary.iHandled;
            m_observer.rowFinished(i, record, iCode);
            m_rows.release(i + 1);
        }
        finish(i);
        return m_summary;
    }

private:
    /// One row's step. A row without a record, or an exception from below, fails that row only.
    int step(XFileRecord *record, int i)
    {
        if (!record)
            return -1;
        try {
            // A group clashes and skips as one: the first of it handled decides for the rest.
            const int group = m_plan.groupOf(i);
            const auto decided = m_decisions.constFind(group);
            if (group >= 0 && decided != m_decisions.constEnd()) {
                record->namePlan.bSkipWithGroup = decided->bSkip;
                record->namePlan.iGroupNumber = decided->iNumber;
                record->namePlan.strDecidedBy = decided->strLeader;
            }
            record->namePlan.bClashWithGroup = group >= 0 && decided == m_decisions.constEnd();
            int iCode;
            if (m_tidy) {
                iCode = record->execute(m_settings, &m_pass);
            } else {
                iCode = record->prepare(m_settings);
                // The preview settles what the tidy would do with the row, in the order the tidy
                // goes, with the group's decision as the tidy takes it.
                if (iCode >= 0 && record->namePlan.bSkipWithGroup) {
                    record->iPredict = OutcomeSkip;
                    record->strDstFinal = record->strDstName;
                    record->strSkipReason = groupSkipReason(record->namePlan.strDecidedBy);
                } else {
                    if (iCode >= 0 && record->namePlan.iGroupNumber > 0)
                        record->strDstName = numberedName(record->strDstName, record->namePlan.iGroupNumber);
                    m_prediction.predict(*record, iCode);
                }
            }
            if (group >= 0 && decided == m_decisions.constEnd() && iCode >= 0) {
                XGroupDecision decision;
                decision.bSkip = m_tidy ? iCode == 1 : record->iPredict == OutcomeSkip;
                decision.iNumber = renameNumberOf(record->strDstName, record->strDstFinal);
                decision.strLeader = record->fiSrc.fileName();
                // A file that failed on its own decides nothing; nor does one without a time.
                if (m_tidy ? iCode >= 0 : record->iPredict != OutcomeFail && record->iPredict != OutcomeUnreadable)
                    m_decisions.insert(group, decision);
            }
            return iCode;
        } catch (...) {
            return -1;
        }
    }

    /// The record of row j with the plan the pass settled for it (the default one without).
    /// The first row of a cluster asked for has its cluster planned first; null when a stop
    /// came while the cluster's reads were waited for (m_planStopped then ends the pass).
    XFileRecord *recordAt(int j)
    {
        if (j >= m_planApplied) {
            const int cluster = m_clusterOf.value(j, -1);
            if (cluster >= 0 && !m_clusterPlanned.at(size_t(cluster)) && !planCluster(cluster))
                return nullptr;
        }
        XFileRecord *record = m_rows.record(j);
        if (record && j >= m_planApplied) {
            record->namePlan = m_plan.planOf(j);
            m_planApplied = j + 1;
        }
        return record;
    }

    /// Files that belong together, and the bursts of a rule with {seq}: which rows are planned
    /// together, from their paths alone. Rows still being listed are handled one by one, unplanned.
    void findClusters()
    {
        if (!m_options.bGrouping || m_rows.count() < 0)
            return;
        m_clusters = XGroupPlan::clusters(m_settings, m_total, [this](int j) { return m_rows.path(j); });
        m_clusterPlanned.assign(m_clusters.size(), false);
        for (int c = 0; c < m_clusters.size(); ++c) {
            for (const int j : std::as_const(m_clusters.at(c)))
                m_clusterOf.insert(j, c);
        }
    }

    /// Plans a cluster from the reads of its rows, taken now (with those of the rows between,
    /// kept for their turns). False when a stop came while a read was waited for.
    bool planCluster(int c)
    {
        m_clusterPlanned[size_t(c)] = true;
        const QList<int> &rows = m_clusters.at(c);
        const int last = rows.last();
        if (m_ahead) {
            for (int j = m_readsTaken; j <= last; ++j) {
                bool abandoned = false;
                auto read = m_options.bLeaveReaders
                    ? m_ahead->takeUnlessStopped(j, abandoned, [this, j] { m_observer.readWaiting(j); },
                                                 XPassRun::kSlowReadSeconds * 1000)
                    : m_ahead->take(j);
                m_readsTaken = j + 1;
                if (abandoned || m_observer.stopRequested()) {
                    m_readAbandoned = m_readAbandoned || abandoned;
                    m_planStopped = true;
                    return false;
                }
                m_stored.insert(j, std::move(read));
            }
        } else {
            for (const int j : rows) {
                if (m_observer.stopRequested()) {
                    m_planStopped = true;
                    return false;
                }
                auto read = std::make_shared<XSourceRead>(readSource(m_rows.path(j), m_settings.MoreFileTypes));
                read->recheck = m_tidy;
                m_stored.insert(j, std::move(read));
            }
        }
        m_plan.build(m_settings, rows, [this](int j) { return m_rows.path(j); },
                     [this](int j) { return m_stored.value(j); });
        return true;
    }

    /// Hands row j its read made ahead, once. False when a stop came while it was waited for:
    /// the pass ends at once, and the reader is left behind.
    bool takeRead(int j)
    {
        XFileRecord *planned = recordAt(j);
        if (m_planStopped)
            return false;
        // A read taken for a cluster's plan is the row's own.
        if (const auto kept = m_stored.constFind(j); kept != m_stored.constEnd()) {
            if (planned)
                planned->preRead = kept.value();
            m_stored.erase(kept);
            return true;
        }
        if (!m_ahead || j < m_readsTaken)
            return true;
        XFileRecord *record = planned;
        bool abandoned = false;
        // A driver that lets its readers go may also leave a read in hand at once; the others
        // finish every row they announced.
        auto read = m_options.bLeaveReaders
            ? m_ahead->takeUnlessStopped(
                j, abandoned, [this, j] { m_observer.readWaiting(j); }, XPassRun::kSlowReadSeconds * 1000)
            : m_ahead->take(j);
        m_readsTaken = j + 1;
        if (abandoned) {
            m_readAbandoned = true;
            return false;
        }
        if (record)
            record->preRead = std::move(read);
        return true;
    }

    /// A tidy declares the intents of a batch of rows in its journal with one flush before it
    /// changes the first of them, and declares the next batch while the last rows of this one
    /// are still to come, so that its flush runs meanwhile. False when a stop came while the
    /// batch's reads were waited for: nothing of it was declared or touched.
    bool declareAhead(int i)
    {
        if (!m_tidy || !m_pass.journal()->isOpen() || m_declared - i >= XTidyPass::kDeclareAhead
            || m_declared >= m_total || !m_rows.has(m_declared))
            return true;
        // Rows that the last batch's time limit left undeclared come first.
        const int from = std::max(m_declared, i);
        QList<XFileRecord *> batch;
        for (int j = from; j < m_total && j - from < XTidyPass::kBatchFiles && m_rows.has(j); ++j) {
            if (!takeRead(j))
                return false;
            batch.append(recordAt(j));
        }
        try {
            m_declared = from + m_pass.declare(batch, m_settings);
        } catch (...) {
            // Left to be declared on its own when its turn comes.
            m_declared = from + 1;
        }
        return true;
    }

    /// SkipInLibrary: the library's index, built or refreshed by a status walk before the first
    /// row (the folders changed since they were read). False when a stop came during the walk (what
    /// it walked is kept for next time).
    bool openLibrary()
    {
        if (!m_settings.SkipInLibrary || m_settings.OnlyModFileTime || m_total <= 0
            || (m_tidy && m_pass.journalFailed()))
            return true;
        m_library = std::make_unique<XLibraryIndex>(m_settings.DstPath);
        m_library->open();
        // Only the folders whose entries changed since they were read (xlibraryindex.h).
        const int walked = m_library->refresh([this](qint64 files) { return m_observer.indexProgress(files); },
                                              false, XLibraryIndex::Walk::Trusting);
        if (!m_library->problem().isEmpty())
            m_observer.indexProblem(m_library->problem());
        if (walked > 0)
            return false;
        m_library->prepareLookups();
        m_reported = m_library->problem();
        m_pass.setLibrary(m_library.get());
        m_prediction.setLibrary(m_library.get());
        return true;
    }

    /// The end of the pass after iNext rows.
    void finish(int iNext)
    {
        if (m_library) {
            m_library->commit();
            // A failure during the pass is told once.
            if (m_library->problem() != m_reported)
                m_observer.indexProblem(m_library->problem());
        }
        if (m_tidy) {
            // Intents declared for rows a stop left alone are closed as given up.
            QList<XFileRecord *> notReached;
            for (int j = iNext; j < m_declared && j < m_total; ++j)
                notReached.append(m_rows.record(j));
            m_pass.abandon(notReached);
        }
        // A pass ended early may leave a reader in a read that never ends (a dead network
        // share, a failing disk): it is let go rather than waited for. A pass that took every
        // row joins its readers.
        if (m_ahead && iNext < m_total && m_rows.has(iNext) && (m_options.bLeaveReaders || m_readAbandoned)) {
            m_ahead.release()->abandon(); // its threads still use it: never deleted
            m_summary.bReadersLeft = true;
        }
        m_ahead.reset();
        if (!m_tidy)
            return;
        // The summary reports what is on disk: one flush per file system written, before it.
        m_summary.bFlushFailed = m_pass.flush() != 0;
        m_summary.recoveryReports = m_pass.recoveryReports();
        XJournal *journal = m_pass.journal();
        m_summary.bJournalFailed = m_pass.journalFailed()
            || (journal->isOpen() && journal->finish(m_summary.iSuccess, m_summary.iFail, m_summary.iIgnore) != 0);
        m_summary.strJournalFile = journal->fileName();
    }

    const bool m_tidy;
    const XPath &m_settings;
    XPassRows &m_rows;
    XPassObserver &m_observer;
    const int m_total;
    const Options m_options;
    bool m_readAbandoned = false; ///< a stop came while a read was waited for
    XTidyPass m_pass;
    XPrediction m_prediction;
    std::unique_ptr<XReadAhead> m_ahead;
    std::unique_ptr<XLibraryIndex> m_library;
    QString m_reported; ///< the library's problem told already
    XPassSummary m_summary;
    int m_declared = 0;   ///< rows whose intents are in the journal (or that need none)
    int m_readsTaken = 0; ///< rows handed their read made ahead
    XGroupPlan m_plan;
    QList<QList<int>> m_clusters;        ///< the rows planned together (XGroupPlan::clusters)
    QHash<int, int> m_clusterOf;         ///< by row
    std::vector<bool> m_clusterPlanned;
    bool m_planStopped = false;          ///< a stop came while a cluster's reads were waited for
    int m_planApplied = 0;               ///< rows whose records have their plans
    QHash<int, std::shared_ptr<const XSourceRead>> m_stored; ///< reads taken for a plan, by row
    QHash<int, XGroupDecision> m_decisions; ///< by group
};

} // namespace

QString skipBreakdown(const XPassSummary &summary)
{
    const std::pair<int, QString> kinds[] = {
        {summary.iSkipLibrary, QStringLiteral("库中已有")},
        {summary.iSkipSame, sameContentsReason()},
        {summary.iSkipNoTime, QStringLiteral("没有拍摄时间")},
        {summary.iSkipInPlace, inPlaceReason()},
        {summary.iSkipName, sameNameReason()},
    };
    QStringList parts;
    for (const auto &[count, what] : kinds) {
        if (count > 0)
            parts << what + QString::number(count);
    }
    if (parts.isEmpty() || (parts.size() == 1 && summary.iSkipLibrary == 0))
        return QString();
    return QStringLiteral("（") + parts.join(QStringLiteral("，")) + QStringLiteral("）");
}

XPassRun::XPassRun(Mode mode, const XPath &settings) : m_mode(mode), m_settings(settings) {}

XPassSummary XPassRun::run(XPassRows &rows, XPassObserver &observer, int iLimit)
{
    // Rows still being listed are bounded by the limit alone.
    const int total = rows.count() < 0 ? std::max(iLimit, 0) : std::clamp(iLimit, 0, rows.count());
    // The export sidecars of this pass are looked for in its own listings of their folders, on
    // this thread and on the readers it starts; the next pass lists them again.
    const XTakeoutPassScope takeoutScope(m_settings.DateFromExport ? XTakeoutPassScope::newPass() : nullptr);
    return Loop(m_mode, m_settings, rows, observer, total, {m_bLeaveReaders, m_bJournalled, m_bGrouping}).run();
}

int XPassRun::executeAlone(XFileRecord &record, const XPath &settings)
{
    XTidyPass single;
    int code = record.execute(settings, &single);
    if (single.flush() != 0 && code == 0) {
        record.strError = QStringLiteral("未能写入磁盘");
        code = -1;
    }
    return code;
}
