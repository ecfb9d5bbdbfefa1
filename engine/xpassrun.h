#pragma once
// The one owner of a preview or a tidy: from the journal's opening to the summary, over rows
// that the window, the command line or a benchmark hand it, with what happens told to an
// observer. Whatever belongs to a pass as a whole (journal, read-ahead, batches of intents,
// stop, abandon, flush, the exception guard) lives here, once.

#include <QString>
#include <QStringList>

#include <climits>
#include <functional>

#include "rules/xpath.h"

struct XFileRecord;

/// The rows of a pass, in the order they are handled.
class XPassRows
{
public:
    virtual ~XPassRows() = default;
    /// How many rows there are, or -1 while a listing still finds them (see has).
    virtual int count() const = 0;
    /// Row i exists; for rows still being listed, waits until it is found or the listing ends.
    virtual bool has(int i) { return i < count(); }
    /// For rows still being listed: their paths for the reads made ahead, from any thread (see
    /// XReadAhead::PathSource). Rows counted in advance give none: their paths are taken here.
    virtual std::function<bool(int, QString &)> pathSource() { return {}; }
    /// The source path of row i, for the reads made ahead; asked before the record is.
    virtual QString path(int i) const = 0;
    /// The record of row i (null: the row fails). Asked in increasing order; it stays valid
    /// until release(i) or the end of the run.
    virtual XFileRecord *record(int i) = 0;
    /// The pass is done with the records of every row before i.
    virtual void release(int i) { Q_UNUSED(i); }
};

/// What a driver hears of a pass, on the pass's own thread.
class XPassObserver
{
public:
    virtual ~XPassObserver() = default;
    /// Asked before each row and while a read is waited for: true ends the pass there, with
    /// every file handled whole or untouched.
    virtual bool stopRequested() { return false; }
    /// A tidy's journal could not be opened (another pass or undo holds the destination, or
    /// the file cannot be created): every row will fail and nothing will be changed.
    virtual void journalUnavailable(bool bBusy) { Q_UNUSED(bBusy); }
    virtual void rowStarted(int i) { Q_UNUSED(i); }
    /// The read of row i has lasted kSlowReadSeconds and is still waited for.
    virtual void readWaiting(int i) { Q_UNUSED(i); }
    /// SkipInLibrary: the walk of the library's index has seen files so far (built on first
    /// use, refreshed after). True stops the pass there, before any row.
    virtual bool indexProgress(qint64 files)
    {
        Q_UNUSED(files);
        return stopRequested();
    }
    /// The library's index cannot be used as it is: why, and what is done instead (rebuilt, in
    /// memory for this pass, or the pass goes on without skipping what the library has).
    virtual void indexProblem(const QString &problem) { Q_UNUSED(problem); }
    /// Row i is done: iCode 0 done, -1 failed, 1 skipped (a preview: prepared or not).
    virtual void rowFinished(int i, XFileRecord *record, int iCode)
    {
        Q_UNUSED(i);
        Q_UNUSED(record);
        Q_UNUSED(iCode);
    }
};

/// How a pass ended.
struct XPassSummary {
    int iSuccess = 0;
    int iFail = 0;
    int iIgnore = 0;
    int iHandled = 0;            ///< rows finished
    // How the skipped rows (iIgnore) ended, by their reason; they add up to iIgnore.
    int iSkipSame = 0;           ///< the same bytes were at its name
    int iSkipLibrary = 0;        ///< the library has the same bytes elsewhere (SkipInLibrary)
    int iSkipNoTime = 0;         ///< no usable capture time
    int iSkipInPlace = 0;        ///< already where it belongs
    int iSkipName = 0;           ///< its name was taken (the skip option), or any other reason
    bool bStopped = false;       ///< a stop ended it before its last row
    bool bFlushFailed = false;   ///< what it wrote may not survive a crash
    bool bJournalFailed = false; ///< a tidy's journal could not be created or written in full
    bool bReadersLeft = false;   ///< a read that hung was left behind (see XReadAhead::abandon)
    QString strJournalFile;      ///< empty when none was created
    QStringList recoveryReports; ///< left-overs of an earlier pass that could not be put back
};

/// How the skipped rows ended, for the summary: "（库中已有2，目标处已有相同的文件1）", the kinds
/// with a count only; empty while every skip is of one kind other than the library's (the
/// count alone then says it).
QString skipBreakdown(const XPassSummary &summary);

class XPassRun
{
public:
    enum Mode { Preview, Tidy };

    /// A read waited for longer than this is told to the observer.
    static constexpr int kSlowReadSeconds = 3;

    /// settings: what the pass takes at its start, copied.
    XPassRun(Mode mode, const XPath &settings);

    /// For a process that ends right after the pass: a stop also ends the wait for a read in
    /// hand (a dead share, a failing disk), leaving that row untouched, and a pass ended early
    /// lets its readers go rather than wait for the reads they have in hand. Otherwise every
    /// row announced is finished and the readers are joined.
    void setLeaveReaders(bool bLeave) { m_bLeaveReaders = bLeave; }

    /// A tidy without its journal cannot be undone: only the benchmarks run one, as the
    /// baseline of what the journal costs.
    void setJournalled(bool bJournalled) { m_bJournalled = bJournalled; }

    /// Files that belong together (a RAW and its JPEG, a Live Photo's still and movie, an edited
    /// version and its original) move as one, and a rule's {seq} numbers bursts; only the
    /// benchmarks turn it off, as the baseline of what it costs.
    void setGrouping(bool bGrouping) { m_bGrouping = bGrouping; }

    /// Whether a pass under settings wants its rows counted in advance rather than still being
    /// listed: a file-name rule, or the phone and camera formats (where files belong together),
    /// is settled from every row before the first; over rows still being listed each file is
    /// named and filed alone.
    static bool wantsWholeList(const XPath &settings)
    {
        return !settings.OnlyModFileTime && (!settings.FileNameRule.isEmpty() || settings.MoreFileTypes);
    }

    /// Runs the pass over the first iLimit rows (a limit below 1 handles none).
    XPassSummary run(XPassRows &rows, XPassObserver &observer, int iLimit = INT_MAX);

    /// The execute step of one file as a pass of its own, without a journal, flushed at its
    /// end: a failed flush fails the file. 0, -1 or 1 as the step gives.
    static int executeAlone(XFileRecord &record, const XPath &settings);

private:
    Mode m_mode;
    XPath m_settings;
    bool m_bLeaveReaders = false;
    bool m_bJournalled = true;
    bool m_bGrouping = true;
};
