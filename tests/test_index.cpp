// The library's index on real folders: the walk that builds, refreshes and prunes it, the pass's
// walk that trusts folders whose status did not change (and never one changed in its racy
// window), the search for the same bytes that a stale row can never mislead, and a database that
// is damaged, locked, cannot be made or fills up; a build killed with SIGKILL and run again;
// processes at once.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixtures.h"
#include "index/xlibraryindex.h"

namespace {

QByteArray bytesOf(int seed, int size)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 131 + seed * 7919) >> 3);
    return b;
}

constexpr XLibraryIndex::Walk Full = XLibraryIndex::Walk::Full;
constexpr XLibraryIndex::Walk Trusting = XLibraryIndex::Walk::Trusting;

} // namespace

class TestIndex : public QObject
{
    Q_OBJECT

    QTemporaryDir m_tmp;
    QString m_lib;

    QString lib(const QString &rel) const { return m_lib + QLatin1Char('/') + rel; }
    void put(const QString &rel, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(lib(rel)).path());
        QVERIFY(Fixtures::writeBytes(lib(rel), bytes));
    }
    /// A walk of the library in a fresh index object, as a pass or kadrelo-cli makes one.
    static int walkOnce(const QString &root, XLibraryIndex::Walk walk, bool heads = false)
    {
        XLibraryIndex index(root);
        return index.open() == 0 ? index.refresh({}, heads, walk) : -1;
    }
    /// An integer the database holds (a count, or a row's column), -1 when there is none.
    qint64 stored(const char *sql) const
    {
        sqlite3 *db = nullptr;
        qint64 value = -1;
        if (sqlite3_open(QFile::encodeName(XLibraryIndex::databaseFile(m_lib)).constData(), &db) == SQLITE_OK) {
            sqlite3_stmt *s = nullptr;
            if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
                value = sqlite3_column_int64(s, 0);
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return value;
    }
    /// The file at rel holds these bytes to the index's lookup.
    QByteArray found(const QByteArray &bytes)
    {
        const QString src = m_tmp.filePath(QStringLiteral("lookup.jpg"));
        if (!Fixtures::writeBytes(src, bytes))
            return "(not written)";
        XLibraryIndex index(m_lib);
        XContentKeys keys;
        return index.open() == 0 ? index.findSame(src, keys) : QByteArray("(no index)");
    }

private slots:
    void init()
    {
        QVERIFY(m_tmp.isValid());
        static int n = 0;
        m_lib = m_tmp.filePath(QStringLiteral("lib%1").arg(++n));
        qputenv("XDG_STATE_HOME", QFile::encodeName(m_tmp.filePath(QStringLiteral("state%1").arg(n))));
        qunsetenv("KADRELO_INDEX_MAX_PAGES");
        qunsetenv("KADRELO_INDEX_BATCH_ROWS");
        qunsetenv("KADRELO_INDEX_RACY_MS");
        QVERIFY(QDir().mkpath(m_lib));
        put(QStringLiteral("2019/07/14/IMG_1234.jpg"), bytesOf(1, 200000));
        put(QStringLiteral("2019/07/15/IMG_2000.jpg"), bytesOf(2, 200000)); // same size, other bytes
        put(QStringLiteral("2020/01/01/small.png"), bytesOf(3, 3000));
        put(QStringLiteral("2020/01/01/.kadrelo-tmp-1-x.jpg"), bytesOf(1, 200000));
        XLibraryIndex::setBusyTimeout(10000);
    }

    // A file the pass names in any spelling is the row of its clean path, and only a path inside
    // the library is one (a sibling folder sharing the library's name as its start is not).
    void spellingsOfAddedPaths_data()
    {
        QTest::addColumn<QString>("spelling");
        QTest::addColumn<QString>("row");
        QTest::newRow("clean") << "LIB/2021/05/a.jpg" << "2021/05/a.jpg";
        QTest::newRow("double slash") << "LIB//2021/05//a.jpg" << "2021/05/a.jpg";
        QTest::newRow("dot parts") << "LIB/./2021/05/./a.jpg" << "2021/05/a.jpg";
        QTest::newRow("dot dot") << "LIB/2021/06/../05/a.jpg" << "2021/05/a.jpg";
        QTest::newRow("in the root") << "LIB/a.jpg" << "a.jpg";
        QTest::newRow("name of dots") << "LIB/2021/..a.jpg" << "2021/..a.jpg";
        QTest::newRow("sibling folder") << "LIBx/2021/a.jpg" << "";
        QTest::newRow("out and back in") << "LIB/../lib-other/a.jpg" << "";
    }
    void spellingsOfAddedPaths()
    {
        QFETCH(QString, spelling);
        QFETCH(QString, row);
        spelling.replace(QLatin1String("LIB"), m_lib);
        const QString clean = QDir::cleanPath(spelling);
        QVERIFY(QDir().mkpath(QFileInfo(clean).path()));
        const QByteArray bytes = bytesOf(9, 5000);
        QFile out(clean);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QCOMPARE(out.write(bytes), qint64(bytes.size()));
        out.close();
        const QString src = m_tmp.filePath(QStringLiteral("source.jpg"));
        QFile::remove(src);
        QVERIFY(QFile::copy(clean, src));
        {
            XLibraryIndex index(m_lib);
            QCOMPARE(index.open(), 0);
            index.added(spelling, nullptr, XContentKeys());
            QCOMPARE(index.commit(), 0);
            XContentKeys keys;
            QCOMPARE(QString::fromUtf8(index.findSame(src, keys, uint64_t(bytes.size()))), row);
        }
        QFile::remove(clean);
    }

    void buildRefreshPrune()
    {
        {
            XLibraryIndex index(m_lib);
            QCOMPARE(index.open(), 0);
            QVERIFY(!index.inMemory());
            QVERIFY(index.problem().isEmpty());
            QCOMPARE(index.refresh({}, true), 0);
            // Our own temporary names are no photos.
            QCOMPARE(index.rowCount(), 3);
        }
        // Stored in the state folder under the library's device and inode, never in the library.
        const QString db = XLibraryIndex::databaseFile(m_lib);
        QVERIFY(db.startsWith(XLibraryIndex::folder()));
        QVERIFY(QFileInfo::exists(db));
        QVERIFY(!QDir(m_lib).entryList(QDir::Files | QDir::Hidden).contains(QFileInfo(db).fileName()));

        QVERIFY(QFile::remove(lib(QStringLiteral("2020/01/01/small.png"))));
        QVERIFY(QDir(lib(QStringLiteral("2019/07/15"))).removeRecursively());
        put(QStringLiteral("2021/new.jpg"), bytesOf(4, 5000));
        XLibraryIndex index(m_lib);
        QCOMPARE(index.open(), 0);
        QCOMPARE(index.refresh(), 0);
        QCOMPARE(index.rowCount(), 2);
    }

    /// A pass's walk reads only folders whose own status changed: a file another program drops
    /// into a known folder or a new one is found, and rows of folders removed (or with a removed
    /// parent) are pruned, with the folders' own rows. Folders count as settled at once here.
    void trustingWalk_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<qint64>("rows");
        QTest::addColumn<qint64>("folders"); // "" and those below it
        QTest::newRow("file dropped into a known folder") << QStringLiteral("drop") << qint64(4) << qint64(8);
        QTest::newRow("file in a new subfolder") << QStringLiteral("nested") << qint64(4) << qint64(9);
        QTest::newRow("day folder removed") << QStringLiteral("day") << qint64(2) << qint64(7);
        QTest::newRow("year folder removed") << QStringLiteral("year") << qint64(1) << qint64(4);
    }

    void trustingWalk()
    {
        QFETCH(QString, change);
        QFETCH(qint64, rows);
        QFETCH(qint64, folders);
        qputenv("KADRELO_INDEX_RACY_MS", "0");
        QCOMPARE(walkOnce(m_lib, Full, true), 0);
        QCOMPARE(stored("SELECT count(*) FROM folders"), qint64(8));
        QCOMPARE(stored("SELECT count(*) FROM folders WHERE trusted=0"), qint64(0));
        const QByteArray dropped = bytesOf(6, 123456);
        if (change == QLatin1String("drop"))
            put(QStringLiteral("2019/07/14/IMG_1234(1).jpg"), dropped);
        else if (change == QLatin1String("nested"))
            put(QStringLiteral("2019/07/14/edited/IMG_1234(1).jpg"), dropped);
        else
            QVERIFY(QDir(lib(change == QLatin1String("day") ? QStringLiteral("2019/07/15") : QStringLiteral("2019")))
                        .removeRecursively());
        QCOMPARE(walkOnce(m_lib, Trusting), 0);
        QCOMPARE(stored("SELECT count(*) FROM files"), rows);
        QCOMPARE(stored("SELECT count(*) FROM folders"), folders);
        if (change == QLatin1String("drop"))
            QCOMPARE(found(dropped), QByteArray("2019/07/14/IMG_1234(1).jpg"));
        else if (change == QLatin1String("nested"))
            QCOMPARE(found(dropped), QByteArray("2019/07/14/edited/IMG_1234(1).jpg"));
        else
            QCOMPARE(found(bytesOf(2, 200000)), QByteArray()); // 2019/07/15/IMG_2000.jpg went
        QCOMPARE(found(bytesOf(3, 3000)), QByteArray("2020/01/01/small.png"));
    }

    /// A file rewritten in place by another program leaves its folder's times alone: a pass's walk
    /// of a settled folder may keep its old row (that is what it does not read), the full walk of
    /// kadrelo-cli index finds it; a folder changed within the racy margin of its walk is read
    /// by the next pass's walk whatever its times say.
    void rewrittenInPlace_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("settled");
        QTest::newRow("same size, settled folder") << 200000 << true;
        QTest::newRow("other size, settled folder") << 150000 << true;
        QTest::newRow("other size, racy folder") << 150000 << false;
    }

    void rewrittenInPlace()
    {
        QFETCH(int, size);
        QFETCH(bool, settled);
        if (settled)
            qputenv("KADRELO_INDEX_RACY_MS", "0");
        QCOMPARE(walkOnce(m_lib, Full, true), 0);
        const QString target = lib(QStringLiteral("2019/07/15/IMG_2000.jpg"));
        const QByteArray bytes = bytesOf(8, size);
        QVERIFY(Fixtures::writeBytes(target, bytes));
        // Its own time, so that its status differs from the row's however quickly this runs.
        QVERIFY(Fixtures::setTimes(target, QDateTime(QDate(2001, 2, 3), QTime(4, 5, 6))));
        const char *sizeOf = "SELECT size FROM files WHERE name=x'494d475f323030302e6a7067'";
        const char *mtimeOf = "SELECT mtime FROM files WHERE name=x'494d475f323030302e6a7067'";
        const qint64 mtime = QFileInfo(target).lastModified().toMSecsSinceEpoch() * 1000000;
        QCOMPARE(walkOnce(m_lib, Trusting), 0);
        QCOMPARE(stored(mtimeOf) == mtime, !settled);
        QCOMPARE(stored(sizeOf) == size, !settled || size == 200000);
        // A lookup reads the candidate afresh: the same size is found whatever the row says.
        QCOMPARE(found(bytes), settled && size != 200000 ? QByteArray() : QByteArray("2019/07/15/IMG_2000.jpg"));
        QCOMPARE(walkOnce(m_lib, Full, true), 0);
        QCOMPARE(stored(mtimeOf), mtime);
        QCOMPARE(stored(sizeOf), qint64(size));
        QCOMPARE(found(bytes), QByteArray("2019/07/15/IMG_2000.jpg"));
    }

    /// A file made in a folder in the same moment as the walk that read it, the folder's
    /// modification time then set back to what the walk saw: its status-change time moved, and
    /// the folder was racy anyway; the next pass's walk finds the file.
    void changeInRacyWindow()
    {
        put(QStringLiteral("2020/01/01/first.jpg"), bytesOf(10, 5000));
        QCOMPARE(walkOnce(m_lib, Full, true), 0);
        const QByteArray folder = QFile::encodeName(lib(QStringLiteral("2020/01/01")));
        struct stat seen;
        QCOMPARE(::stat(folder.constData(), &seen), 0);
        QCOMPARE(stored("SELECT count(*) FROM folders WHERE dir=x'323032302f30312f3031' AND trusted=0"), qint64(1));
        put(QStringLiteral("2020/01/01/second.jpg"), bytesOf(11, 6000));
        const struct timespec times[2] = {{0, UTIME_OMIT}, seen.st_mtim};
        QCOMPARE(::utimensat(AT_FDCWD, folder.constData(), times, 0), 0);
        QCOMPARE(walkOnce(m_lib, Trusting), 0);
        QCOMPARE(found(bytesOf(11, 6000)), QByteArray("2020/01/01/second.jpg"));
        QCOMPARE(stored("SELECT count(*) FROM files"), qint64(5));
    }

    void findSame_data()
    {
        QTest::addColumn<QByteArray>("source");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("same bytes, other name and folder") << bytesOf(1, 200000) << QByteArray("2019/07/14/IMG_1234.jpg");
        QTest::newRow("small file") << bytesOf(3, 3000) << QByteArray("2020/01/01/small.png");
        QTest::newRow("same size, other bytes") << bytesOf(9, 200000) << QByteArray();
        QByteArray lastByte = bytesOf(1, 200000);
        lastByte[199999] = char(lastByte[199999] ^ 1);
        QTest::newRow("same first block, other last byte") << lastByte << QByteArray();
        QTest::newRow("other size") << bytesOf(1, 199999) << QByteArray();
    }

    void findSame()
    {
        QFETCH(QByteArray, source);
        QFETCH(QByteArray, expected);
        const QString src = m_tmp.filePath(QStringLiteral("IMG_1234 - 副本.jpg"));
        QVERIFY(Fixtures::writeBytes(src, source));
        for (const bool built : {false, true}) {
            XLibraryIndex index(m_lib);
            QCOMPARE(index.open(), 0);
            QCOMPARE(index.refresh({}, built), 0);
            XContentKeys keys;
            QCOMPARE(index.findSame(src, keys), expected);
        }
    }

    /// Changed, truncated, replaced or removed behind the index's back: never a skip.
    void staleRows_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("changed") << QStringLiteral("changed");
        QTest::newRow("truncated") << QStringLiteral("truncated");
        QTest::newRow("replaced") << QStringLiteral("replaced");
        QTest::newRow("removed") << QStringLiteral("removed");
        QTest::newRow("keys forged") << QStringLiteral("forged");
    }

    void staleRows()
    {
        QFETCH(QString, how);
        const QString src = m_tmp.filePath(QStringLiteral("src-%1.jpg").arg(how));
        QVERIFY(Fixtures::writeBytes(src, bytesOf(1, 200000)));
        const QString target = lib(QStringLiteral("2019/07/14/IMG_1234.jpg"));
        XLibraryIndex index(m_lib);
        QCOMPARE(index.open(), 0);
        QCOMPARE(index.refresh({}, true), 0);
        XContentKeys keys;
        QCOMPARE(index.findSame(src, keys), QByteArray("2019/07/14/IMG_1234.jpg")); // keys now stored
        index.commit();
        if (how == QLatin1String("changed")) {
            QVERIFY(Fixtures::writeBytes(target, bytesOf(7, 200000)));
        } else if (how == QLatin1String("truncated")) {
            QVERIFY(QFile::resize(target, 1000));
        } else if (how == QLatin1String("replaced")) {
            QVERIFY(Fixtures::writeBytes(target + QStringLiteral(".new"), bytesOf(8, 200000)));
            QVERIFY(::rename(QFile::encodeName(target + QStringLiteral(".new")).constData(),
                             QFile::encodeName(target).constData()) == 0);
        } else if (how == QLatin1String("removed")) {
            QVERIFY(QFile::remove(target));
        } else {
            // A row whose status matches and whose keys are those of the source, while the file
            // holds other bytes: only the final comparison can tell.
            sqlite3 *db = nullptr;
            QCOMPARE(sqlite3_open(QFile::encodeName(XLibraryIndex::databaseFile(m_lib)).constData(), &db), SQLITE_OK);
            sqlite3_busy_timeout(db, 5000);
            QCOMPARE(sqlite3_exec(db,
                                  "UPDATE files SET head=(SELECT head FROM files WHERE name=x'494d475f313233342e6a7067'),"
                                  " full=(SELECT full FROM files WHERE name=x'494d475f313233342e6a7067')"
                                  " WHERE name=x'494d475f323030302e6a7067'",
                                  nullptr, nullptr, nullptr),
                     SQLITE_OK);
            sqlite3_close(db);
            QVERIFY(QFile::remove(target));
            XContentKeys fresh;
            QCOMPARE(index.findSame(src, fresh), QByteArray());
            return;
        }
        XContentKeys again;
        QCOMPARE(index.findSame(src, again), QByteArray());
        // The photo in the library is as the change left it; nothing was removed.
        QCOMPARE(QFileInfo::exists(target), how != QLatin1String("removed"));
    }

    void damagedDatabase()
    {
        {
            XLibraryIndex index(m_lib);
            QCOMPARE(index.open(), 0);
            QCOMPARE(index.refresh(), 0);
        }
        const QString db = XLibraryIndex::databaseFile(m_lib);
        QFile::remove(db + QStringLiteral("-wal"));
        QFile::remove(db + QStringLiteral("-shm"));
        QVERIFY(Fixtures::writeBytes(db, QByteArray(8192, 'x')));
        XLibraryIndex index(m_lib);
        QCOMPARE(index.open(), 0);
        QVERIFY(!index.inMemory());
        QVERIFY2(index.problem().contains(QStringLiteral("损坏")), qPrintable(index.problem()));
        QCOMPARE(index.refresh(), 0);
        QCOMPARE(index.rowCount(), 3);
        const QString src = m_tmp.filePath(QStringLiteral("copy.jpg"));
        QVERIFY(Fixtures::writeBytes(src, bytesOf(1, 200000)));
        XContentKeys keys;
        QCOMPARE(index.findSame(src, keys), QByteArray("2019/07/14/IMG_1234.jpg"));
    }

    /// A database that cannot be used leaves a correct index in memory for the run.
    void unusableDatabase_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("locked") << QStringLiteral("locked");
        QTest::newRow("folder cannot be made") << QStringLiteral("nofolder");
        QTest::newRow("deleted") << QStringLiteral("deleted");
        QTest::newRow("full disk") << QStringLiteral("full");
    }

    void unusableDatabase()
    {
        QFETCH(QString, how);
        {
            XLibraryIndex index(m_lib);
            QCOMPARE(index.open(), 0);
            QCOMPARE(index.refresh(), 0);
        }
        const QString db = XLibraryIndex::databaseFile(m_lib);
        sqlite3 *holder = nullptr;
        if (how == QLatin1String("locked")) {
            QCOMPARE(sqlite3_open(QFile::encodeName(db).constData(), &holder), SQLITE_OK);
            QCOMPARE(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
            XLibraryIndex::setBusyTimeout(200);
        } else if (how == QLatin1String("nofolder")) {
            const QString state = m_tmp.filePath(QStringLiteral("state-file"));
            QVERIFY(Fixtures::writeBytes(state, "not a folder"));
            qputenv("XDG_STATE_HOME", QFile::encodeName(state));
        } else if (how == QLatin1String("deleted")) {
            for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
                QFile::remove(db + suffix);
        } else {
            for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
                QFile::remove(db + suffix);
            qputenv("KADRELO_INDEX_MAX_PAGES", "3");
            for (int i = 0; i < 40; ++i)
                put(QStringLiteral("many/%1.jpg").arg(i), bytesOf(100 + i, 4000 + i));
        }
        const QString src = m_tmp.filePath(QStringLiteral("copy.jpg"));
        QVERIFY(Fixtures::writeBytes(src, bytesOf(1, 200000)));
        XLibraryIndex index(m_lib);
        QCOMPARE(index.open(), 0);
        const int refreshed = index.refresh();
        XContentKeys keys;
        const QByteArray found = index.findSame(src, keys);
        if (how == QLatin1String("deleted")) {
            QVERIFY(index.problem().isEmpty());
            QVERIFY(!index.inMemory());
        } else {
            QVERIFY2(!index.problem().isEmpty(), qPrintable(how));
        }
        if (index.failed()) {
            // Without its index the run finds nothing, rather than anything wrong.
            QCOMPARE(refreshed, -1);
            QCOMPARE(found, QByteArray());
        } else {
            QCOMPARE(refreshed, 0);
            QCOMPARE(found, QByteArray("2019/07/14/IMG_1234.jpg"));
        }
        if (holder) {
            QVERIFY(index.inMemory());
            sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(holder);
        }
        qunsetenv("KADRELO_INDEX_MAX_PAGES");
    }

    /// A folder of many files has its entries read in batches on the walk's helper threads:
    /// every file gets its row and first-block key, changes in the folder are seen, and the
    /// same bytes are found in it.
    void largeFolder()
    {
        const int count = 2500; // more than one batch of entries
        for (int i = 0; i < count; ++i)
            put(QStringLiteral("big/%1.jpg").arg(i), bytesOf(1000 + i, 1000 + i));
        put(QStringLiteral("big/sub/inner.jpg"), bytesOf(5, 900));
        {
            XLibraryIndex index(m_lib);
            QCOMPARE(index.open(), 0);
            QCOMPARE(index.refresh({}, true), 0);
            QCOMPARE(index.rowCount(), qint64(count + 4));
        }
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(XLibraryIndex::databaseFile(m_lib)).constData(), &db), SQLITE_OK);
        sqlite3_stmt *s = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*) FROM files WHERE head IS NULL", -1, &s, nullptr);
        QCOMPARE(sqlite3_step(s), SQLITE_ROW);
        QCOMPARE(sqlite3_column_int(s, 0), 0);
        sqlite3_finalize(s);
        sqlite3_close(db);

        QVERIFY(QFile::remove(lib(QStringLiteral("big/7.jpg"))));
        put(QStringLiteral("big/new.jpg"), bytesOf(77, 4321));
        put(QStringLiteral("big/1999.jpg"), bytesOf(78, 2999)); // changed in place, same size
        XLibraryIndex index(m_lib);
        QCOMPARE(index.open(), 0);
        QCOMPARE(index.refresh(), 0);
        QCOMPARE(index.rowCount(), qint64(count + 4));
        const QString src = m_tmp.filePath(QStringLiteral("big-copy.jpg"));
        for (const auto &[bytes, expected] :
             {std::pair{bytesOf(1000 + 1234, 1000 + 1234), QByteArray("big/1234.jpg")},
              std::pair{bytesOf(78, 2999), QByteArray("big/1999.jpg")},
              std::pair{bytesOf(1000 + 1999, 1000 + 1999), QByteArray()},
              std::pair{bytesOf(5, 900), QByteArray("big/sub/inner.jpg")}}) {
            QVERIFY(Fixtures::writeBytes(src, bytes));
            XContentKeys keys;
            QCOMPARE(index.findSame(src, keys), expected);
        }
    }

    void killedBuildContinues()
    {
        for (int i = 0; i < 30; ++i)
            put(QStringLiteral("2022/%1/%2.jpg").arg(i % 3).arg(i), bytesOf(200 + i, 70000 + i));
        qputenv("KADRELO_INDEX_BATCH_ROWS", "5");
        const pid_t child = ::fork();
        if (child == 0) {
            qputenv("KADRELO_INDEX_CRASH_AT", "3");
            XLibraryIndex index(m_lib);
            index.open();
            index.refresh({}, true);
            ::_exit(0);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        {
            XLibraryIndex partial(m_lib);
            QCOMPARE(partial.open(), 0);
            QVERIFY(partial.problem().isEmpty());
            const qint64 kept = partial.rowCount();
            QVERIFY2(kept >= 15 && kept < 33, qPrintable(QString::number(kept)));
        }
        XLibraryIndex index(m_lib);
        QCOMPARE(index.open(), 0);
        QCOMPARE(index.refresh({}, true), 0);
        QCOMPARE(index.rowCount(), 33);
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(XLibraryIndex::databaseFile(m_lib)).constData(), &db), SQLITE_OK);
        sqlite3_stmt *s = nullptr;
        sqlite3_prepare_v2(db, "SELECT count(*) FROM files WHERE head IS NULL", -1, &s, nullptr);
        QCOMPARE(sqlite3_step(s), SQLITE_ROW);
        QCOMPARE(sqlite3_column_int(s, 0), 0);
        sqlite3_finalize(s);
        sqlite3_close(db);
        qunsetenv("KADRELO_INDEX_BATCH_ROWS");
    }

    void processesAtOnce()
    {
        for (int i = 0; i < 40; ++i)
            put(QStringLiteral("2023/%1/%2.jpg").arg(i % 4).arg(i), bytesOf(300 + i, 20000 + i));
        qputenv("KADRELO_INDEX_BATCH_ROWS", "3");
        QList<pid_t> children;
        for (int c = 0; c < 3; ++c) {
            const pid_t child = ::fork();
            if (child == 0) {
                XLibraryIndex index(m_lib);
                const bool ok = index.open() == 0 && !index.inMemory() && index.refresh({}, true) == 0
                    && index.duplicates().isEmpty() && index.commit() == 0 && index.problem().isEmpty();
                if (!ok)
                    qWarning("%s", qPrintable(index.problem()));
                ::_exit(ok ? 0 : 1);
            }
            children.append(child);
        }
        for (const pid_t child : std::as_const(children)) {
            int status = 0;
            QCOMPARE(::waitpid(child, &status, 0), child);
            QVERIFY(WIFEXITED(status));
            QCOMPARE(WEXITSTATUS(status), 0);
        }
        qunsetenv("KADRELO_INDEX_BATCH_ROWS");
        XLibraryIndex index(m_lib);
        QCOMPARE(index.open(), 0);
        QCOMPARE(index.rowCount(), 43);
    }

    void duplicatesInLibrary()
    {
        put(QStringLiteral("backup/IMG_1234.jpg"), bytesOf(1, 200000));
        put(QStringLiteral("downloads/IMG_1234(1).jpg"), bytesOf(1, 200000));
        put(QStringLiteral("other/small-copy.png"), bytesOf(3, 3000));
        XLibraryIndex index(m_lib);
        QCOMPARE(index.open(), 0);
        QCOMPARE(index.refresh(), 0);
        const QList<XLibraryIndex::Group> groups = index.duplicates();
        QCOMPARE(groups.size(), 2);
        QCOMPARE(groups.at(0).paths, (QList<QByteArray>{"2020/01/01/small.png", "other/small-copy.png"}));
        QCOMPARE(groups.at(1).paths, (QList<QByteArray>{"2019/07/14/IMG_1234.jpg", "backup/IMG_1234.jpg",
                                                         "downloads/IMG_1234(1).jpg"}));
        // Read-only: every file is still there.
        QVERIFY(QFileInfo::exists(lib(QStringLiteral("backup/IMG_1234.jpg"))));
    }
};

QTEST_GUILESS_MAIN(TestIndex)
#include "test_index.moc"
