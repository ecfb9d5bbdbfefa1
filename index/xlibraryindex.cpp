// The library index's keys of a file's bytes (XXH3 128-bit), filled lazily, the search for a
// file with the same bytes, and what a pass and an undo tell it of the files they change.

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
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "index/indexparallel.h"
#include "index/indexrows.h"

bool XLibraryIndex::relativePath(const QString &path, QByteArray &dir, QByteArray &name) const
{
    if (path.contains(QChar(0)))
        return false;
    // A clean path outside the root is told apart without converting it (a tidy asks for every
    // source it moves, most of them outside the library).
    const bool clean = isCleanAbsolute(path);
    if (clean && m_bRootText
        && !(path.startsWith(m_strRootText) && path.size() > m_strRootText.size()
             && path.at(m_strRootText.size()) == QLatin1Char('/')))
        return false;
    const QByteArray abs = clean ? QFile::encodeName(path) : cleanAbsolute(path);
    const qsizetype start = m_root.size() + 1;
    if (abs.size() <= start || !abs.startsWith(m_root) || abs.at(start - 1) != '/')
        return false;
    const qsizetype slash = abs.lastIndexOf('/');
    // Never a name of ours: "" for the dir of a file in the root.
    dir = slash < start ? QByteArray("") : abs.mid(start, slash - start);
    name = abs.mid(slash + 1);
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
    noteSize(now.size);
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

QByteArray XLibraryIndex::findSame(const QString &src, XContentKeys &keys, uint64_t knownSize)
{
    if (!m_db || m_bFailed)
        return QByteArray();
    // The path's bytes are made only once a status read needs them: most sources of a pass are
    // answered by their size alone.
    QByteArray srcBytes;
    struct stat sb;
    uint64_t size = knownSize;
    bool statusRead = false;
    const auto readStatus = [&] {
        if (src.contains(QChar(0)))
            return false;
        srcBytes = QFile::encodeName(src);
        // An empty file is no photo of anyone's: never skipped as a copy of another.
        if (::stat(srcBytes.constData(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size == 0)
            return false;
        size = uint64_t(sb.st_size);
        statusRead = true;
        return true;
    };
    if (size == 0 && !readStatus())
        return QByteArray();
    // A size no row has and no earlier row of a preview brings: nothing to look at or to hash.
    const auto anyOfSize = [this](uint64_t each) { return mayHoldSize(each) || m_plannedBySize.contains(each); };
    m_strLooked = src;
    m_iLookedSize = size;
    if (!anyOfSize(size))
        return QByteArray();
    // Candidates are compared with the source as it is now (the caller's size may be older).
    if (!statusRead) {
        if (!readStatus())
            return QByteArray();
        m_iLookedSize = size;
        if (size != knownSize && !anyOfSize(size))
            return QByteArray();
    }
    if (m_bFailed)
        return QByteArray();

    // The candidates of its size, read whole before any is looked at (a look may write).
    QList<Row> candidates;
    if (!rowsOfSize(size, candidates)) {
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
        QByteArray dir, name;
        if (sameBytes(srcBytes, other) && relativePath(p.dst, dir, name))
            return joined(dir, name);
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
    if (!upsert(dir, name, now, keys, captureText.toUtf8(), captureTag))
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
    // Every row of a preview comes here and few are ever found again: the path is only kept, and
    // made relative to the root when a later row has the same bytes.
    if (src.contains(QChar(0)))
        return;
    // The row was looked up just before (findSame): its size is known.
    uint64_t size = src == m_strLooked ? m_iLookedSize : 0;
    struct stat sb;
    if (size == 0 && ::stat(QFile::encodeName(src).constData(), &sb) == 0 && S_ISREG(sb.st_mode))
        size = uint64_t(sb.st_size);
    if (size == 0)
        return;
    m_plannedBySize.insert(size, m_planned.size());
    m_planned.append({src, path, size, keys});
}

bool XLibraryIndex::rowsOfSize(uint64_t size, QList<Row> &rows)
{
    sqlite3_stmt *s = m_st->bySize;
    sqlite3_bind_int64(s, 1, int64_t(size));
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        Row row;
        row.id = sqlite3_column_int64(s, 0);
        row.dir = blobColumn(s, 1);
        row.name = blobColumn(s, 2);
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
        rows.append(row);
    }
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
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
        rowsOfSize(uint64_t(size), rows);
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

bool XLibraryIndex::upsert(const QByteArray &dir, const QByteArray &name, const Status &now,
                           const XContentKeys &keys, const QByteArray &capture, int captureTag)
{
    sqlite3_stmt *u = m_st->upsert;
    sqlite3_bind_blob(u, 1, dir.constData(), int(dir.size()), SQLITE_STATIC);
    sqlite3_bind_blob(u, 2, name.constData(), int(name.size()), SQLITE_STATIC);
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
    if (capture.isEmpty()) {
        sqlite3_bind_null(u, 10);
        sqlite3_bind_null(u, 11);
    } else {
        sqlite3_bind_text(u, 10, capture.constData(), int(capture.size()), SQLITE_STATIC);
        sqlite3_bind_int(u, 11, captureTag);
    }
    const bool ok = sqlite3_step(u) == SQLITE_DONE;
    sqlite3_reset(u);
    noteSize(now.size);
    return ok;
}

void XLibraryIndex::prepareLookups()
{
    if (!m_db || m_bFailed || m_bMemory || m_bSizes || m_scan)
        return;
    // What this connection wrote is committed first, so that the other one sees it; what it
    // writes from now on is noted as it is written (noteSize).
    if (commit() != 0)
        return;
    const char *name = sqlite3_db_filename(m_db, "main");
    if (!name || !*name)
        return;
    m_scan = std::make_unique<SizeScan>();
    SizeScan *scan = m_scan.get();
    const std::string file(name);
    scan->thread = std::thread([scan, file] {
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 2000);
            sqlite3_stmt *s = nullptr;
            int rc = sqlite3_prepare_v2(db, "SELECT size FROM files ORDER BY size", -1, &s, nullptr);
            while (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) {
                const uint64_t each = uint64_t(sqlite3_column_int64(s, 0));
                if (scan->sizes.empty() || scan->sizes.back() != each)
                    scan->sizes.push_back(each);
                rc = SQLITE_OK;
            }
            scan->ok = rc == SQLITE_DONE;
            sqlite3_finalize(s);
        }
        sqlite3_close_v2(db);
        scan->done.store(true, std::memory_order_release);
    });
}

bool XLibraryIndex::takeScannedSizes()
{
    if (!m_scan->done.load(std::memory_order_acquire))
        return false;
    m_scan->thread.join();
    if (m_scan->ok) {
        m_sizes = std::move(m_scan->sizes);
        m_bSizes = true;
    }
    // A scan that failed leaves the lookups to the queries and the scan of the first lookups.
    m_scan.reset();
    return m_bSizes;
}

bool XLibraryIndex::mayHoldSize(uint64_t size)
{
    // While the sizes are being read, a query by size answers.
    if (!m_bSizes && m_scan && !takeScannedSizes())
        return true;
    if (!m_bSizes) {
        // Reading every row's size costs about what kRowsPerLookup queries by size do (one step
        // of a scan of the size index against a search of it, bench/README.md): the queries
        // answer until the lookups so far would have paid for the scan, as the rows' highest id
        // (their number, or a little more) tells, so that a small pass into a large library never
        // scans it and a large one pays at most twice the cheaper of the two.
        if (m_iRowsGuess < 0) {
            sqlite3_stmt *s = prepare("SELECT max(id) FROM files");
            m_iRowsGuess = s && sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
            sqlite3_finalize(s);
        }
        if (++m_iLookups * kRowsPerLookup < m_iRowsGuess)
            return true;
        sqlite3_stmt *s = prepare("SELECT size FROM files ORDER BY size");
        int rc = SQLITE_ERROR;
        while (s && (rc = sqlite3_step(s)) == SQLITE_ROW) {
            const uint64_t each = uint64_t(sqlite3_column_int64(s, 0));
            if (m_sizes.empty() || m_sizes.back() != each)
                m_sizes.push_back(each);
        }
        sqlite3_finalize(s);
        if (rc != SQLITE_DONE) {
            m_sizes.clear();
            fail("select");
            return false;
        }
        m_bSizes = true;
    }
    return std::binary_search(m_sizes.cbegin(), m_sizes.cend(), size) || m_sizesAdded.contains(size);
}

void XLibraryIndex::noteSize(uint64_t size)
{
    if ((m_bSizes || m_scan) && !std::binary_search(m_sizes.cbegin(), m_sizes.cend(), size))
        m_sizesAdded.insert(size);
}
