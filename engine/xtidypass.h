#pragma once
// What one execute pass shares between its files: the file systems it wrote to (flushed once at
// the end), the folders it has already cleaned of a dead pass's left-overs, and where the rename
// numbering of each destination name goes on.

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <sys/types.h>
#include <vector>

#include "history/xjournal.h"
#include "engine/xpassnames.h"
#include "platform/errortext.h"
#include "platform/setaside.h"

struct XFileRecord;
class XLibraryIndex;

class XTidyPass
{
public:
    XTidyPass();
    ~XTidyPass();
    XTidyPass(const XTidyPass &) = delete;
    XTidyPass &operator=(const XTidyPass &) = delete;

    /// Flushes every file system the pass has written to (one syncfs each), so that what it
    /// reported done survives a crash or power loss. 0, or -1 when any of them failed; write
    /// errors of the file system since the pass first touched it count as failures.
    int flush();
    /// The last flush() failed.
    bool flushFailed() const { return m_flushFailed; }
    /// Left-overs of dead passes that could not be put back (their name was taken, or the
    /// rename failed), one Chinese line each with the hidden name it keeps; in the order found.
    QStringList recoveryReports() const { return m_reports; }

    /// The pass's journal: opened by whoever runs the pass, at its start; the execute step
    /// journals every change through it. A pass whose journal was never opened (a single
    /// execute) runs without one.
    XJournal *journal() { return &m_journal; }
    /// Opens the journal of a pass starting now; 0, or -1 when it cannot be created.
    int openJournal(const XPath &settings);

    /// A batch of files whose intents go to the journal with one flush: at most this many
    /// files, this many bytes to be written (copies, and moves from another file system), and
    /// this long spent preparing them, so that a slow disk or a large photo never holds the
    /// batch back for long. Every flush of the journal also commits the file system's journal,
    /// which the pass's own renames then wait on now and then: fewer, larger batches keep a
    /// move within one file system close to the cost of one without a journal.
    static constexpr int kBatchFiles = 1024;
    static constexpr qint64 kBatchBytes = qint64(256) << 20;
    static constexpr int kBatchMilliseconds = 250;
    /// A loop declares the next batch once this few of the files declared before are left, so
    /// that the flush of its intents runs while those files are handled.
    static constexpr int kDeclareAhead = kBatchFiles / 2;
    /// Prepares records from the first on (XFileRecord::plan) until the batch is full, and
    /// declares their intents in one journal write, whose flush runs on while the pass goes on:
    /// their execute steps wait for it (awaitIntent) and then change the disk without a flush
    /// of their own. Returns how many records it took (at least one when records is not empty);
    /// a failed journal write is seen in journalFailed().
    int declare(const QList<XFileRecord *> &records, const XPath &settings);
    /// The execute step of record is about to change the disk: its intent is on disk first,
    /// declared now on its own where no batch declared it (a single execute, or a declaration
    /// that failed). 0, or -1 (then journalFailed()) when it cannot be.
    int awaitOwnIntent(XFileRecord *record, const XPath &settings);
    /// Waits until the intent iIntent is on disk; 0, or -1 (then journalFailed()) when it
    /// cannot be.
    int awaitIntent(int iIntent);
    /// The temporary copy declare made for record's coming transfer (a copy, or a move to
    /// another file system), its data already on disk; empty when there is none.
    QByteArray stagedCopy(const XFileRecord *record) const { return m_staged.value(record); }
    /// The staged copy of record could not be flushed: its transfer must fail.
    bool stagedUnflushed(const XFileRecord *record) const { return m_staged.value(record).startsWith('\x01'); }
    /// A copy (or a move to another file system) that declare did not stage (its staging
    /// failed, or the source is a link): written now under a temporary name beside dst, its data
    /// and its identity in the journal (for the current intent) on disk before it is named, as
    /// for a staged copy. 0, the copy then being record's staged copy, or an errno value with
    /// nothing left behind.
    int stageNow(const XFileRecord *record, const QString &src, const QString &dst, bool moving,
                 QByteArray &temporary);
    /// A companion's transfer to dst (never replacing) in a journalled pass, under the
    /// journal's current intent: a move within one file system is a rename, which keeps the
    /// identity its intent names; a copy, or a move to another file system, is staged as
    /// stageNow stages a photo's and only then named, so that an undo can tell it from a file
    /// of the same bytes. The source of such a move goes once the name is on disk. 0, or an
    /// errno value with nothing changed.
    int transferCompanion(const QString &src, const QString &dst, bool moving);
    /// The execute step of record is over: a staged copy it did not name goes.
    void dropStaged(const XFileRecord *record);
    /// The source of a move to another file system whose copy now has its name: removed once
    /// that name is on disk (at the next batch or the end of the pass).
    void removeSourceLater(const QString &source) { m_sourcesToRemove.append(source); }

    /// Records declared but not executed (the pass stopped first): their intents (and their
    /// companions') are closed as given up, the copies staged for them are removed (a staged
    /// copy never had a name, so nothing is lost) and the records are as if never prepared.
    void abandon(const QList<XFileRecord *> &records);

    // Companion files (XSidecars) are declared with their photo, each with an intent of its own
    // right after the photo's, so that an undo after a crash finds them as it finds a photo.

    /// The intent of the companion at source for its coming transfer to target: the one
    /// declared with its photo, or (a companion that appeared since) one declared now and
    /// waited for. 0 without a journal, -1 when it cannot be declared (journalFailed()).
    int companionIntent(const QString &source, const QString &target, bool copy);
    /// The execute step of record is over: the intents of its companions that did not follow
    /// are closed as given up.
    void settleCompanions(const XFileRecord *record);
    /// A journal was asked for and cannot be written (not created, or a line failed): the pass
    /// must change nothing more, since an undo could not give those changes back.
    bool journalFailed() const { return m_journalFailed || (m_journal.isOpen() && !m_journal.isIntact()); }
    /// openJournal refused: another pass or undo is writing into the destination.
    bool destinationBusy() const { return m_destinationBusy; }

    // Used by the execute step.

    /// Before the pass first writes into folder (a disk path): a dead pass's temporary copies
    /// there are removed and its set-aside files go back under their names when free; the
    /// folder's file system is remembered for flush(). Once per folder per pass, later calls
    /// only look the folder up. A folder that does not exist yet has nothing to recover.
    /// Returns the device of the folder's file system, 0 when not known.
    dev_t enterFolder(const QString &folder);
    /// The pass has just created folder (it did not exist when entered).
    void folderCreated(const QString &folder);
    /// Remembers folder's file system for flush() without recovering anything there (the pass
    /// only changes the times of a file in it).
    void noteFileSystem(const QString &folder, dev_t device);

    /// The rename numbering and the companion files, as the preview keeps them.
    XPassNames &names() { return m_names; }

    /// The index of the destination library under SkipInLibrary (null otherwise): asked before a
    /// file goes in, and told of each file the pass puts there.
    void setLibrary(XLibraryIndex *library) { m_library = library; }
    XLibraryIndex *library() const { return m_library; }

private:
    void keepDevice(int dirFd, dev_t device);
    dev_t noteFolder(const QString &folder);

    struct FileSystem {
        dev_t device;
        int fd; ///< an open folder of it, held from the first write on so flush sees every error
    };
    std::vector<FileSystem> m_fileSystems;
    QHash<QString, dev_t> m_folders; ///< folders entered, with their device (0 unknown)
    XPassNames m_names;
    QStringList m_reports;
    QHash<const XFileRecord *, QByteArray> m_staged;
    /// Companion intents declared and not used yet, by the companion's absolute path, and the
    /// companions of each record; the companions found at declaration, with a listing of their
    /// own so that the execute step's listing of the folder in hand is not disturbed.
    QHash<QByteArray, int> m_companionIntents;
    QHash<const XFileRecord *, QList<QByteArray>> m_companionsOf;
    XSidecarIndex m_declaredCompanions;
    void declareCompanions(const XPath &settings, const XFileRecord *record, const XJournalIntent &intent,
                           QList<XJournalIntent> &out, QList<QByteArray> &paths);
    QStringList m_sourcesToRemove;
    /// Names given since the last flush: the sources of moves go only once these are on disk.
    void removeMovedSources();
    void stage(const QList<XFileRecord *> &records, const QList<XJournalIntent> &intents);
    bool m_flushFailed = false;
    XJournal m_journal;
    bool m_journalFailed = false;
    bool m_destinationBusy = false;
    int m_lockFd = -1;
    XLibraryIndex *m_library = nullptr;
};
