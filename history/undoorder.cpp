// The order of an undo, declared in undosteps.h: a torn tail dropped, the staged identities
// attached to their intents, and the entries ordered newest first with open intents ahead.

#include "history/undosteps.h"

#include <QHash>
#include <QPair>
#include <QSet>

#include <algorithm>
#include <climits>

namespace undo {

/// A crash or a power cut tears the end of a journal that was still being written: lines after
/// its last flush may be cut or zero-filled. Their changes are covered by the flushed intents,
/// which the disk resolves, so a torn tail is no damage to report.
void dropTornTail(QList<XJournalEntry> &entries, bool bFinished)
{
    if (bFinished)
        return;
    const bool hasIntents = std::any_of(entries.cbegin(), entries.cend(),
                                        [](const XJournalEntry &x) { return x.kind == XJournalEntry::Intent; });
    while (hasIntents && !entries.isEmpty() && entries.constLast().kind == XJournalEntry::Damaged)
        entries.removeLast();
}

/// The earlier transfer of the pass to the name of the set-aside a, whose file is the one set
/// aside: a move of it (completed, or declared with the source's inode), or a copy (its
/// completion's identity, or one of its staged copies). Null when the file set aside was not
/// the pass's own.
const XJournalEntry *earlierTransferOf(const QList<XJournalEntry> &entries, const XJournalEntry &a)
{
    for (const XJournalEntry &t : entries) {
        if (t.baTarget != a.baPath || (t.iIntent > 0 && t.iIntent >= a.iIntent))
            continue;
        const bool completion = t.kind == XJournalEntry::Moved || t.kind == XJournalEntry::Copied;
        if (completion && t.uDev == a.uDev && t.uIno == a.uIno)
            return &t;
        if (t.kind != XJournalEntry::Intent)
            continue;
        if (t.action == XJournalEntry::Move && t.uDev == a.uDev && t.uIno == a.uIno)
            return &t;
        for (const XFileState &st : t.stagedCopies) {
            if (st.uDev == a.uDev && st.uIno == a.uIno)
                return &t;
        }
    }
    return nullptr;
}

/// What the journal proves of the files the pass made, on each entry: from version 3 on, each
/// intent carries the identities of the copies staged for it.
void attachIdentities(QList<XJournalEntry> &entries, int iVersion)
{
    QHash<int, QList<XFileState>> staged;
    for (const XJournalEntry &e : std::as_const(entries)) {
        if (e.kind != XJournalEntry::Staged)
            continue;
        XFileState st;
        st.uDev = e.uDev;
        st.uIno = e.uIno;
        st.iSize = e.iSize;
        st.nsModify = e.nsNewModify;
        staged[e.iIntent].append(st);
    }
    for (XJournalEntry &e : entries) {
        e.bIdentityRecorded = iVersion >= 3;
        if (e.kind == XJournalEntry::Intent)
            e.stagedCopies = staged.value(e.iIntent);
    }
}

/// What is to be undone: every completion, and every intent without one (resolved on the disk).
/// A change that was declared but never completed may have happened at any moment up to the
/// crash, after every line the journal holds: such intents are undone first (and so before a
/// set-aside of theirs, which must wait until the file that replaced it has gone). Given-up
/// intents need nothing.
void orderForUndo(QList<XJournalEntry> &entries)
{
    QSet<int> completed, replaced;
    for (const XJournalEntry &e : std::as_const(entries)) {
        if (e.iIntent <= 0)
            continue;
        if (e.kind == XJournalEntry::Replaced)
            replaced.insert(e.iIntent);
        else if (e.kind != XJournalEntry::Intent && e.kind != XJournalEntry::Aside && e.kind != XJournalEntry::Staged)
            completed.insert(e.iIntent);
    }
    QList<QPair<int, XJournalEntry>> ordered;
    for (const XJournalEntry &e : std::as_const(entries)) {
        if (e.kind == XJournalEntry::None || e.kind == XJournalEntry::Staged
            || (e.kind == XJournalEntry::Intent && completed.contains(e.iIntent))
            || (e.kind == XJournalEntry::Aside && replaced.contains(e.iIntent)))
            continue;
        ordered.append({e.kind == XJournalEntry::Intent ? INT_MAX : e.iLine, e});
    }
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    entries.clear();
    for (const auto &p : std::as_const(ordered))
        entries.append(p.second);
}

} // namespace undo
