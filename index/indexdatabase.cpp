// The library index's database: where it lives, its schema, opening it (made anew when damaged,
// kept in memory when it cannot be had), and its transactions, one per batch of rows.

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

#include "index/indexparallel.h"
#include "index/indexrows.h"

int libindex::g_busyTimeout = 10000;

void indexCrashPoint(long commit)
{
    const QByteArray value = qgetenv("KADRELO_INDEX_CRASH_AT");
    if (!value.isEmpty() && value.toLong() == commit)
        ::raise(SIGKILL);
}

XLibraryIndex::XLibraryIndex(const QString &root) : m_root(cleanAbsolute(root))
{
    m_strRootText = QFile::decodeName(m_root);
    m_bRootText = QFile::encodeName(m_strRootText) == m_root;
    // A test makes batches small enough for a few dozen files to take several.
    const int rows = qEnvironmentVariableIntValue("KADRELO_INDEX_BATCH_ROWS");
    m_iBatchRows = rows > 0 ? rows : kBatchRows;
    // And trusts a folder it has just walked.
    bool set = false;
    const int racy = qEnvironmentVariableIntValue("KADRELO_INDEX_RACY_MS", &set);
    if (set && racy >= 0)
        m_racyNs = int64_t(racy) * 1000000;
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
    if (current != kSchemaVersion && !(exec("DROP TABLE IF EXISTS files") && exec("DROP TABLE IF EXISTS folders")))
        return false;
    if (!exec("CREATE TABLE IF NOT EXISTS files(id INTEGER PRIMARY KEY, dir BLOB NOT NULL, name BLOB NOT NULL,"
              " dev INTEGER NOT NULL, ino INTEGER NOT NULL, size INTEGER NOT NULL, mtime INTEGER NOT NULL,"
              " ctime INTEGER NOT NULL, head BLOB, full BLOB, capture TEXT, capture_tag INTEGER,"
              " UNIQUE(dir, name));"
              "CREATE INDEX IF NOT EXISTS files_by_size ON files(size);"
              // The folders as the walks last read them (a database made before this table has
              // none, so that its first walk reads every folder).
              "CREATE TABLE IF NOT EXISTS folders(dir BLOB PRIMARY KEY, dev INTEGER NOT NULL, ino INTEGER NOT NULL,"
              " mtime INTEGER NOT NULL, ctime INTEGER NOT NULL, walked INTEGER NOT NULL, trusted INTEGER NOT NULL)"
              " WITHOUT ROWID;"))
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
    m_st->selectFolders = prepare("SELECT dir, dev, ino, mtime, ctime, walked, trusted FROM folders");
    m_st->upsertFolder = prepare("INSERT OR REPLACE INTO folders(dir, dev, ino, mtime, ctime, walked, trusted)"
                                 " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    m_st->placeFolder = prepare("INSERT OR IGNORE INTO folders(dir, dev, ino, mtime, ctime, walked, trusted)"
                                " VALUES(?1, 0, 0, 0, 0, 0, 0)");
    m_st->removeFolder = prepare("DELETE FROM folders WHERE dir=?1");
    m_st->removeDir = prepare("DELETE FROM files WHERE dir=?1");
    return m_st->selectDir && m_st->upsert && m_st->updateStatus && m_st->remove && m_st->removeName && m_st->bySize
        && m_st->setKeys && m_st->selectFolders && m_st->upsertFolder && m_st->placeFolder && m_st->removeFolder
        && m_st->removeDir;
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
