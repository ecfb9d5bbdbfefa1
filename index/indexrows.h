#pragma once
// What the files of the library index share: the status a row keeps, small helpers, the row
// and the prepared statements. Only the index's own files include it.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QString>

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "index/xlibraryindex.h"
#include "platform/contents.h"

namespace libindex {


extern int g_busyTimeout;

/// Entries of a folder handled at once: their status reads and first blocks go out together.
inline constexpr int kWalkBatch = 1024;

/// The version of the schema below; a database of another version is made anew.
inline constexpr int kSchemaVersion = 1;

/// The temporary and set-aside names a pass gives files while placing them: never photos.
inline bool isOurTemporary(const char *name)
{
    return std::strncmp(name, ".kadrelo-", 9) == 0;
}

inline int64_t nanoseconds(const struct timespec &t)
{
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

inline int64_t nanoseconds(const struct statx_timestamp &t)
{
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

inline qint64 nowMs()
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

inline Status statusOf(const struct stat &sb)
{
    return {uint64_t(sb.st_dev), uint64_t(sb.st_ino), uint64_t(sb.st_size), nanoseconds(sb.st_mtim),
            nanoseconds(sb.st_ctim)};
}

using platform::readFull;

inline int openForReading(const QByteArray &path)
{
    // Reading a file for its key must not change what the next walk sees of it (O_NOATIME where
    // we own the file; the access time is no part of a row either way).
    int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_NOATIME);
    if (fd < 0 && errno == EPERM)
        fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    return fd;
}

inline constexpr size_t kBlock = 1 << 20;

/// The two files hold the same bytes: both regular, the same size, compared block by block.
inline bool sameBytes(const QByteArray &a, const QByteArray &b)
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

inline QByteArray joined(const QByteArray &dir, const QByteArray &name)
{
    return dir.isEmpty() ? name : dir + '/' + name;
}

/// An absolute path with no empty, "." or ".." part and no "/" at its end, which cleaning would
/// leave as it is.
inline bool isCleanAbsolute(const QString &path)
{
    const QChar *d = path.constData();
    const qsizetype n = path.size();
    if (n == 0 || d[0] != QLatin1Char('/'))
        return false;
    if (n == 1)
        return true;
    if (d[n - 1] == QLatin1Char('/'))
        return false;
    for (qsizetype i = 0; i < n; ++i) {
        if (d[i] != QLatin1Char('/'))
            continue;
        const qsizetype part = i + 1;
        if (d[part] == QLatin1Char('/'))
            return false;
        if (d[part] == QLatin1Char('.')) {
            if (part + 1 == n || d[part + 1] == QLatin1Char('/'))
                return false;
            if (d[part + 1] == QLatin1Char('.') && (part + 2 == n || d[part + 2] == QLatin1Char('/')))
                return false;
        }
    }
    return true;
}

inline QByteArray cleanAbsolute(const QString &path)
{
    // The working folder is asked of the system only for a relative path, and the cleaning made
    // only for a path that needs it: a pass tells the index of each file by its clean absolute
    // path, once or twice per row.
    if (isCleanAbsolute(path))
        return QFile::encodeName(path);
    const QString abs = QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path);
    return QFile::encodeName(QDir::cleanPath(abs));
}


/// What the index keeps of a folder: its own status when its entries were last read, and whether
/// that read may be trusted (its times were clearly older than the walk; a placeholder row of a
/// subfolder not read yet is never trusted).
struct FolderRow {
    uint64_t dev = 0, ino = 0;
    int64_t mtime = 0, ctime = 0;
    int64_t walked = 0; ///< when the walk that read it began, nanoseconds since the epoch
    bool trusted = false;
    bool sameStatus(const struct stat &sb) const
    {
        return dev == uint64_t(sb.st_dev) && ino == uint64_t(sb.st_ino) && mtime == nanoseconds(sb.st_mtim)
            && ctime == nanoseconds(sb.st_ctim);
    }
};

/// Where a folder's path ends its parent's: "" for a folder in the root, none for the root.
inline QByteArray parentOf(const QByteArray &dir)
{
    const qsizetype slash = dir.lastIndexOf('/');
    return slash < 0 ? QByteArray("") : dir.left(slash);
}

/// A blob column's bytes. A folder in the root is "" (never a null blob, which SQLite would
/// store as NULL).
inline QByteArray blobColumn(sqlite3_stmt *s, int column)
{
    const char *bytes = static_cast<const char *>(sqlite3_column_blob(s, column));
    return QByteArray(bytes ? bytes : "", sqlite3_column_bytes(s, column));
}

} // namespace libindex

using namespace libindex;

/// One refresh: the folders' rows as it found them, the folders it reached, and its clock.
struct XLibraryIndex::FolderWalk {
    bool bTrusting = false;
    bool bHeads = false;
    Progress progress;
    qint64 files = 0;
    int64_t began = 0; ///< the wall clock when the walk began, nanoseconds since the epoch
    QHash<QByteArray, FolderRow> folders;
    QHash<QByteArray, QList<QByteArray>> children; ///< the known subfolders of each folder
    QSet<QByteArray> visited;
    XParallel *workers = nullptr;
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
    sqlite3_stmt *selectFolders = nullptr;
    sqlite3_stmt *upsertFolder = nullptr;
    sqlite3_stmt *placeFolder = nullptr;
    sqlite3_stmt *removeFolder = nullptr;
    sqlite3_stmt *removeDir = nullptr;
    ~Statements()
    {
        for (sqlite3_stmt *s : {selectDir, upsert, updateStatus, remove, removeName, bySize, setKeys, selectFolders,
                                upsertFolder, placeFolder, removeFolder, removeDir})
            sqlite3_finalize(s);
    }
};

/// The sizes of every row, read by prepareLookups on a thread with a connection of its own.
struct XLibraryIndex::SizeScan {
    std::thread thread;
    std::atomic<bool> done{false};
    bool ok = false;
    std::vector<uint64_t> sizes;
    ~SizeScan()
    {
        if (thread.joinable())
            thread.join();
    }
};
