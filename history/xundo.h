#pragma once
// Undo of a tidy from its journal: the entries are undone newest first, each only while the
// disk still holds what the pass left, and each one reported. An undo checks the present state
// before every step, so it can be interrupted at any point and run again.

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

#include "history/xjournal.h"

namespace undo {
struct Outcome;
}

/// What an undo did with one entry of a journal: one row of its report.
struct XUndoStep {
    XJournalEntry::Kind kind = XJournalEntry::Damaged;
    int iIndex = 0;        ///< 1 for the first entry undone (the journal's last), up to iCount
    int iCount = 0;
    int iLine = 0;         ///< the entry's line in the journal
    /// "移回", "删除副本", "恢复时间", "恢复被替换的文件", "删除文件夹" or "日志行".
    QString strWhat;
    /// The path the entry gives back or removes: a moved file's source, a copy, a file whose
    /// times are reverted, a replaced file's name, a folder.
    QByteArray baPath;
    /// Where a moved file is taken back from (its destination), or a replaced file (the trash).
    QByteArray baFrom;
    /// 0 undone; 1 refused, left alone for good (changed since, already gone); -1 failed, a
    /// later undo of the journal tries again.
    int iCode = 0;
    QString strInfo;       ///< why, for the user

    QString path() const;
    QString from() const;
};

class XUndo
{
public:
    using Reporter = std::function<void(const XUndoStep &)>;

    /// Reads the journal. 0; -1 when it cannot be read; 1 when it was undone already. info()
    /// says why.
    int open(const QString &file);
    /// Entries to undo (damaged lines included), once opened.
    int count() const;
    QString fileName() const;
    const XJournalInfo &journal() const;

    /// Undoes the entries in reverse order, reporting each. The journal is read again once it
    /// is held, and every line checked before the first change: a damaged line (other than one
    /// torn by a crash at its end) stops the undo with nothing done. A step whose paths lie
    /// outside the pass's source and destination folders (and its own trash entries) is refused.
    /// 0 when each step was undone or refused for good because of a change made since the pass:
    /// the journal is then marked undone. -1 when some step failed or was refused as outside the
    /// pass (run again later), or when the whole journal was refused (see refused()).
    /// stop is asked before every step: once it says true the undo ends there (the steps done
    /// stay done; a later undo of the journal does the rest).
    int run(const Reporter &report = Reporter(), const std::function<bool()> &stop = {});

    /// Why open or run refused, or an empty text.
    QString info() const;
    /// True when the last run refused the journal as a whole and changed nothing: a pass still
    /// writes it, another undo holds it, it cannot be read or a line is damaged. info() says why.
    bool refused() const;
    /// True when the last run ended early because stop said so.
    bool stopped() const;

    int iUndone = 0;       ///< files (and other steps) undone, folders not counted
    int iRefused = 0;
    int iFailed = 0;
    int iFolders = 0;      ///< empty folders of the pass removed
    int iOutside = 0;      ///< steps refused as outside the pass (among iRefused)

private:
    struct Walk;
    /// The steps of run: the journal opened and held, with the lock of the folder the pass
    /// wrote to (0, or what run returns); every line read again and checked (0 or -1); then
    /// the walk newest first, each entry undone and reported; what is left out of place at the
    /// end reported; and the marker written.
    int openAndLock(int &fd, int &lockFd);
    int checkLines(int fd);
    void walkBack(Walk &w, const Reporter &report, const std::function<bool()> &stop);
    QString clearFolders(Walk &w, const XJournalEntry &e);
    bool undoEntry(Walk &w, int i, const QString &outside, XUndoStep &step, undo::Outcome &out);
    undo::Outcome undoReplacedStep(Walk &w, int i, const QString &outside);
    void tally(const XUndoStep &step, const Reporter &report);
    void reportLeftovers(const Walk &w, const Reporter &report);
    /// The library's index (where the destination has one) follows what the undo changed.
    void updateLibraryIndex(const Walk &w);
    int finish();

    QString m_strFile;
    QString m_strInfo;
    bool m_bRefused = false;
    bool m_bStopped = false;
    XJournalInfo m_info;
    QList<XJournalEntry> m_entries;
};
