#pragma once
// The index of a destination library: a row per file under its root (relative path, device and
// inode, size, modification and status-change times in nanoseconds), with the keys of its bytes
// filled lazily (size, then a hash of its first block, then a hash of all of it) and the capture
// time a pass read. One SQLite database per library in the state folder, keyed by the root
// folder's device and inode as the destination locks are, never inside the photo folders.
//
// The index only ever narrows down where to look. A row is used only while a fresh status read of
// its file still matches it, and a file is called the same as another only after their bytes were
// compared: a stale, damaged or missing index can cost time, never a photo.
//
// A pass does not read the status of every file before it starts (Walk::Trusting): it keeps the
// status of each folder as it was when its entries were last read, and a folder whose device,
// inode, modification and status-change times are still those is not read again, nor are its
// files; its known subfolders are looked at in the same way. A file made, removed or renamed in a
// folder changes the folder's times, so every new file is found. A folder whose times were not
// clearly older than the walk that read it (a change in the same tick would leave them as they
// were) is read again by the next walk. What this walk cannot see is a file rewritten in place by
// another program in a folder whose entries did not change: its row keeps the old size until the
// next full walk (`kadrelo-cli index`, Walk::Full). Such a stale row costs at most a missed
// duplicate, one more copy in the library, never a photo: every candidate is read afresh and
// compared byte for byte before a pass skips anything.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace libindex {
struct Status;
}
struct sqlite3;
struct sqlite3_stmt;
class XParallel;
struct stat;
struct statx;

/// The keys of one file's bytes, filled as they are needed.
struct XContentKeys {
    bool bHead = false;          ///< head holds the hash of the first kHeadBytes
    bool bFull = false;          ///< full holds the hash of the whole file
    unsigned char head[16] = {};
    unsigned char full[16] = {};
};

class XLibraryIndex
{
public:
    /// The first block of a file whose hash is its second key.
    static constexpr int kHeadBytes = 64 * 1024;
    /// Rows written in one transaction at most, and the longest a transaction stays open, so
    /// that a killed build keeps what it did and another process gets its turn.
    static constexpr int kBatchRows = 4096;
    static constexpr int kBatchMilliseconds = 1000;

    /// root: the library's folder as the settings give it (DstPath).
    explicit XLibraryIndex(const QString &root);
    ~XLibraryIndex();
    XLibraryIndex(const XLibraryIndex &) = delete;
    XLibraryIndex &operator=(const XLibraryIndex &) = delete;

    /// $XDG_STATE_HOME/kadrelo/index, by default ~/.local/state/kadrelo/index.
    static QString folder();
    /// The database of the library at root; empty when root is no folder (a library not made yet).
    static QString databaseFile(const QString &root);
    /// How long a database another process is writing is waited for, in milliseconds.
    static void setBusyTimeout(int ms);

    /// Opens (or creates) the library's database. One that is damaged is removed and made anew;
    /// one that cannot be opened, locked, written or is on a full disk leaves the index in memory
    /// for this run, built from the walk like a new one, and problem() says why. A library that
    /// does not exist yet has an empty index in memory. 0, or -1 when no index could be made at all.
    int open();
    /// The index lives in memory only for this run.
    bool inMemory() const { return m_bMemory; }
    /// Why the database on disk is not used, or failed during the run: a Chinese line; empty when
    /// all is well.
    QString problem() const { return m_strProblem; }
    /// The index failed during the run (a write or read of the database failed): it answers no
    /// more, and findSame finds nothing.
    bool failed() const { return m_bFailed; }
    /// The number of rows.
    qint64 rowCount();

    /// Asked now and then with the files walked so far; true stops the walk.
    using Progress = std::function<bool(qint64 files)>;
    /// How much of the library a walk reads again.
    enum class Walk {
        Full,     ///< every folder and every file's status (kadrelo-cli's commands, a first build)
        Trusting, ///< only folders whose own status changed since they were read (a pass)
    };
    /// A folder's times within this many milliseconds of the walk that read it (or after it) do
    /// not let the next walk trust it: enough for FAT's two-second times and a clock a little off.
    static constexpr int kRacyMilliseconds = 3000;
    /// The status walk of the library: new files get rows, changed ones lose their keys, rows of
    /// files and folders that are gone are pruned (only by a walk that went all the way). heads:
    /// the first-block key of every row of a folder read that lacks one is read too (a full build).
    /// 0 done, 1 stopped, -1 failed (problem() says why).
    int refresh(const Progress &progress = {}, bool heads = false, Walk walk = Walk::Full);

    /// The path, relative to the root, of a file in the library that holds the bytes of the file
    /// at src, or of a file an earlier row of a preview puts there (planned); empty when there is
    /// none. Candidates come by size and first-block key, then full key, each confirmed by a fresh
    /// status read; the one returned has been compared byte for byte. keys: those of src, filled
    /// as computed (kept by the caller for added()). Once enough lookups were made to pay for it,
    /// the sizes present are read in one scan and kept with those this run adds: a source of a
    /// size no row has then costs no query (rows another process adds meanwhile are not looked
    /// at, as if it had come later).
    /// size: src's size as the caller's own status read of it found it (0: read here); a size gone
    /// stale since can only make a copy be missed, as the bytes are compared in the end.
    QByteArray findSame(const QString &src, XContentKeys &keys, uint64_t size = 0);
    /// The lookups of a pass are about to begin: the sizes of every row are read on a thread of
    /// its own (a connection of its own to the database), so that a source whose size no row has
    /// is answered from memory without a query, and the pass does not wait for the read.
    void prepareLookups();

    /// A file the pass has put at path (inside the root), with its status as read after its times
    /// were set (null: read here), the keys of its bytes when known and its capture time.
    void added(const QString &path, const struct statx *status, const XContentKeys &keys,
               const QString &captureText = QString(), int captureTag = 0);
    /// The file at path (inside the root) is gone or is another one: its row is read again.
    void recheck(const QString &path);
    /// A preview: an earlier row puts the bytes of src at path, which later rows find as if there.
    void planned(const QString &src, const QString &path, const XContentKeys &keys);
    /// Commits what is written so far; 0 or -1.
    int commit();

    /// The groups of identical files in the library: each confirmed byte for byte against its
    /// first, at least two paths (relative) each, by size and then path.
    struct Group {
        qint64 size = 0;
        QList<QByteArray> paths;
    };
    QList<Group> duplicates(const Progress &progress = {});

    /// After an undo changed files under root: their rows are read again (a file gone loses its
    /// row). Nothing is done when the library has no database.
    static void recheckPaths(const QString &root, const QList<QByteArray> &paths);

private:
    struct Row;
    bool exec(const char *sql);
    sqlite3_stmt *prepare(const char *sql);
    int openDatabase(const QByteArray &file);
    void openMemory(const QString &why);
    bool createSchema();
    void fail(const char *what);
    bool beginIfNeeded();
    void wrote();
    bool relativePath(const QString &path, QByteArray &dir, QByteArray &name) const;
    bool hashOf(const QByteArray &abs, XContentKeys &keys, bool full, uint64_t size);
    bool confirm(Row &row, uint64_t size);
    void updateKeys(int64_t id, const XContentKeys &keys);
    /// The rows of the folder dir, by name; false when the database could not be read.
    bool rowsOfFolder(const QByteArray &dir, QHash<QByteArray, Row> &rows);
    /// The rows of files of this size; false when the database could not be read.
    bool rowsOfSize(uint64_t size, QList<Row> &rows);
    /// Takes the rows out; false when the database refused.
    bool removeRows(const QHash<QByteArray, Row> &rows);
    /// Puts in (or replaces) the row of dir/name; false when the database refused it.
    bool upsert(const QByteArray &dir, const QByteArray &name, const libindex::Status &now, const XContentKeys &keys,
                const QByteArray &capture, int captureTag);
    int walkFolder(int fd, const QByteArray &dir, const Progress &progress, bool heads, qint64 &files,
                   QList<QByteArray> &pending, XParallel &workers);
    struct FolderWalk;
    /// One folder of a refresh: trusted (its known subfolders queued) or read; 0, 1 stopped, -1.
    int visitFolder(const QByteArray &dir, FolderWalk &walk, QList<QByteArray> &pending);
    /// The folders' rows as the last walks left them; false when the database could not be read.
    bool loadFolders(FolderWalk &walk);
    /// The row of a folder just read (status as read before its entries), and rows that say
    /// "read me" for the subfolders it holds that had none. false when the database refused.
    bool storeFolder(const QByteArray &dir, const struct stat &sb, FolderWalk &walk,
                     const QList<QByteArray> &subfolders);
    /// After a walk that went all the way: the rows of folders it did not reach are taken out,
    /// with their files (a full walk also takes out files of folders it never knew).
    bool pruneFolders(const FolderWalk &walk, bool full);
    /// A source's size may be that of a row (the sizes read at the first lookup, or since).
    bool mayHoldSize(uint64_t size);
    /// A row of this size was written.
    void noteSize(uint64_t size);

    QByteArray m_root;       ///< absolute, clean, no trailing "/"
    QString m_strRootText;   ///< m_root as text, used only when it converts back to the same bytes
    bool m_bRootText = false;
    sqlite3 *m_db = nullptr;
    bool m_bMemory = false;
    bool m_bFailed = false;
    bool m_bInTransaction = false;
    int m_iWritten = 0;
    int m_iBatchRows = kBatchRows;
    long m_iCommits = 0;
    qint64 m_msBegun = 0;
    QString m_strProblem;
    struct Statements;
    std::unique_ptr<Statements> m_st;
    struct Planned {
        QString src;
        QString dst;  ///< where the preview puts it (inside the root or not)
        uint64_t size;
        XContentKeys keys;
    };
    QList<Planned> m_planned;
    QMultiHash<uint64_t, qsizetype> m_plannedBySize; ///< where in m_planned, by size
    QString m_strLooked;        ///< the last source looked up, and its size then
    uint64_t m_iLookedSize = 0;
    int64_t m_racyNs = int64_t(kRacyMilliseconds) * 1000000;
    /// A query by size costs about as much as reading this many rows' sizes in one scan.
    static constexpr qint64 kRowsPerLookup = 40;
    qint64 m_iLookups = 0;
    qint64 m_iRowsGuess = -1;       ///< the rows' highest id, read at the first lookup
    bool m_bSizes = false;          ///< m_sizes was read
    std::vector<uint64_t> m_sizes;  ///< the sizes of the rows when first looked up, sorted, once each
    QSet<uint64_t> m_sizesAdded;    ///< sizes of rows written since
    struct SizeScan;
    std::unique_ptr<SizeScan> m_scan; ///< the sizes being read by prepareLookups, until taken
    /// Takes the sizes prepareLookups read once they are there; false while they are not.
    bool takeScannedSizes();
};

/// A test hook: KADRELO_INDEX_CRASH_AT=N kills the process right after an index's N-th commit,
/// as kill -9 would, so that a rerun can be checked (KADRELO_INDEX_BATCH_ROWS makes batches small,
/// KADRELO_INDEX_RACY_MS sets the margin of kRacyMilliseconds, so that a test's folders can be
/// trusted the moment they were walked).
void indexCrashPoint(long commit);
