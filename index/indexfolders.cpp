// The library index's rows of folders: each folder's own status as a walk last read it, so that a
// pass's walk reads only the folders whose entries may have changed since (xlibraryindex.h), and
// the pruning of folders that are gone. Their writes ride in the transaction of the files' rows
// and do not count towards its batch: a folder's row is one beside its many files.

#include "index/xlibraryindex.h"

#include <QHash>
#include <QSet>

#include <sqlite3.h>

#include <sys/stat.h>

#include "index/indexparallel.h"
#include "index/indexrows.h"

bool XLibraryIndex::loadFolders(FolderWalk &walk)
{
    sqlite3_stmt *s = m_st->selectFolders;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const QByteArray dir = blobColumn(s, 0);
        FolderRow row;
        row.dev = uint64_t(sqlite3_column_int64(s, 1));
        row.ino = uint64_t(sqlite3_column_int64(s, 2));
        row.mtime = sqlite3_column_int64(s, 3);
        row.ctime = sqlite3_column_int64(s, 4);
        row.walked = sqlite3_column_int64(s, 5);
        row.trusted = sqlite3_column_int(s, 6) != 0;
        walk.folders.insert(dir, row);
        if (!dir.isEmpty())
            walk.children[parentOf(dir)].append(dir);
    }
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) {
        fail("select");
        return false;
    }
    return true;
}

bool XLibraryIndex::storeFolder(const QByteArray &dir, const struct stat &sb, FolderWalk &walk,
                                const QList<QByteArray> &subfolders)
{
    // A subfolder gets its row now, one that says it must be read: a walk stopped before it
    // came to it leaves a row that the next walk cannot take for "read and unchanged".
    for (const QByteArray &sub : subfolders) {
        if (walk.folders.contains(sub))
            continue;
        if (!beginIfNeeded())
            return false;
        sqlite3_stmt *p = m_st->placeFolder;
        sqlite3_bind_blob(p, 1, sub.constData(), int(sub.size()), SQLITE_STATIC);
        const bool ok = sqlite3_step(p) == SQLITE_DONE;
        sqlite3_reset(p);
        if (!ok) {
            fail("insert");
            return false;
        }
    }
    FolderRow row;
    row.dev = uint64_t(sb.st_dev);
    row.ino = uint64_t(sb.st_ino);
    row.mtime = nanoseconds(sb.st_mtim);
    row.ctime = nanoseconds(sb.st_ctim);
    row.walked = walk.began;
    // Racy: an entry made in the same tick as the folder's last change, after its entries were
    // read, would leave its times as they are. Only times clearly older than the walk are trusted.
    const int64_t settled = walk.began - m_racyNs;
    row.trusted = row.mtime < settled && row.ctime < settled;
    const auto known = walk.folders.constFind(dir);
    if (known != walk.folders.constEnd() && known->sameStatus(sb) && known->trusted == row.trusted)
        return true;
    if (!beginIfNeeded())
        return false;
    sqlite3_stmt *u = m_st->upsertFolder;
    sqlite3_bind_blob(u, 1, dir.constData(), int(dir.size()), SQLITE_STATIC);
    sqlite3_bind_int64(u, 2, int64_t(row.dev));
    sqlite3_bind_int64(u, 3, int64_t(row.ino));
    sqlite3_bind_int64(u, 4, row.mtime);
    sqlite3_bind_int64(u, 5, row.ctime);
    sqlite3_bind_int64(u, 6, row.walked);
    sqlite3_bind_int(u, 7, row.trusted ? 1 : 0);
    const bool ok = sqlite3_step(u) == SQLITE_DONE;
    sqlite3_reset(u);
    if (!ok) {
        fail("insert");
        return false;
    }
    return true;
}

bool XLibraryIndex::pruneFolders(const FolderWalk &walk, bool full)
{
    // A folder the walk did not reach is gone (or is no folder now): its parent was read and
    // did not hold it, or its parent is gone too.
    QList<QByteArray> gone;
    for (auto it = walk.folders.cbegin(); it != walk.folders.cend(); ++it) {
        if (!walk.visited.contains(it.key()))
            gone.append(it.key());
    }
    if (full) {
        // Rows of folders no walk recorded (a database made before folders were kept).
        sqlite3_stmt *s = prepare("SELECT DISTINCT dir FROM files");
        while (s && sqlite3_step(s) == SQLITE_ROW) {
            const QByteArray dir = blobColumn(s, 0);
            if (!walk.visited.contains(dir) && !walk.folders.contains(dir))
                gone.append(dir);
        }
        sqlite3_finalize(s);
    }
    for (const QByteArray &dir : std::as_const(gone)) {
        if (!beginIfNeeded())
            return false;
        bool ok = true;
        for (sqlite3_stmt *d : {m_st->removeFolder, m_st->removeDir}) {
            sqlite3_bind_blob(d, 1, dir.constData(), int(dir.size()), SQLITE_STATIC);
            ok = sqlite3_step(d) == SQLITE_DONE && ok;
            sqlite3_reset(d);
        }
        if (!ok) {
            fail("delete");
            return false;
        }
    }
    return !m_bFailed;
}
