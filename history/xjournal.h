#pragma once
// The journal of a tidy: one text file per pass in the user's state folder, one line for every
// change the pass made, written as the pass goes, so that the pass can be undone (XUndo) even
// after a crash. Also the reading and listing of those files. The writer is in xjournal.cpp,
// the reader in journalreader.cpp, the format they share in journalformat.{h,cpp}.
//
// Format (version 3), UTF-8 text, one entry a line, fields separated by TAB, first field the kind:
//
//   journal  2  start=T  mode=move|copy|times  pid=N  source=P  destination=P  format=F
//            exists=skip|rename|overwrite  attributes=0|1
//   intent   move|copy|times  SRC  DST  n=K  mode=O  mtime=NS  atime=NS  btime=NS|-  size=N
//            dev=N  ino=N  newmtime=NS                what the pass is about to do with SRC
//   folder   PATH  dev=N  ino=N                       a folder the pass created
//   aside    DST  SPARE  size=N  mtime=NS  dev=N  ino=N  n=K
//                                                     the file at DST was set aside as SPARE
//   staged   DST  TEMP  size=N  mtime=NS  dev=N  ino=N  n=K
//                                                     a copy for DST was written as TEMP
//   moved    SRC  DST  mode=O  mtime=NS  atime=NS  btime=NS|-  size=N  newmtime=NS  dev=N  ino=N  n=K
//   copied   SRC  DST  (the same keys)
//   times    PATH  (the same keys)                    times rewritten in place
//   replaced DST  TRASHED  size=N  mtime=NS  dev=N  ino=N  n=K
//   replaced DST  removed  n=K                        no trash on that volume: the file is gone
//   none     n=K                                      the intent K was given up, nothing changed
//   end      finished=T  success=N  fail=N  skip=N  folders=N  moved=N  copied=N  times=N  replaced=N
//
// The journal is written ahead of the changes. A pass declares the intents of a batch of files
// (K counts them from 1), puts them on disk with one fdatasync, and only then changes the files;
// after each change comes its completion ("moved", "copied", "times", "replaced" or "none",
// carrying the intent's n). "moved", "copied", "times" and "none" of a declared intent reach the
// file with the next batch's intents (or the next line written at once, or the end line), a
// write for many files; "folder", "aside" and "replaced" are written at once. An intent without a completion is a
// change a crash may have cut short anywhere: the undo then looks at the disk (the source, the destination folder, the
// set-aside name, the trash, a temporary copy) to find where the file is, using the identity
// the intent holds. "aside" is written (not flushed) once a file about to be replaced has been
// renamed to its hidden spare name; it lets an undo find the spare (or, by its identity, the
// spare in the trash) when the pass died before its "replaced" line. A spare whose line was
// lost is still found by its name in the planned folder. "staged" (version 3) records the
// identity of every copy the pass writes (a copy, a move to another file system) while it still
// has its temporary name; it is on disk before that copy gets a name, so that an undo removes or
// moves back only a file the journal proves is the pass's own: a staged inode, or for a move
// within one file system the source's own inode. A file of the same bytes that the journal does
// not know is somebody else's and is kept.
//
// In intents, mode, mtime, atime and btime are the source's (st_mode in octal, times in
// nanoseconds since 1970-01-01 UTC, btime "-" when the file system keeps none), size, dev and
// ino identify it, and newmtime is the last-write time the new file is to get. DST is the
// planned destination; under the rename option the file may end under a numbered name in the
// same folder. In completions, mode, mtime, atime and btime are the source's before the pass
// changed it; size, newmtime, dev and ino identify the file the pass left (at DST, or at PATH
// for times). For "replaced" they identify the file in the trash, for "aside" the file set
// aside. T is UTC, "2026-12-16T06:30:00.123456789Z".
// Readers are strict, as an undo acts on what they read: only a regular file is read (never
// through a link, never a device or a FIFO), line by line with a bounded length; a field must be
// escaped exactly as the writer escapes it; a line with a CR, a kind this version does not know
// or a missing required key is damaged.
// Paths are absolute and byte-exact: a byte below 0x20, 0x7f, a backslash and every byte that is
// not part of a valid UTF-8 character (C1 controls included) is written as "\xHH" (two lower-case
// hex digits); every other byte stands for itself, so any byte but NUL round-trips. Settings
// values are escaped the same way. Readers skip keys they do not know.
//
// Version 1 journals (written after each change, without intents, "aside", "none" or n=) stay
// readable and undoable: every entry of theirs is a completion. Version 2 journals (without
// "staged") stay readable and undoable as before: their copies are recognised by size, bytes and
// time.
//
// A journal file is never changed after its pass; an undo that completed leaves a companion
// file named like the journal plus ".undone".

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <future>

class XPath;
struct statx;

/// Nanosecond time for "not known" (a file system without birth times).
constexpr int64_t kJournalNoTime = INT64_MIN;

/// The part of a file's status that a journal keeps and an undo compares.
struct XFileState {
    uint32_t uMode = 0;      ///< st_mode
    int64_t iSize = 0;
    int64_t nsModify = 0;    ///< nanoseconds since 1970-01-01 UTC
    int64_t nsAccess = 0;
    int64_t nsCreate = kJournalNoTime;
    uint64_t uDev = 0;       ///< as st_dev
    uint64_t uIno = 0;
};

/// One statx of path, following a link unless told not to: the tidy sets times and attributes
/// through links, so it is the file behind one whose state counts. False when unreadable.
bool readFileState(const QByteArray &path, XFileState &state, bool follow = true);
/// The same from a statx result (STATX_BASIC_STATS | STATX_BTIME asked for).
XFileState fileStateOf(const struct statx &status);

/// What a file was before the pass changed it: what an undo gives back. Taken by XJournal::before.
struct XJournalBefore {
    QByteArray baPath;      ///< absolute file-system path
    bool bValid = false;    ///< the status could be read
    uint32_t uMode = 0;     ///< st_mode
    int64_t nsModify = 0;
    int64_t nsAccess = 0;
    int64_t nsCreate = kJournalNoTime;
};

/// One line of a journal, parsed.
struct XJournalEntry {
    enum Kind { Folder, Moved, Copied, Times, Replaced, Damaged, Intent, Aside, None, Staged };
    /// What an intent announces.
    enum Action { Move, Copy, Retime };

    Kind kind = Damaged;
    int iLine = 0;           ///< line number in the file, from 1
    /// The folder; the source of a move or copy; the file of a times change; the replaced name.
    QByteArray baPath;
    /// The destination of a move or copy; the replaced file in the trash (empty: it was removed).
    QByteArray baTarget;
    uint32_t uMode = 0;      ///< the source's st_mode before (moved, copied, times)
    int64_t nsModify = 0;    ///< the source's times before (moved, copied, times)
    int64_t nsAccess = 0;
    int64_t nsCreate = kJournalNoTime;
    /// The file the pass left (moved, copied: at baTarget; times: at baPath; replaced: in the
    /// trash) or the folder it created.
    int64_t iSize = 0;
    int64_t nsNewModify = 0;
    uint64_t uDev = 0;
    uint64_t uIno = 0;
    QByteArray baText;       ///< the start of the raw line of a damaged entry
    QString strProblem;      ///< why a damaged entry is damaged
    bool bTorn = false;      ///< damaged: the file ends inside this line (a write cut short)
    /// The intent a line belongs to (n=), 0 for a version 1 line or one of no intent.
    int iIntent = 0;
    Action action = Move;    ///< of an intent
    /// Intent: the source's identity before the pass (baPath), and the planned destination
    /// (baTarget); iSize, uDev, uIno are the source's, nsNewModify the new file's time to be.
    /// Intent, attached by the undo from the journal's "staged" lines: the identities of the
    /// copies the pass wrote for it.
    QList<XFileState> stagedCopies;
    /// The journal (version 3 on) records the identity of every file the pass made: its staged
    /// copies, and a link it moved as the link itself. Set by the undo.
    bool bIdentityRecorded = false;
    /// Aside: baPath the replaced name, baTarget the spare name, identity of the file set aside.
    /// Staged: baPath the planned destination, baTarget the temporary name, identity of the copy
    /// made there (nsNewModify its modification time when it was written).
};

/// What the pass is about to do with one file, as declared before any change to it.
struct XJournalIntent {
    XJournalEntry::Action action = XJournalEntry::Move;
    XJournalBefore source;
    XFileState state;        ///< the source's status (identity) before the pass
    QByteArray baTarget;     ///< planned destination; empty for a times change
    int64_t nsNewModify = 0; ///< last-write time the new file (or the retimed source) gets
    int iIntent = 0;         ///< given by XJournal::declare
};

/// The summary of one journal file, as the list of journals shows it.
struct XJournalInfo {
    QString strFile;         ///< the journal's path
    QString strStart;        ///< UTC start time as written in the header
    int64_t nsStart = 0;
    int iVersion = 0;        ///< the format version of its header
    QString strMode;         ///< "move", "copy" or "times"
    QStringList settings;    ///< "key=value" texts of the header after the mode
    QByteArray baSource;     ///< the pass's source and destination folders, as recorded
    QByteArray baDestination;
    bool bFinished = false;  ///< the pass wrote its end line
    bool bUndone = false;    ///< an undo of it completed
    bool bRunning = false;   ///< a pass is still writing it
    int iSuccess = -1;       ///< the pass's counters; -1 when it did not finish
    int iFail = -1;
    int iIgnore = -1;
    int iFolders = 0;        ///< entries by kind
    int iMoved = 0;
    int iCopied = 0;
    int iTimes = 0;
    int iReplaced = 0;
    int iDamaged = 0;        ///< lines that could not be read (a torn last line after a crash)
    int iPending = 0;        ///< intents without a completion: changes a crash may have cut short
    QString strError;        ///< why the file could not be read at all, when read() gave -1

    int entryCount() const { return iFolders + iMoved + iCopied + iTimes + iReplaced + iPending; }
};

class XJournal
{
public:
    /// Journals kept: opening a new one removes the oldest beyond this many.
    static constexpr int kKeep = 50;

    XJournal();
    XJournal(const XJournal &) = delete;
    XJournal &operator=(const XJournal &) = delete;
    /// Closes the file without an end line: the journal then reads as an interrupted pass.
    ~XJournal();

    /// $XDG_STATE_HOME/kadrelo/journal, by default ~/.local/state/kadrelo/journal.
    static QString folder();

    /// Creates the journal of a pass starting now (folder created 0700, file 0600) and writes
    /// its header; then removes all but the newest kKeep journals. 0, or -1 when it cannot be
    /// created (the record calls then do nothing and return -1).
    int open(const XPath &settings);
    bool isOpen() const;
    /// The path of the open (or last opened) journal.
    QString fileName() const;
    /// False once a line could not be written in full.
    bool isIntact() const;

    /// The status of a file about to be moved, copied or given new times (one statx).
    static XJournalBefore before(const QString &path);
    static XJournalBefore before(const QByteArray &path);
    /// The same from a status of the file read already (the statx collectTimes makes before it
    /// reads the image, whose read may move the access time on), so the journal costs no read.
    static XJournalBefore before(const QString &path, const struct statx &status);
    /// From a status read already; path must be absolute.
    static XJournalBefore before(const QByteArray &path, const XFileState &state);

    /// Creates folder with all missing parents, journalling each folder it created (parents
    /// first), as QDir::mkpath does otherwise. True when the folder exists at the end.
    bool makeFolders(const QString &folder);
    bool makeFolders(const QByteArray &folder);
    int recordFolderCreated(const QByteArray &folder);

    /// The file described by source is now at dst, with the attributes and times the pass gave
    /// it (called after they were set: the line identifies the file as the pass left it).
    /// With after, the file's status read just now by the caller; else the line reads it.
    int recordMoved(const XJournalBefore &source, const QString &dst, const struct statx *after = nullptr);
    int recordMoved(const XJournalBefore &source, const QByteArray &dst, const struct statx *after = nullptr);
    /// A copy of the file described by source is now at dst, as the pass left it.
    int recordCopied(const XJournalBefore &source, const QString &dst, const struct statx *after = nullptr);
    int recordCopied(const XJournalBefore &source, const QByteArray &dst, const struct statx *after = nullptr);
    /// The times of the file described by file were rewritten in place.
    int recordTimes(const XJournalBefore &file);
    /// The file that was at dst was replaced; it now lies at trashed in the trash, or it was
    /// removed when trashed is empty. Written before the entry of the file that replaced it.
    int recordReplaced(const QString &dst, const QString &trashed);
    int recordReplaced(const QByteArray &dst, const QByteArray &trashed);

    /// Declares intents (numbering them) in one write and starts putting them on disk with one
    /// fdatasync on a thread of its own: a batch of changes costs the journal one flush, and the
    /// pass can go on with the files declared before while the disk works. No file of these
    /// intents may change before awaitDeclared says they are on disk. 0, or -1 when they could
    /// not be written (the pass must then change nothing).
    int declare(QList<XJournalIntent> &intents);
    /// Waits until the intents up to iIntent are on disk: 0, or -1 when their flush failed (the
    /// pass must then change nothing of them).
    int awaitDeclared(int iIntent);
    /// The intent the following completion lines belong to (0: none).
    void setIntent(int iIntent) { m_iIntent = iIntent; }
    int intent() const { return m_iIntent; }
    /// The file at dst (identity state) was set aside under spare.
    int recordAside(const QByteArray &dst, const QByteArray &spare, const XFileState &state);
    /// A copy for the current intent's destination dst was written under the temporary name
    /// temporary (identity state). Waits with the completions; the caller puts it on disk (sync)
    /// before the copy is named, so that an undo knows the file under that name as the pass's own.
    int recordStaged(int iIntent, const QByteArray &dst, const QByteArray &temporary, const XFileState &state);
    /// Puts what the journal holds on disk (fdatasync); 0 or -1.
    int sync();
    /// The current intent was given up before anything changed; a no-op once a line of it was
    /// written.
    int recordNothing();

    /// Writes the end line with the pass's counters, flushes the journal to disk and closes it.
    int finish(int iSuccess, int iFail, int iIgnore);

    /// Reads a journal's summary; with entries, every entry in file order. A line that cannot
    /// be read (a torn last line after a crash) becomes a Damaged entry. 0, or -1 when the file
    /// cannot be read or is no journal (info.strError says why). Without entries the lines are
    /// counted by their kind only, in one streaming read: the list stays fast on a huge file.
    static int read(const QString &file, XJournalInfo &info, QList<XJournalEntry> *entries = nullptr);
    /// The same from a descriptor given by openForReading, read from its start.
    static int read(int fd, const QString &file, XJournalInfo &info, QList<XJournalEntry> *entries);
    /// Opens a journal for reading: a regular file only, never through a link and never waiting
    /// (a FIFO or a device under a journal's name is refused at once). The descriptor, or -1 with
    /// the reason in why.
    static int openForReading(const QString &file, QString *why = nullptr);
    /// Longest line read; the rest of a longer line is skipped and the line is damaged.
    static constexpr int kMaxLine = 256 * 1024;
    /// The highest format version this reads.
    static constexpr int kVersion = 3;
    /// Every journal of the state folder, newest first.
    static QList<XJournalInfo> list();
    /// The newest journal not undone yet that holds an entry; empty when there is none.
    static QString newestToUndo();
    /// One pass (or undo) at a time writes into a destination: takes the lock of folder (its
    /// nearest existing folder when it does not exist yet), a file in the state folder named by
    /// that folder's device and inode, never a file in the photo folders. flock, so a killed
    /// process lets go. The descriptor holding it, or -1: errno EWOULDBLOCK when another
    /// process holds it, another errno when no lock could be made.
    static int lockDestination(const QString &folder);
    /// The marker an undo leaves beside a journal.
    static QString undoneMarker(const QString &file);

    /// Escaping of paths and settings values in the journal, and its reverse (false for a text
    /// that is no escaped field).
    static QByteArray escape(const QByteArray &bytes);
    static bool unescape(const QByteArray &text, QByteArray &bytes);

private:
    /// Now: written at once, after whatever waits. WithNext: the completion of a declared
    /// intent, written with the next line written at once, the next intents, or once this much
    /// waits (without an intent, at once).
    enum class Timing { Now, WithNext };
    static constexpr int kPendingBytes = 64 * 1024;
    int writeLine(QByteArray line, Timing timing = Timing::Now);
    /// Writes the lines that wait, in one write; 0 or -1.
    int writePending();
    int recordTransfer(const char *kind, const XJournalBefore &source, const QByteArray &dst, int &iCount,
                       const struct statx *after = nullptr);
    void prune() const;
    /// Waits for the flush declare started, if any; false when it failed.
    bool settleFlush();

    int m_fd = -1;
    QString m_strFile;
    bool m_bIntact = true;
    bool m_bTorn = false;
    int m_iFolders = 0;
    int m_iMoved = 0;
    int m_iCopied = 0;
    int m_iTimes = 0;
    int m_iReplaced = 0;
    int m_iIntent = 0;       ///< intent of the lines written now
    int m_iLastIntent = 0;   ///< numbering of declared intents
    int m_iTouched = 0;      ///< last intent a line after its declaration was written for
    int m_iDurable = 0;      ///< intents up to this one are on disk
    int m_iFlushing = 0;     ///< the flush under way covers the intents up to this one
    std::future<int> m_flush;
    QByteArray m_pending;    ///< lines not handed to the file yet ///< the fdatasync declare started (its errno, or 0)
};

/// Why a pass or an undo was refused when another one is writing into its destination.
QString destinationBusyText();
