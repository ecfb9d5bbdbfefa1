#pragma once
// Runs the prepare and execute passes over the rows of the file list, away from the GUI thread.

#include <atomic>

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include "engine/xpassrun.h"
#include "rules/xpath.h"

class QTreeWidget;
class QFileTreeItem;

class XFileWorker : public QObject
{
    Q_OBJECT
public:
    explicit XFileWorker(QObject *parent = nullptr);

    /// Fixes the rows and the settings of the next pass. Called in the GUI thread before the
    /// request is emitted, so the worker never reads the widget or the shared settings from its
    /// own thread. Without it the slots walk the visible rows of the widget they are given with
    /// the process-wide settings (only safe when called in the widget's thread).
    void setPass(const QList<QFileTreeItem *> &rows, const XPath &settings);

    /// Asks the pass to end before its next row; the row in hand is finished first, so every
    /// file is either fully handled or untouched. Safe from any thread: the worker's own loop is
    /// busy for the whole pass, so a queued request would only arrive after it. A request made
    /// before the pass starts ends it before its first row. The end-of-pass signal still comes,
    /// with the counts of the rows handled.
    void requestStop();
    /// True once a pass or an undo has ended early on a stop request, leaving rows or entries
    /// unvisited.
    bool wasStopped() const;
    /// After send_finish_execute_all: the flush that makes the pass's writes durable failed, so
    /// the results it reported may not survive a crash. Read in the slot of that signal.
    bool flushFailed() const { return m_flushFailed; }
    /// After send_finish_execute_all: left-overs of an interrupted earlier pass that this pass
    /// found and could not put back, one line each (see XTidyPass::recoveryReports).
    QStringList recoveryReports() const { return m_recoveryReports; }
    /// After send_finish_execute_all: the journal of that pass (empty when it had none), and
    /// whether it could be written in full.
    QString journalFile() const { return m_journalFile; }
    bool journalFailed() const { return m_journalFailed; }
    /// After send_finish_execute_all: how the pass ended, with its skips by kind.
    const XPassSummary &summary() const { return m_summary; }

signals:
    void send_start_prepare_all();
    void send_start_prepare(QFileTreeItem *item);
    void send_finish_prepare(QFileTreeItem *item, int iCode, const QString &strInfo);
    void send_finish_prepare_all(int iSuccess, int iFail, int iIgnore);
    void send_start_execute_all();
    void send_start_execute(QFileTreeItem *item);
    void send_finish_execute(QFileTreeItem *item, int iCode, const QString &strInfo);
    void send_finish_execute_all(int iSuccess, int iFail, int iIgnore);
    /// Under SkipInLibrary, before the first row: the walk of the library's index has seen
    /// iFiles files so far; strProblem why the index cannot be used as it is, and what is done
    /// instead.
    void send_index_progress(qint64 iFiles);
    void send_index_problem(const QString &strProblem);
    /// Undo of a journal: its start (iCount entries; strInfo why nothing can be undone, then
    /// the end follows at once), one step each, its end.
    void send_start_undo_all(int iCount, const QString &strInfo);
    void send_undo_step(int iIndex, int iCount, const QString &strWhat, const QString &strPath,
                        const QString &strFrom, int iCode, const QString &strInfo);
    /// iUndone counts files and the like; iFolders the empty folders of the pass removed.
    void send_finish_undo_all(int iUndone, int iFailed, int iRefused, int iFolders);

public slots:
    void on_prepare(QTreeWidget *tw);
    void on_execute(QTreeWidget *tw, int iCount);
    /// Undoes the journal (empty: the newest one not undone yet), reporting every step.
    void on_undo(const QString &strJournal);

private:
    QList<QFileTreeItem *> passRows(QTreeWidget *tw) const;
    /// Runs a preview or a tidy (iMode an XPassRun::Mode) over the rows, told as the signals.
    XPassSummary runPass(int iMode, QTreeWidget *tw, int iLimit);

    QList<QFileTreeItem *> m_rows;
    XPath m_settings;
    bool m_hasPass = false;
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_stopped{false};
    bool m_flushFailed = false;
    QStringList m_recoveryReports;
    QString m_journalFile;
    bool m_journalFailed = false;
    XPassSummary m_summary;
};
