// The library's index in SQLite: the status walk that builds and refreshes it, the lazy keys of
// a file's bytes (XXH3 128-bit), the search for a file with the same bytes, and what a pass and
// an undo tell it of the files they change.

#include "index/xlibraryindex.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <sqlite3.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

int g_busyTimeout = 10000;

/// Entries of a folder handled at once: their status reads and first blocks go out together.
constexpr int kWalkBatch = 1024;

/// The version of the schema below; a database of another version is made anew.
constexpr int kSchemaVersion = 1;

/// The temporary and set-aside names a pass gives files while placing them: never photos.
bool isOurTemporary(const char *name)
{
    return std::strncmp(name, ".kadrelo-", 9) == 0;
}

int64_t nanoseconds(const struct timespec &t)
{
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t nanoseconds(const struct statx_timestamp &t)
{
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/// What the index holds of a file's status: a row is used only while these still match.
struct Status {
    uint64_t dev = 0, ino = 0;
    uint64_t size = 0;
    int64_t mtime = 0, ctime = 0;
    bool operator==(const Status &o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && mtime == o.mtime && ctime == o.ctime;
    }
    bool operator!=(const Status &o) const { return !(*this == o); }
};

Status statusOf(const struct stat &sb)
{
    return {uint64_t(sb.st_dev), uint64_t(sb.st_ino), uint64_t(sb.st_size), nanoseconds(sb.st_mtim),
            nanoseconds(sb.st_ctim)};
}

/// Reads exactly size bytes unless the file ends or fails first; the count read, or -1.
ssize_t readFull(int fd, char *buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += size_t(n);
    }
    return ssize_t(done);
}

int openForReading(const QByteArray &path)
{
    // Reading a file for its key must not change what the next walk sees of it (O_NOATIME where
    // we own the file; the access time is no part of a row either way).
    int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_NOATIME);
    if (fd < 0 && errno == EPERM)
        fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    return fd;
}

constexpr size_t kBlock = 1 << 20;

/// The two files hold the same bytes: both regular, the same size, compared block by block.
bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    const int fa = openForReading(a);
    const int fb = fa < 0 ? -1 : openForReading(b);
    struct stat sa, sb;
    bool same = fa >= 0 && fb >= 0 && ::fstat(fa, &sa) == 0 && ::fstat(fb, &sb) == 0 && S_ISREG(sa.st_mode)
        && S_ISREG(sb.st_mode) && sa.st_size == sb.st_size;
    if (same) {
        ::posix_fadvise(fa, 0, 0, POSIX_FADV_SEQUENTIAL);
        ::posix_fadvise(fb, 0, 0, POSIX_FADV_SEQUENTIAL);
        thread_local std::unique_ptr<char[]> bufferA(new char[kBlock]);
        thread_local std::unique_ptr<char[]> bufferB(new char[kBlock]);
        off_t left = sa.st_size;
        while (same && left > 0) {
            const size_t want = size_t(left) < kBlock ? size_t(left) : kBlock;
            same = readFull(fa, bufferA.get(), want) == ssize_t(want) && readFull(fb, bufferB.get(), want) == ssize_t(want)
                && std::memcmp(bufferA.get(), bufferB.get(), want) == 0;
            left -= off_t(want);
        }
        char extra;
        same = same && readFull(fa, &extra, 1) == 0 && readFull(fb, &extra, 1) == 0;
    }
    if (fa >= 0)
        ::close(fa);
    if (fb >= 0)
        ::close(fb);
    return same;
}

QByteArray joined(const QByteArray &dir, const QByteArray &name)
{
    return dir.isEmpty() ? name : dir + '/' + name;
}

QByteArray cleanAbsolute(const QString &path)
{
    return QFile::encodeName(QDir::cleanPath(QDir::current().absoluteFilePath(path)));
}

} // namespace

/// A walk reads the status of a folder's entries, and a build their first blocks, on a few
/// threads: those reads need no database, and on a large library they are most of its time
/// (bench/README.md). What the database is told stays on the walk's own thread, in order.
class XParallel
{
public:
    explicit XParallel(int threads)
    {
        for (int i = 0; i < threads; ++i)
            m_threads.emplace_back([this] { work(); });
    }
    ~XParallel()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_quit = true;
        }
        m_wake.notify_all();
        for (std::thread &t : m_threads)
            t.join();
    }
    /// body(i) for every i below n, the calling thread taking its share; returns when all are done.
    void run(int n, const std::function<void(int)> &body)
    {
        // A few entries are not worth waking anyone for.
        if (m_threads.empty() || n < 32) {
            for (int i = 0; i < n; ++i)
                body(i);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_body = &body;
            m_n = n;
            m_next.store(0);
            m_busy = int(m_threads.size());
            ++m_generation;
        }
        m_wake.notify_all();
        drain(body, n);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_done.wait(lock, [this] { return m_busy == 0; });
        m_body = nullptr;
    }
    /// Threads beside the walk's own: up to three, none on a single core.
    static int threadsToUse()
    {
        const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
        return std::min(cores, 4) - 1;
    }

private:
    void drain(const std::function<void(int)> &body, int n)
    {
        for (int i = m_next.fetch_add(1); i < n; i = m_next.fetch_add(1))
            body(i);
    }
    void work()
    {
        long seen = 0;
        for (;;) {
            const std::function<void(int)> *body;
            int n;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [&] { return m_quit || m_generation != seen; });
                if (m_quit)
                    return;
                seen = m_generation;
                body = m_body;
                n = m_n;
            }
            drain(*body, n);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                --m_busy;
            }
            m_done.notify_one();
        }
    }

    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_wake, m_done;
    const std::function<void(int)> *m_body = nullptr;
    int m_n = 0;
    std::atomic<int> m_next{0};
    int m_busy = 0;
    long m_generation = 0;
    bool m_quit = false;
};

struct XLibraryIndex::Row {
    int64_t id = 0;
    QByteArray dir, name;
    Status status;
    XContentKeys keys;
};

struct XLibraryIndex::Statements {
    sqlite3_stmt *selectDir = nullptr;
    sqlite3_stmt *upsert = nullptr;
    sqlite3_stmt *updateStatus = nullptr;
    sqlite3_stmt *remove = nullptr;
    sqlite3_stmt *removeName = nullptr;
    sqlite3_stmt *bySize = nullptr;
    sqlite3_stmt *setKeys = nullptr;
    ~Statements()
    {
        for (sqlite3_stmt *s : {selectDir, upsert, updateStatus, remove, removeName, bySize, setKeys})
            sqlite3_finalize(s);
    }
};

void indexCrashPoint(long commit)
{
    const QByteArray value = qgetenv("KADRELO_INDEX_CRASH_AT");
    if (!value.isEmpty() && value.toLong() == commit)
        ::raise(SIGKILL);
}

XLibraryIndex::XLibraryIndex(const QString &root) : m_root(cleanAbsolute(root))
{
    // A test makes batches small enough for a few dozen files to take several.
    const int rows = qEnvironmentVariableIntValue("KADRELO_INDEX_BATCH_ROWS");
    m_iBatchRows = rows > 0 ? rows : kBatchRows;
}

XLibraryIndex::~XLibraryIndex()
{
    commit();
    m_st.reset();
    if (m_db)
        sqlite3_close_v2(m_db);
}

QString XLibraryIndex::folder()
{
    // Relative values are to be ignored, as the base-directory rules say.
    const QByteArray state = qgetenv("XDG_STATE_HOME");
    const QString base = state.startsWith('/') ? QFile::decodeName(state) : QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/kadrelo/index");
}

QString XLibraryIndex::databaseFile(const QString &root)
{
    struct stat sb;
    const QByteArray path = cleanAbsolute(root);
    if (root.isEmpty() || root.contains(QChar(0)) || ::stat(path.constData(), &sb) != 0 || !S_ISDIR(sb.st_mode))
        return QString();
    return folder() + QStringLiteral("/%1-%2.sqlite").arg(qulonglong(sb.st_dev)).arg(qulonglong(sb.st_ino));
}

void XLibraryIndex::setBusyTimeout(int ms)
{
    g_busyTimeout = ms;
}

bool XLibraryIndex::exec(const char *sql)
{
    return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

sqlite3_stmt *XLibraryIndex::prepare(const char *sql)
{
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
        return nullptr;
    return s;
}

bool XLibraryIndex::createSchema()
{
    sqlite3_stmt *version = prepare("PRAGMA user_version");
    int current = -1;
    if (version && sqlite3_step(version) == SQLITE_ROW)
        current = sqlite3_column_int(version, 0);
    sqlite3_finalize(version);
    if (current < 0)
        return false;
    if (current != kSchemaVersion && !exec("DROP TABLE IF EXISTS files"))
        return false;
    if (!exec("CREATE TABLE IF NOT EXISTS files(id INTEGER PRIMARY KEY, dir BLOB NOT NULL, name BLOB NOT NULL,"
              " dev INTEGER NOT NULL, ino INTEGER NOT NULL, size INTEGER NOT NULL, mtime INTEGER NOT NULL,"
              " ctime INTEGER NOT NULL, head BLOB, full BLOB, capture TEXT, capture_tag INTEGER,"
              " UNIQUE(dir, name));"
              "CREATE INDEX IF NOT EXISTS files_by_size ON files(size);"))
        return false;
    if (current != kSchemaVersion && !exec("PRAGMA user_version=1"))
        return false;
    m_st = std::make_unique<Statements>();
    m_st->selectDir = prepare("SELECT id, name, dev, ino, size, mtime, ctime, head IS NOT NULL FROM files WHERE dir=?1");
    m_st->upsert = prepare("INSERT INTO files(dir, name, dev, ino, size, mtime, ctime, head, full, capture, capture_tag)"
                           " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT(dir, name) DO UPDATE SET"
                           " dev=excluded.dev, ino=excluded.ino, size=excluded.size, mtime=excluded.mtime,"
                           " ctime=excluded.ctime, head=excluded.head, full=excluded.full,"
                           " capture=excluded.capture, capture_tag=excluded.capture_tag");
    m_st->updateStatus = prepare("UPDATE files SET dev=?2, ino=?3, size=?4, mtime=?5, ctime=?6, head=NULL, full=NULL,"
                                 " capture=NULL, capture_tag=NULL WHERE id=?1");
    m_st->remove = prepare("DELETE FROM files WHERE id=?1");
    m_st->removeName = prepare("DELETE FROM files WHERE dir=?1 AND name=?2");
    m_st->bySize = prepare("SELECT id, dir, name, dev, ino, mtime, ctime, head, full FROM files WHERE size=?1");
    m_st->setKeys = prepare("UPDATE files SET head=?2, full=?3 WHERE id=?1");
    return m_st->selectDir && m_st->upsert && m_st->updateStatus && m_st->remove && m_st->removeName && m_st->bySize
        && m_st->setKeys;
}

int XLibraryIndex::openDatabase(const QByteArray &file)
{
    m_st.reset();
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
    int rc = sqlite3_open_v2(file.constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK)
        return rc;
    sqlite3_busy_timeout(m_db, g_busyTimeout);
    // A test stands in for a full disk by capping the file's pages.
    const QByteArray pages = qgetenv("KADRELO_INDEX_MAX_PAGES");
    if (!pages.isEmpty())
        exec(QByteArray("PRAGMA max_page_count=" + QByteArray::number(pages.toLong())).constData());
    // WAL: a reader never waits for a writer, and a killed writer leaves the last commit whole.
    // The index is a cache: a commit lost to a power cut is found again by the next walk.
    sqlite3_stmt *wal = nullptr;
    rc = sqlite3_prepare_v2(m_db, "PRAGMA journal_mode=WAL", -1, &wal, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(wal) == SQLITE_ROW ? SQLITE_OK : sqlite3_errcode(m_db);
    sqlite3_finalize(wal);
    if (rc != SQLITE_OK)
        return rc;
    exec("PRAGMA synchronous=NORMAL");
    // The first walk of a large library inserts its rows in folder order, which is no order of
    // the size index: with SQLite's 2 MB of cache, a million rows spend most of their time
    // reading and writing that index's pages again (bench/README.md). 32 MB at most.
    exec("PRAGMA cache_size=-32768");
    if (!exec("BEGIN IMMEDIATE"))
        return sqlite3_errcode(m_db);
    if (!createSchema()) {
        rc = sqlite3_errcode(m_db);
        exec("ROLLBACK");
        return rc == SQLITE_OK ? SQLITE_ERROR : rc;
    }
    if (!exec("COMMIT")) {
        rc = sqlite3_errcode(m_db);
        exec("ROLLBACK");
        return rc;
    }
    return SQLITE_OK;
}

void XLibraryIndex::openMemory(const QString &why)
{
    m_st.reset();
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
    m_bMemory = true;
    m_strProblem = why;
    if (sqlite3_open_v2(":memory:", &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK
        || !createSchema()) {
        m_bFailed = true;
        m_strProblem = QStringLiteral("库索引无法建立");
    }
}

int XLibraryIndex::open()
{
    const QString file = databaseFile(QFile::decodeName(m_root));
    // A library not made yet holds nothing: its index is what the pass puts there.
    if (file.isEmpty()) {
        openMemory(QString());
        return m_bFailed ? -1 : 0;
    }
    const QByteArray bytes = QFile::encodeName(file);
    if (!QDir().mkpath(folder())) {
        openMemory(QStringLiteral("库索引的文件夹无法创建（%1），本次在内存中建立索引").arg(folder()));
        return m_bFailed ? -1 : 0;
    }
    ::chmod(QFile::encodeName(folder()).constData(), 0700);
    // Turning a new database to WAL while another process makes it does not wait on SQLite's
    // busy handler: the whole opening is tried again until the busy timeout has passed.
    const qint64 start = nowMs();
    int rc = openDatabase(bytes);
    while ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && nowMs() - start < g_busyTimeout) {
        ::usleep(20000);
        rc = openDatabase(bytes);
    }
    if (rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT) {
        // The index is only a cache of what the library holds: a damaged one is made anew.
        m_st.reset();
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        for (const char *suffix : {"", "-wal", "-shm"})
            ::unlink((bytes + suffix).constData());
        m_strProblem = QStringLiteral("库索引已损坏，已重建：%1").arg(file);
        rc = openDatabase(bytes);
    }
    if (rc != SQLITE_OK) {
        const QString reason = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QString::fromUtf8(sqlite3_errstr(rc));
        openMemory(QStringLiteral("库索引无法使用（%1：%2），本次在内存中建立索引").arg(file, reason));
        return m_bFailed ? -1 : 0;
    }
    return 0;
}

qint64 XLibraryIndex::rowCount()
{
    if (!m_db || m_bFailed)
        return 0;
    sqlite3_stmt *s = prepare("SELECT count(*) FROM files");
    qint64 n = s && sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    sqlite3_finalize(s);
    return n;
}

void XLibraryIndex::fail(const char *what)
{
    const int code = m_db ? sqlite3_errcode(m_db) : SQLITE_ERROR;
    const QString reason = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QString();
    if (m_bInTransaction)
        exec("ROLLBACK");
    m_bInTransaction = false;
    m_bFailed = true;
    m_strProblem = QStringLiteral("库索引出错（%1：%2），本次不再使用").arg(QLatin1String(what), reason);
    if (!m_bMemory && (code == SQLITE_CORRUPT || code == SQLITE_NOTADB)) {
        // Made anew by the next run.
        const QByteArray file = QFile::encodeName(databaseFile(QFile::decodeName(m_root)));
        m_st.reset();
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        for (const char *suffix : {"", "-wal", "-shm"})
            ::unlink((file + suffix).constData());
        m_strProblem = QStringLiteral("库索引已损坏，已删除，下次重建");
    }
}

bool XLibraryIndex::beginIfNeeded()
{
    if (m_bFailed || !m_db)
        return false;
    if (m_bInTransaction)
        return true;
    if (!exec("BEGIN IMMEDIATE")) {
        fail("begin");
        return false;
    }
    m_bInTransaction = true;
    m_iWritten = 0;
    m_msBegun = nowMs();
    return true;
}

void XLibraryIndex::wrote()
{
    ++m_iWritten;
    if (m_iWritten >= m_iBatchRows || nowMs() - m_msBegun >= kBatchMilliseconds)
        commit();
}

int XLibraryIndex::commit()
{
    if (!m_bInTransaction)
        return m_bFailed ? -1 : 0;
    if (!exec("COMMIT")) {
        fail("commit");
        return -1;
    }
    m_bInTransaction = false;
    indexCrashPoint(++m_iCommits);
    return 0;
}

bool XLibraryIndex::relativePath(const QString &path, QByteArray &dir, QByteArray &name) const
{
    if (path.contains(QChar(0)))
        return false;
    const QByteArray abs = cleanAbsolute(path);
    if (!abs.startsWith(m_root + '/') || abs.size() <= m_root.size() + 1)
        return false;
    const QByteArray rel = abs.mid(m_root.size() + 1);
    const qsizetype slash = rel.lastIndexOf('/');
    dir = slash < 0 ? QByteArray() : rel.left(slash);
    name = slash < 0 ? rel : rel.mid(slash + 1);
    // Never a name of ours: "" for the dir of a file in the root.
    if (dir.isNull())
        dir = QByteArray("");
    return true;
}

bool XLibraryIndex::hashOf(const QByteArray &abs, XContentKeys &keys, bool full, uint64_t size)
{
    const int fd = openForReading(abs);
    if (fd < 0)
        return false;
    struct stat before;
    bool ok = ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode) && uint64_t(before.st_size) == size;
    thread_local std::unique_ptr<char[]> buffer(new char[kBlock]);
    if (ok && !full) {
        const size_t want = size < uint64_t(kHeadBytes) ? size_t(size) : size_t(kHeadBytes);
        ok = readFull(fd, buffer.get(), want) == ssize_t(want);
        if (ok) {
            const XXH128_hash_t h = XXH3_128bits(buffer.get(), want);
            XXH128_canonicalFromHash(reinterpret_cast<XXH128_canonical_t *>(keys.head), h);
            keys.bHead = true;
            // A file no longer than its first block: the two keys are one.
            if (size <= uint64_t(kHeadBytes)) {
                std::memcpy(keys.full, keys.head, sizeof keys.full);
                keys.bFull = true;
            }
        }
    } else if (ok) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        XXH3_state_t *state = XXH3_createState();
        ok = state && XXH3_128bits_reset(state) == XXH_OK;
        uint64_t total = 0;
        for (;;) {
            if (!ok)
                break;
            const ssize_t n = readFull(fd, buffer.get(), kBlock);
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0)
                break;
            total += uint64_t(n);
            XXH3_128bits_update(state, buffer.get(), size_t(n));
        }
        ok = ok && total == size;
        if (ok) {
            XXH128_canonicalFromHash(reinterpret_cast<XXH128_canonical_t *>(keys.full), XXH3_128bits_digest(state));
            keys.bFull = true;
        }
        XXH3_freeState(state);
    }
    // A file that changed while it was read has no key for what the row says of it.
    struct stat after;
    ok = ok && ::fstat(fd, &after) == 0 && statusOf(after) == statusOf(before);
    ::close(fd);
    if (!ok) {
        keys.bHead = keys.bFull = false;
    }
    return ok;
}

bool XLibraryIndex::confirm(Row &row, uint64_t size)
{
    const QByteArray abs = m_root + '/' + joined(row.dir, row.name);
    struct stat sb;
    if (::lstat(abs.constData(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
        if (beginIfNeeded()) {
            sqlite3_bind_int64(m_st->remove, 1, row.id);
            if (sqlite3_step(m_st->remove) != SQLITE_DONE)
                fail("delete");
            sqlite3_reset(m_st->remove);
            wrote();
        }
        return false;
    }
    const Status now = statusOf(sb);
    if (now == row.status)
        return true;
    // Changed behind the index's back: its keys say nothing of what it holds now.
    row.status = now;
    row.keys = XContentKeys();
    if (beginIfNeeded()) {
        sqlite3_stmt *s = m_st->updateStatus;
        sqlite3_bind_int64(s, 1, row.id);
        sqlite3_bind_int64(s, 2, int64_t(now.dev));
        sqlite3_bind_int64(s, 3, int64_t(now.ino));
        sqlite3_bind_int64(s, 4, int64_t(now.size));
        sqlite3_bind_int64(s, 5, now.mtime);
        sqlite3_bind_int64(s, 6, now.ctime);
        if (sqlite3_step(s) != SQLITE_DONE)
            fail("update");
        sqlite3_reset(s);
        wrote();
    }
    return now.size == size;
}

void XLibraryIndex::updateKeys(int64_t id, const XContentKeys &keys)
{
    if (!beginIfNeeded())
        return;
    sqlite3_stmt *s = m_st->setKeys;
    sqlite3_bind_int64(s, 1, id);
    if (keys.bHead)
        sqlite3_bind_blob(s, 2, keys.head, sizeof keys.head, SQLITE_STATIC);
    else
        sqlite3_bind_null(s, 2);
    if (keys.bFull)
        sqlite3_bind_blob(s, 3, keys.full, sizeof keys.full, SQLITE_STATIC);
    else
        sqlite3_bind_null(s, 3);
    if (sqlite3_step(s) != SQLITE_DONE)
        fail("update");
    sqlite3_reset(s);
    wrote();
}

int XLibraryIndex::walkFolder(int fd, const QByteArray &dir, const Progress &progress, bool heads, qint64 &files,
                              QList<QByteArray> &pending, XParallel &workers)
{
    // The rows of this folder, read once: the folder's entries are then matched in memory.
    QHash<QByteArray, Row> rows;
    sqlite3_stmt *s = m_st->selectDir;
    sqlite3_bind_blob(s, 1, dir.constData(), int(dir.size()), SQLITE_STATIC);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        Row row;
        row.id = sqlite3_column_int64(s, 0);
        row.name = QByteArray(static_cast<const char *>(sqlite3_column_blob(s, 1)), sqlite3_column_bytes(s, 1));
        row.status = {uint64_t(sqlite3_column_int64(s, 2)), uint64_t(sqlite3_column_int64(s, 3)),
                      uint64_t(sqlite3_column_int64(s, 4)), sqlite3_column_int64(s, 5), sqlite3_column_int64(s, 6)};
        row.keys.bHead = sqlite3_column_int(s, 7) != 0;
        rows.insert(row.name, row);
    }
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) {
        ::close(fd);
        fail("select");
        return -1;
    }
    DIR *d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return 0;
    }
    // The entries come in batches: their status reads, then the first blocks the build wants,
    // are made on the workers; the batch is then matched against the rows here, in order.
    struct Entry {
        QByteArray name;
        struct stat sb;
        bool bStatus = false;
        bool bHash = false; ///< a build reads its first block
        XContentKeys keys;
    };
    std::vector<Entry> batch;
    batch.reserve(kWalkBatch);
    bool more = true;
    while (more) {
        batch.clear();
        while (int(batch.size()) < kWalkBatch) {
            struct dirent *e = ::readdir(d);
            if (!e) {
                more = false;
                break;
            }
            const char *name = e->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                continue;
            batch.emplace_back();
            batch.back().name = QByteArray(name);
        }
        const int dirFd = ::dirfd(d);
        workers.run(int(batch.size()), [&](int i) {
            Entry &entry = batch[size_t(i)];
            entry.bStatus = ::fstatat(dirFd, entry.name.constData(), &entry.sb, AT_SYMLINK_NOFOLLOW) == 0;
        });
        if (heads) {
            int wanted = 0;
            for (Entry &entry : batch) {
                if (!entry.bStatus || !S_ISREG(entry.sb.st_mode) || isOurTemporary(entry.name.constData()))
                    continue;
                const auto it = rows.constFind(entry.name);
                entry.bHash = !(it != rows.constEnd() && it->status == statusOf(entry.sb) && it->keys.bHead);
                wanted += entry.bHash ? 1 : 0;
            }
            if (wanted > 0) {
                workers.run(int(batch.size()), [&](int i) {
                    Entry &entry = batch[size_t(i)];
                    if (entry.bHash)
                        hashOf(m_root + '/' + joined(dir, entry.name), entry.keys, false, uint64_t(entry.sb.st_size));
                });
            }
        }
        for (const Entry &entry : batch) {
            if (!entry.bStatus)
                continue;
            const struct stat &sb = entry.sb;
            const QByteArray &bytes = entry.name;
            if (S_ISDIR(sb.st_mode)) {
                pending.append(joined(dir, bytes));
                continue;
            }
            if (!S_ISREG(sb.st_mode) || isOurTemporary(bytes.constData()))
                continue;
            ++files;
            if (progress && (files & 1023) == 0 && progress(files)) {
                ::closedir(d);
                return 1;
            }
            const Status now = statusOf(sb);
            auto it = rows.find(bytes);
            const bool known = it != rows.end();
            const bool same = known && it->status == now;
            const int64_t id = known ? it->id : 0;
            if (known)
                rows.erase(it);
            const XContentKeys &keys = entry.keys;
            if (same) {
                // Unchanged: a walk costs it nothing, unless the build fills its first key now.
                if (keys.bHead)
                    updateKeys(id, keys);
                continue;
            }
            if (!beginIfNeeded()) {
                ::closedir(d);
                return -1;
            }
            sqlite3_stmt *u = m_st->upsert;
            sqlite3_bind_blob(u, 1, dir.constData(), int(dir.size()), SQLITE_STATIC);
            sqlite3_bind_blob(u, 2, bytes.constData(), int(bytes.size()), SQLITE_STATIC);
            sqlite3_bind_int64(u, 3, int64_t(now.dev));
            sqlite3_bind_int64(u, 4, int64_t(now.ino));
            sqlite3_bind_int64(u, 5, int64_t(now.size));
            sqlite3_bind_int64(u, 6, now.mtime);
            sqlite3_bind_int64(u, 7, now.ctime);
            if (keys.bHead)
                sqlite3_bind_blob(u, 8, keys.head, sizeof keys.head, SQLITE_STATIC);
            else
                sqlite3_bind_null(u, 8);
            if (keys.bFull)
                sqlite3_bind_blob(u, 9, keys.full, sizeof keys.full, SQLITE_STATIC);
            else
                sqlite3_bind_null(u, 9);
            sqlite3_bind_null(u, 10);
            sqlite3_bind_null(u, 11);
            const bool ok = sqlite3_step(u) == SQLITE_DONE;
            sqlite3_reset(u);
            if (!ok) {
                ::closedir(d);
                fail("insert");
                return -1;
            }
            wrote();
        }
    }
    ::closedir(d);
    // Rows of files no longer in the folder.
    for (const Row &row : std::as_const(rows)) {
        if (!beginIfNeeded())
            return -1;
        sqlite3_bind_int64(m_st->remove, 1, row.id);
        const bool ok = sqlite3_step(m_st->remove) == SQLITE_DONE;
        sqlite3_reset(m_st->remove);
        if (!ok) {
            fail("delete");
            return -1;
        }
        wrote();
    }
    return m_bFailed ? -1 : 0;
}

int XLibraryIndex::refresh(const Progress &progress, bool heads)
{
    if (!m_db || m_bFailed)
        return -1;
    struct stat sb;
    if (::stat(m_root.constData(), &sb) != 0 || !S_ISDIR(sb.st_mode))
        return 0;
    qint64 files = 0;
    XParallel workers(XParallel::threadsToUse());
    QSet<QByteArray> visited;
    QList<QByteArray> pending{QByteArray("")};
    while (!pending.isEmpty()) {
        const QByteArray dir = pending.takeLast();
        visited.insert(dir);
        const QByteArray abs = dir.isEmpty() ? m_root : m_root + '/' + dir;
        // The root may be a link to the library; the folders below it are never followed.
        const int fd = ::open(abs.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (dir.isEmpty() ? 0 : O_NOFOLLOW));
        if (fd < 0) {
            // A folder that cannot be read keeps its rows: they are confirmed before any use.
            continue;
        }
        const int code = walkFolder(fd, dir, progress, heads, files, pending, workers);
        if (code != 0) {
            commit();
            return code;
        }
    }
    // Folders gone since the last walk.
    QList<QByteArray> gone;
    sqlite3_stmt *s = prepare("SELECT DISTINCT dir FROM files");
    while (s && sqlite3_step(s) == SQLITE_ROW) {
        const QByteArray dir(static_cast<const char *>(sqlite3_column_blob(s, 0)), sqlite3_column_bytes(s, 0));
        if (!visited.contains(dir))
            gone.append(dir);
    }
    sqlite3_finalize(s);
    if (!gone.isEmpty() && beginIfNeeded()) {
        sqlite3_stmt *d = prepare("DELETE FROM files WHERE dir=?1");
        for (const QByteArray &dir : std::as_const(gone)) {
            sqlite3_bind_blob(d, 1, dir.constData(), int(dir.size()), SQLITE_STATIC);
            if (sqlite3_step(d) != SQLITE_DONE)
                fail("delete");
            sqlite3_reset(d);
        }
        sqlite3_finalize(d);
    }
    if (progress)
        progress(files);
    return commit() == 0 && !m_bFailed ? 0 : -1;
}

QByteArray XLibraryIndex::findSame(const QString &src, XContentKeys &keys)
{
    if (!m_db || m_bFailed || src.contains(QChar(0)))
        return QByteArray();
    const QByteArray srcBytes = QFile::encodeName(src);
    struct stat sb;
    // An empty file is no photo of anyone's: never skipped as a copy of another.
    if (::stat(srcBytes.constData(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size == 0)
        return QByteArray();
    const uint64_t size = uint64_t(sb.st_size);

    // The candidates of its size, read whole before any is looked at (a look may write).
    QList<Row> candidates;
    sqlite3_stmt *s = m_st->bySize;
    sqlite3_bind_int64(s, 1, int64_t(size));
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        Row row;
        row.id = sqlite3_column_int64(s, 0);
        row.dir = QByteArray(static_cast<const char *>(sqlite3_column_blob(s, 1)), sqlite3_column_bytes(s, 1));
        row.name = QByteArray(static_cast<const char *>(sqlite3_column_blob(s, 2)), sqlite3_column_bytes(s, 2));
        row.status = {uint64_t(sqlite3_column_int64(s, 3)), uint64_t(sqlite3_column_int64(s, 4)), size,
                      sqlite3_column_int64(s, 5), sqlite3_column_int64(s, 6)};
        if (sqlite3_column_bytes(s, 7) == 16) {
            std::memcpy(row.keys.head, sqlite3_column_blob(s, 7), 16);
            row.keys.bHead = true;
        }
        if (sqlite3_column_bytes(s, 8) == 16) {
            std::memcpy(row.keys.full, sqlite3_column_blob(s, 8), 16);
            row.keys.bFull = true;
        }
        candidates.append(row);
    }
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) {
        fail("select");
        return QByteArray();
    }
    const auto srcKey = [&](bool full) {
        if (full ? keys.bFull : keys.bHead)
            return true;
        return hashOf(srcBytes, keys, full, size);
    };
    for (Row &row : candidates) {
        // The source itself, under any name, is no copy of it.
        if (row.status.dev == uint64_t(sb.st_dev) && row.status.ino == uint64_t(sb.st_ino))
            continue;
        if (!confirm(row, size))
            continue;
        const QByteArray abs = m_root + '/' + joined(row.dir, row.name);
        const XContentKeys known = row.keys;
        if (!srcKey(false))
            return QByteArray();
        if (!row.keys.bHead && !hashOf(abs, row.keys, false, size))
            continue;
        if (std::memcmp(row.keys.head, keys.head, 16) != 0) {
            if (!known.bHead)
                updateKeys(row.id, row.keys);
            continue;
        }
        if (!srcKey(true))
            return QByteArray();
        if (!row.keys.bFull && !hashOf(abs, row.keys, true, size))
            continue;
        if (!known.bHead || !known.bFull)
            updateKeys(row.id, row.keys);
        if (std::memcmp(row.keys.full, keys.full, 16) != 0)
            continue;
        // The keys only say where to look: the bytes decide.
        if (sameBytes(srcBytes, abs))
            return joined(row.dir, row.name);
    }
    // What earlier rows of a preview put into the library, by size: a preview of many files
    // looks at the few of its size, not at every earlier row.
    for (auto at = m_plannedBySize.constFind(size); at != m_plannedBySize.constEnd() && at.key() == size; ++at) {
        Planned &p = m_planned[*at];
        const QByteArray other = QFile::encodeName(p.src);
        struct stat ob;
        if (::stat(other.constData(), &ob) != 0 || (ob.st_dev == sb.st_dev && ob.st_ino == sb.st_ino))
            continue;
        if (!srcKey(false) || (!p.keys.bHead && !hashOf(other, p.keys, false, size))
            || std::memcmp(p.keys.head, keys.head, 16) != 0)
            continue;
        if (!srcKey(true) || (!p.keys.bFull && !hashOf(other, p.keys, true, size))
            || std::memcmp(p.keys.full, keys.full, 16) != 0)
            continue;
        if (sameBytes(srcBytes, other))
            return p.rel;
    }
    return QByteArray();
}

void XLibraryIndex::added(const QString &path, const struct statx *status, const XContentKeys &keys,
                          const QString &captureText, int captureTag)
{
    QByteArray dir, name;
    if (!m_db || m_bFailed || !relativePath(path, dir, name) || isOurTemporary(name.constData()))
        return;
    Status now;
    if (status && (status->stx_mask & STATX_BASIC_STATS) == STATX_BASIC_STATS) {
        now = {uint64_t(makedev(status->stx_dev_major, status->stx_dev_minor)), status->stx_ino, status->stx_size,
               nanoseconds(status->stx_mtime), nanoseconds(status->stx_ctime)};
    } else {
        struct stat sb;
        if (::lstat((m_root + '/' + joined(dir, name)).constData(), &sb) != 0 || !S_ISREG(sb.st_mode))
            return;
        now = statusOf(sb);
    }
    if (!beginIfNeeded())
        return;
    sqlite3_stmt *u = m_st->upsert;
    sqlite3_bind_blob(u, 1, dir.constData(), int(dir.size()), SQLITE_STATIC);
    sqlite3_bind_blob(u, 2, name.constData(), int(name.size()), SQLITE_STATIC);
    sqlite3_bind_int64(u, 3, int64_t(now.dev));
    sqlite3_bind_int64(u, 4, int64_t(now.ino));
    sqlite3_bind_int64(u, 5, int64_t(now.size));
    sqlite3_bind_int64(u, 6, now.mtime);
    sqlite3_bind_int64(u, 7, now.ctime);
    if (keys.bHead)
        sqlite3_bind_blob(u, 8, keys.head, 16, SQLITE_STATIC);
    else
        sqlite3_bind_null(u, 8);
    if (keys.bFull)
        sqlite3_bind_blob(u, 9, keys.full, 16, SQLITE_STATIC);
    else
        sqlite3_bind_null(u, 9);
    const QByteArray capture = captureText.toUtf8();
    if (capture.isEmpty()) {
        sqlite3_bind_null(u, 10);
        sqlite3_bind_null(u, 11);
    } else {
        sqlite3_bind_text(u, 10, capture.constData(), int(capture.size()), SQLITE_STATIC);
        sqlite3_bind_int(u, 11, captureTag);
    }
    const bool ok = sqlite3_step(u) == SQLITE_DONE;
    sqlite3_reset(u);
    if (!ok)
        fail("insert");
    else
        wrote();
}

void XLibraryIndex::recheck(const QString &path)
{
    QByteArray dir, name;
    if (!m_db || m_bFailed || !relativePath(path, dir, name))
        return;
    struct stat sb;
    if (::lstat((m_root + '/' + joined(dir, name)).constData(), &sb) == 0 && S_ISREG(sb.st_mode)
        && !isOurTemporary(name.constData())) {
        added(path, nullptr, XContentKeys());
        return;
    }
    if (!beginIfNeeded())
        return;
    sqlite3_stmt *r = m_st->removeName;
    sqlite3_bind_blob(r, 1, dir.constData(), int(dir.size()), SQLITE_STATIC);
    sqlite3_bind_blob(r, 2, name.constData(), int(name.size()), SQLITE_STATIC);
    const bool ok = sqlite3_step(r) == SQLITE_DONE;
    sqlite3_reset(r);
    if (!ok)
        fail("delete");
    else
        wrote();
}

void XLibraryIndex::planned(const QString &src, const QString &path, const XContentKeys &keys)
{
    QByteArray dir, name;
    struct stat sb;
    if (!relativePath(path, dir, name) || src.contains(QChar(0))
        || ::stat(QFile::encodeName(src).constData(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size == 0)
        return;
    m_plannedBySize.insert(uint64_t(sb.st_size), m_planned.size());
    m_planned.append({src, joined(dir, name), uint64_t(sb.st_size), keys});
}

QList<XLibraryIndex::Group> XLibraryIndex::duplicates(const Progress &progress)
{
    QList<Group> groups;
    if (!m_db || m_bFailed)
        return groups;
    QList<qint64> sizes;
    sqlite3_stmt *s = prepare("SELECT size FROM files WHERE size > 0 GROUP BY size HAVING count(*) > 1 ORDER BY size");
    while (s && sqlite3_step(s) == SQLITE_ROW)
        sizes.append(sqlite3_column_int64(s, 0));
    sqlite3_finalize(s);
    qint64 looked = 0;
    for (const qint64 size : std::as_const(sizes)) {
        QList<Row> rows;
        sqlite3_stmt *q = m_st->bySize;
        sqlite3_bind_int64(q, 1, size);
        while (sqlite3_step(q) == SQLITE_ROW) {
            Row row;
            row.id = sqlite3_column_int64(q, 0);
            row.dir = QByteArray(static_cast<const char *>(sqlite3_column_blob(q, 1)), sqlite3_column_bytes(q, 1));
            row.name = QByteArray(static_cast<const char *>(sqlite3_column_blob(q, 2)), sqlite3_column_bytes(q, 2));
            row.status = {uint64_t(sqlite3_column_int64(q, 3)), uint64_t(sqlite3_column_int64(q, 4)), uint64_t(size),
                          sqlite3_column_int64(q, 5), sqlite3_column_int64(q, 6)};
            if (sqlite3_column_bytes(q, 7) == 16) {
                std::memcpy(row.keys.head, sqlite3_column_blob(q, 7), 16);
                row.keys.bHead = true;
            }
            if (sqlite3_column_bytes(q, 8) == 16) {
                std::memcpy(row.keys.full, sqlite3_column_blob(q, 8), 16);
                row.keys.bFull = true;
            }
            rows.append(row);
        }
        sqlite3_reset(q);
        // Each row confirmed against the disk, then its keys filled as far as another row of
        // the same size makes them worth reading.
        QList<Row> live;
        for (Row &row : rows) {
            if (confirm(row, uint64_t(size)))
                live.append(row);
        }
        const auto fill = [&](Row &row, bool full) {
            const XContentKeys before = row.keys;
            const bool ok = hashOf(m_root + '/' + joined(row.dir, row.name), row.keys, full, uint64_t(size));
            if (ok && (before.bHead != row.keys.bHead || before.bFull != row.keys.bFull))
                updateKeys(row.id, row.keys);
            return ok;
        };
        QHash<QByteArray, QList<Row>> byHead;
        for (Row &row : live) {
            if (row.keys.bHead || fill(row, false))
                byHead[QByteArray(reinterpret_cast<const char *>(row.keys.head), 16)].append(row);
        }
        for (QList<Row> &sameHead : byHead) {
            if (sameHead.size() < 2)
                continue;
            QHash<QByteArray, QList<Row>> byFull;
            for (Row &row : sameHead) {
                if (row.keys.bFull || fill(row, true))
                    byFull[QByteArray(reinterpret_cast<const char *>(row.keys.full), 16)].append(row);
            }
            for (const QList<Row> &sameFull : std::as_const(byFull)) {
                if (sameFull.size() < 2)
                    continue;
                Group group;
                group.size = size;
                const QByteArray first = m_root + '/' + joined(sameFull.first().dir, sameFull.first().name);
                group.paths.append(joined(sameFull.first().dir, sameFull.first().name));
                for (int i = 1; i < sameFull.size(); ++i) {
                    const QByteArray rel = joined(sameFull.at(i).dir, sameFull.at(i).name);
                    if (sameBytes(first, m_root + '/' + rel))
                        group.paths.append(rel);
                }
                if (group.paths.size() >= 2) {
                    std::sort(group.paths.begin(), group.paths.end());
                    groups.append(group);
                }
            }
        }
        looked += rows.size();
        if (progress && progress(looked))
            break;
    }
    commit();
    std::sort(groups.begin(), groups.end(), [](const Group &a, const Group &b) {
        return a.size != b.size ? a.size < b.size : a.paths.first() < b.paths.first();
    });
    return groups;
}

void XLibraryIndex::recheckPaths(const QString &root, const QList<QByteArray> &paths)
{
    const QString file = databaseFile(root);
    if (file.isEmpty() || paths.isEmpty() || !QFileInfo::exists(file))
        return;
    XLibraryIndex index(root);
    if (index.open() != 0 || index.inMemory())
        return;
    for (const QByteArray &path : paths)
        index.recheck(QFile::decodeName(path));
    index.commit();
}
