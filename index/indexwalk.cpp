// The library index's status walk: each folder's entries read, new and changed files put in,
// rows of files that are gone taken out, a build's first blocks hashed.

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

int XLibraryIndex::walkFolder(int fd, const QByteArray &dir, const Progress &progress, bool heads, qint64 &files,
                              QList<QByteArray> &pending, XParallel &workers)
{
    // The rows of this folder, read once: the folder's entries are then matched in memory.
    QHash<QByteArray, Row> rows;
    if (!rowsOfFolder(dir, rows)) {
        ::close(fd);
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
            if (!upsert(dir, bytes, now, keys, QByteArray(), 0)) {
                ::closedir(d);
                fail("insert");
                return -1;
            }
            wrote();
        }
    }
    ::closedir(d);
    // Rows of files no longer in the folder.
    return removeRows(rows) && !m_bFailed ? 0 : -1;
}

bool XLibraryIndex::rowsOfFolder(const QByteArray &dir, QHash<QByteArray, Row> &rows)
{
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
        fail("select");
        return false;
    }
    return true;
}

bool XLibraryIndex::removeRows(const QHash<QByteArray, Row> &rows)
{
    for (const Row &row : rows) {
        if (!beginIfNeeded())
            return false;
        sqlite3_bind_int64(m_st->remove, 1, row.id);
        const bool ok = sqlite3_step(m_st->remove) == SQLITE_DONE;
        sqlite3_reset(m_st->remove);
        if (!ok) {
            fail("delete");
            return false;
        }
        wrote();
    }
    return true;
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
