#pragma once
// Undo of a tidy from its journal: the entries are undone newest first, each only while the
// disk still holds what the pass left, and each one reported. An undo checks the present state
// before every step, so it can be interrupted at any point and run again.

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

#include "engine/xjournal.h"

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

    /// Undoes the entries in reverse order, reporting each. 0 when each was undone or refused
    /// for good: the journal is then marked undone. -1 when some entry failed (run again later)
    /// or when the journal cannot be taken: a pass still writes it or another undo holds it.
    int run(const Reporter &report = Reporter());

    /// Why open or run refused, or an empty text.
    QString info() const;

    /// Asked before each entry; true ends the run there, before that entry. A run so ended
    /// returns -1 and leaves the journal to a later undo, which finds what this one did.
    void setStopCheck(std::function<bool()> stop);
    /// True when the last run ended on the stop check.
    bool wasStopped() const;

    int iUndone = 0;
    int iRefused = 0;
    int iFailed = 0;

private:
    QString m_strFile;
    QString m_strInfo;
    XJournalInfo m_info;
    QList<XJournalEntry> m_entries;
    std::function<bool()> m_stop;
    bool m_bStopped = false;
};
