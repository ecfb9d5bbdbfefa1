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
        row.name = blobColumn(s, 1);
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

int XLibraryIndex::visitFolder(const QByteArray &dir, FolderWalk &walk, QList<QByteArray> &pending)
{
    const QByteArray abs = dir.isEmpty() ? m_root : m_root + '/' + dir;
    // The root may be a link to the library; the folders below it are never followed.
    const bool root = dir.isEmpty();
    const auto known = walk.folders.constFind(dir);
    if (walk.bTrusting && known != walk.folders.constEnd() && known->trusted) {
        struct stat sb;
        const int rc = root ? ::stat(abs.constData(), &sb) : ::lstat(abs.constData(), &sb);
        if (rc == 0 && S_ISDIR(sb.st_mode) && known->sameStatus(sb)) {
            // No entry was made, removed or renamed since it was read: its rows stand as they
            // are, and its subfolders are looked at in the same way.
            pending.append(walk.children.value(dir));
            return 0;
        }
    }
    const int fd = ::open(abs.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        // A folder that cannot be read keeps its rows: they are confirmed before any use.
        return 0;
    }
    // Its status before its entries: a change while they are read leaves other times.
    struct stat sb;
    if (::fstat(fd, &sb) != 0) {
        ::close(fd);
        return 0;
    }
    const qsizetype from = pending.size();
    const int code = walkFolder(fd, dir, walk.progress, walk.bHeads, walk.files, pending, *walk.workers);
    if (code != 0)
        return code;
    return storeFolder(dir, sb, walk, pending.mid(from)) ? 0 : -1;
}

int XLibraryIndex::refresh(const Progress &progress, bool heads, Walk walk)
{
    if (!m_db || m_bFailed)
        return -1;
    struct stat sb;
    if (::stat(m_root.constData(), &sb) != 0 || !S_ISDIR(sb.st_mode))
        return 0;
    FolderWalk state;
    state.bTrusting = walk == Walk::Trusting;
    state.bHeads = heads;
    state.progress = progress;
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    state.began = nanoseconds(now);
    if (!loadFolders(state))
        return -1;
    XParallel workers(XParallel::threadsToUse());
    state.workers = &workers;
    QList<QByteArray> pending{QByteArray("")};
    while (!pending.isEmpty()) {
        const QByteArray dir = pending.takeLast();
        state.visited.insert(dir);
        const int code = visitFolder(dir, state, pending);
        if (code != 0) {
            commit();
            return code;
        }
    }
    if (!pruneFolders(state, walk == Walk::Full)) {
        commit();
        return -1;
    }
    if (progress)
        progress(state.files);
    return commit() == 0 && !m_bFailed ? 0 : -1;
}
