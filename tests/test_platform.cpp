// The Windows-style platform layer on real file systems: the calendar of file times, attributes,
// file times, no-replace moves and copies (failures half way, links, read-only sources, extended
// attributes), a dead pass's left-overs, and durability.

#include <QtTest>

#include "platform/diskpath.h"
#include "platform/filetimecalendar.h"
#include "platform/safetransfer.h"
#include "platform/win32.h"

#include <memory>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// FILETIME counts 100 ns ticks from 1601-01-01 UTC. The 134774 days to 1970-01-01 are 11644473600
// seconds, times 10^7 ticks.
constexpr qint64 kTicksTo1970 = 116444736000000000ll;

// The pointer leads into the string's own buffer, so it is good only while `s` lives and stays
// unchanged. A temporary such as `wide(path(...))` lasts until the end of the full expression,
// which covers the call it is passed to.
LPCWSTR wide(const QString &s)
{
    return reinterpret_cast<LPCWSTR>(s.utf16());
}

// Gives the bytes the POSIX calls need, so that a test can set up and check a file without going
// through the functions under test.
QByteArray local(const QString &s)
{
    return QFile::encodeName(s);
}

bool writeFile(const QString &path, const QByteArray &data)
{
    // WriteOnly truncates, so an existing file is replaced by `data`. The file is flushed and
    // closed when `f` goes out of scope, and callers can look at it at once.
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// A file that cannot be opened reads as empty. Comparing with non-empty content therefore also
// proves that the file is there.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct stat statOf(const QString &path)
{
    struct stat st;
    // The result of stat() is not returned. After a failure the zeros remain, so mode, times and
    // inode compare unequal to what the tests expect of a real file.
    memset(&st, 0, sizeof st);
    stat(local(path).constData(), &st);
    return st;
}

qint64 nanos(const timespec &ts)
{
    // The cast comes first so that the product is computed in 64 bits. Times before 1970 work too,
    // as tv_nsec is never negative: -1 s and 900000000 ns give -100000000.
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

/// Every entry of a folder, hidden ones included: shows stray temporary files.
QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                       | QDir::NoDotAndDotDot,
                               QDir::Name);
}

/// Ticks since 1601 computed by Qt's calendar, as an oracle independent of the code under test.
quint64 qtTicks(const QDate &date, const QTime &time)
{
    // Qt gives -11644473600000 ms for 1601-01-01 00:00, and the added constant brings that to tick
    // 0. The result is a whole number of milliseconds; callers that want finer fractions add the
    // ticks themselves.
    return quint64(QDateTime(date, time, Qt::UTC).toMSecsSinceEpoch() + kTicksTo1970 / 10000)
            * 10000;
}

// Unlike statOf, this describes a symbolic link itself and not the file it leads to, so it also
// works for a link that leads nowhere.
struct stat lstatOf(const QString &path)
{
    struct stat st;
    memset(&st, 0, sizeof st);
    lstat(local(path).constData(), &st);
    return st;
}

// An inode number is unique only within its file system, hence the device is compared as well.
bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// An extended attribute's value, or a null array when it cannot be read.
QByteArray attribute(const QString &path, const char *name)
{
    // 64 KiB is the largest attribute value Linux allows, so one call is enough and there is no
    // need to ask for the size first.
    QByteArray value(65536, Qt::Uninitialized);
    const ssize_t n = getxattr(local(path).constData(), name, value.data(), size_t(value.size()));
    return n < 0 ? QByteArray() : value.left(n);
}

// Must differ from the results the bodies return themselves (0 and 10 to 13), or a real failure
// would be reported as a skipped test.
constexpr int kCannotMount = 77;

/// Runs `body` in a child process with a mount namespace of its own, so that whatever it mounts
/// vanishes with it; returns its result (kCannotMount where mounting is not allowed), or 128
/// plus the signal that ended it.
template<typename Body>
int inOwnMountNamespace(Body body)
{
    // The child works on a copy of the test's memory: what the body changes in variables is lost,
    // and only its exit status and its changes to files outside its own mounts reach the parent.
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // A new namespace starts with the propagation settings of the old one. Where "/" is
        // shared, a mount made here would also appear in the parent's namespace, so the whole tree
        // is made private before the body mounts anything.
        if (unshare(CLONE_NEWNS) != 0
            || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(kCannotMount);
        // _exit skips destructors and exit handlers. A normal exit could flush the test log a
        // second time. The body's result has to fit in 0 to 255, as the parent sees only the low
        // eight bits.
        _exit(body());
    }
    // -1, for a fork or wait that failed, cannot be mistaken for an exit status. A child ended by
    // signal 14 would give 142.
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The data tables store these values as int, and the tests cast them back with `Op(op)`.
enum Op { Move, Copy };

// Neither form may replace an existing target: the move lacks MOVEFILE_REPLACE_EXISTING, and the
// copy's TRUE means fail if the target exists. COPY_ALLOWED lets the move cross file systems.
// Tests of replacing call the functions directly.
BOOL transfer(Op op, const QString &from, const QString &to)
{
    return op == Move ? MoveFileExW(wide(from), wide(to), MOVEFILE_COPY_ALLOWED)
                      : CopyFileW(wide(from), wide(to), TRUE);
}

} // namespace

// Exercises the Windows-style calls and checks their effect through POSIX calls and Qt, so that an
// error in the layer cannot hide itself. Qt Test runs init, one test and cleanup for every data
// row, which gives each row two fresh folders. Transfers lead from sourceFolder(across) into
// m_dir, and the rows that cross file systems are skipped when there is no second one. Cases that
// need resource limits, mounts or a call that may block run in a forked child, which reports
// through its exit status while the parent checks the files.
class TestPlatform : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QTemporaryDir> m_other; // on another file system when one is at hand
    // Set by init for each row. Tests must look at it before they use sourceFolder(true), because
    // m_other may be invalid or lie on the same file system as m_dir.
    bool m_haveOtherFs = false;

    QString path(const QString &name) const { return m_dir->filePath(name); }

    /// The folder a source lives in: ours, or the one on the other file system.
    QString sourceFolder(bool across)
    {
        return across ? m_other->path() : m_dir->path();
    }

    // Shared by the transfer tests, which fetch the same two columns. `withLocalMove` is false
    // where a plain rename would bypass the copying that the test is about.
    static void addTransferRows(bool withLocalMove = true)
    {
        QTest::addColumn<int>("op");
        QTest::addColumn<bool>("across");
        if (withLocalMove)
            QTest::newRow("move") << int(Move) << false;
        QTest::newRow("copy") << int(Copy) << false;
        QTest::newRow("move across file systems") << int(Move) << true;
        QTest::newRow("copy across file systems") << int(Copy) << true;
    }

private slots:
    // A failed QVERIFY here makes Qt Test skip the test function for this row, so the tests can
    // rely on m_dir being valid.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_other = std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/kadrelo-test-XXXXXX"));
        // Validity is tested first, since there is no path to stat where /dev/shm is missing or
        // not writable. Different device numbers prove that a rename between the two folders
        // cannot work and that a move has to copy.
        m_haveOtherFs = m_other->isValid()
                && statOf(m_other->path()).st_dev != statOf(m_dir->path()).st_dev;
    }

    void cleanup()
    {
        // Deleting the QTemporaryDir objects removes the folders with their contents. This also
        // happens after a failed or skipped test, so the tests need not tidy up on their own.
        m_dir.reset();
        m_other.reset();
    }

    void systemTimeToFileTime_data()
    {
        QTest::addColumn<int>("year");
        QTest::addColumn<int>("month");
        QTest::addColumn<int>("day");
        QTest::addColumn<int>("hour");
        QTest::addColumn<int>("minute");
        QTest::addColumn<int>("second");
        QTest::addColumn<int>("ms");
        QTest::addColumn<int>("dayOfWeek");
        QTest::addColumn<bool>("valid");

        // The accepted range is the years 1601 to 30827. The rows for 1600 and 30828 lie directly
        // outside it, one millisecond before the start and one after the end.
        QTest::newRow("first day") << 1601 << 1 << 1 << 0 << 0 << 0 << 0 << 0 << true;
        QTest::newRow("last moment") << 30827 << 12 << 31 << 23 << 59 << 59 << 999 << 0 << true;
        QTest::newRow("1600") << 1600 << 12 << 31 << 23 << 59 << 59 << 999 << 0 << false;
        QTest::newRow("30828") << 30828 << 1 << 1 << 0 << 0 << 0 << 0 << 0 << false;
        // The four rows for 29 February cover the leap year rules: 2024 divides by 4, 2000 divides
        // by 400, 2023 does not divide by 4, and 1900 divides by 100 but not by 400.
        QTest::newRow("29 Feb 2024") << 2024 << 2 << 29 << 12 << 0 << 0 << 0 << 0 << true;
        QTest::newRow("29 Feb 2000") << 2000 << 2 << 29 << 12 << 0 << 0 << 0 << 0 << true;
        QTest::newRow("29 Feb 2023") << 2023 << 2 << 29 << 12 << 0 << 0 << 0 << 0 << false;
        QTest::newRow("29 Feb 1900") << 1900 << 2 << 29 << 12 << 0 << 0 << 0 << 0 << false;
        QTest::newRow("31 Apr") << 2021 << 4 << 31 << 0 << 0 << 0 << 0 << 0 << false;
        QTest::newRow("day 0") << 2021 << 4 << 0 << 0 << 0 << 0 << 0 << 0 << false;
        QTest::newRow("month 0") << 2021 << 0 << 1 << 0 << 0 << 0 << 0 << 0 << false;
        QTest::newRow("month 13") << 2021 << 13 << 1 << 0 << 0 << 0 << 0 << 0 << false;
        QTest::newRow("hour 24") << 2021 << 1 << 1 << 24 << 0 << 0 << 0 << 0 << false;
        QTest::newRow("minute 60") << 2021 << 1 << 1 << 0 << 60 << 0 << 0 << 0 << false;
        // There is no room for leap seconds: 59 is the highest second accepted.
        QTest::newRow("second 60") << 2021 << 1 << 1 << 0 << 0 << 60 << 0 << 0 << false;
        QTest::newRow("ms 1000") << 2021 << 1 << 1 << 0 << 0 << 0 << 1000 << 0 << false;
        QTest::newRow("day of week ignored") << 2021 << 2 << 2 << 16 << 5 << 6 << 789 << 99 << true;
    }

    void systemTimeToFileTime()
    {
        QFETCH(int, year);
        QFETCH(int, month);
        QFETCH(int, day);
        QFETCH(int, hour);
        QFETCH(int, minute);
        QFETCH(int, second);
        QFETCH(int, ms);
        QFETCH(int, dayOfWeek);
        QFETCH(bool, valid);

        // SYSTEMTIME has the day of week between month and day, so the order here differs from
        // that of the data columns.
        const SYSTEMTIME st = {WORD(year),   WORD(month),  WORD(dayOfWeek), WORD(day),
                               WORD(hour),   WORD(minute), WORD(second),    WORD(ms)};
        // The 42 is a marker: a refused conversion must leave the output as it was, which the
        // branch for invalid rows checks.
        FILETIME ft = fileTimeFromTicks(42);
        QCOMPARE(SystemTimeToFileTime(&st, &ft), valid ? TRUE : FALSE);
        if (!valid) {
            QCOMPARE(fileTimeTicks(ft), quint64(42));
            return;
        }
        const QDate date(year, month, day);
        QCOMPARE(fileTimeTicks(ft), qtTicks(date, QTime(hour, minute, second, ms)));

        SYSTEMTIME back;
        QVERIFY(FileTimeToSystemTime(&ft, &back));
        // Qt counts Monday as 1 to Sunday as 7, and the remainder turns 7 into 0. For 2021-02-02,
        // a Tuesday, the result is 2, although that row passed in 99.
        QCOMPARE(back.wDayOfWeek, WORD(date.dayOfWeek() % 7)); // Sunday 0
        // The day of week that went in may be nonsense, so it is put back before the comparison.
        // SYSTEMTIME is eight WORDs without padding, which lets one memcmp cover all the other
        // fields.
        back.wDayOfWeek = st.wDayOfWeek;
        QCOMPARE(memcmp(&back, &st, sizeof st), 0);
    }

    void fileTimeToSystemTime()
    {
        // Every 37th day over the whole range agrees with Qt's calendar, day of week included.
        const quint64 lastDay = 0x7FFFFFFFFFFFFFFFull / 864000000000ull;
        // The largest valid tick count holds 10675199 whole days. Steps of 37 give 288519 dates,
        // the last of them day 10675166, so adding the time of day cannot pass the limit. As 37 is
        // not a multiple of 7, the weekday changes with each step.
        const QDate first(1601, 1, 1);
        for (quint64 d = 0; d <= lastDay; d += 37) {
            // 864000000000 ticks make a day, and 45296789 ms is 12:34:56.789. The extra 4321 ticks
            // are less than a millisecond and must be dropped, not carried into another field.
            const quint64 ticks = d * 864000000000ull + 45296789ull * 10000 + 4321;
            const FILETIME ft = fileTimeFromTicks(ticks);
            SYSTEMTIME st;
            QVERIFY(FileTimeToSystemTime(&ft, &st));
            const QDate date = first.addDays(qint64(d));
            // One combined test with QFAIL keeps the long loop quick and names the day that went
            // wrong, which a QCOMPARE on a single field would not.
            if (st.wYear != date.year() || st.wMonth != date.month() || st.wDay != date.day()
                || st.wDayOfWeek != date.dayOfWeek() % 7 || st.wHour != 12 || st.wMinute != 34
                || st.wSecond != 56 || st.wMilliseconds != 789)
                QFAIL(qPrintable(QStringLiteral("day %1: %2").arg(d).arg(date.toString())));
        }

        const FILETIME last = fileTimeFromTicks(0x7FFFFFFFFFFFFFFFull);
        SYSTEMTIME st;
        QVERIFY(FileTimeToSystemTime(&last, &st));
        // The tick range ends within the year 30828, on 14 September at 02:48:05.477. This
        // direction therefore reaches further than SystemTimeToFileTime, which refuses that year
        // altogether.
        QCOMPARE(st.wYear, WORD(30828));
        QCOMPARE(st.wMonth, WORD(9));
        QCOMPARE(st.wDay, WORD(14));
        QCOMPARE(st.wMilliseconds, WORD(477));
        // One tick more sets the top bit, and such values are refused.
        const FILETIME beyond = fileTimeFromTicks(0x8000000000000000ull);
        QVERIFY(!FileTimeToSystemTime(&beyond, &st));

        // The two values differ by one tick, but their low halves are 0xFFFFFFFF and 0. A
        // comparison that looked at the low half first would get the order wrong.
        const FILETIME small = fileTimeFromTicks(0xFFFFFFFFull);
        const FILETIME large = fileTimeFromTicks(0x100000000ull);
        QCOMPARE(CompareFileTime(&small, &large), -1);
        QCOMPARE(CompareFileTime(&large, &small), 1);
        QCOMPARE(CompareFileTime(&large, &large), 0);
    }

    void getSystemTime()
    {
        // The clock is read before and after the call, and the result has to lie between the two.
        // Both limits and SYSTEMTIME have millisecond resolution, so no tolerance is needed. A
        // result in local time would fail wherever the zone is not UTC.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        SYSTEMTIME st;
        GetSystemTime(&st);
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        FILETIME ft;
        QVERIFY(SystemTimeToFileTime(&st, &ft));
        const qint64 ms = (qint64(fileTimeTicks(ft)) - kTicksTo1970) / 10000;
        QVERIFY2(ms >= before && ms <= after, qPrintable(QString::number(ms - before)));
        QCOMPARE(st.wDayOfWeek, WORD(QDate(st.wYear, st.wMonth, st.wDay).dayOfWeek() % 7));
    }

    void getFileAttributes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("mode");
        // The expected values combine read-only 0x01, hidden 0x02, folder 0x10 and archive 0x20. A
        // hidden read-only folder is 0x10 + 0x02 + 0x01 = 0x13.
        QTest::addColumn<uint>("expected");

        QTest::newRow("file") << "a.jpg" << "file" << 0644 << 0x20u;
        // In 0464 the owner may not write but the group may. One write bit of any class is enough
        // for the file not to count as read-only.
        QTest::newRow("group-writable only") << "a.jpg" << "file" << 0464 << 0x20u;
        QTest::newRow("read-only file") << "a.jpg" << "file" << 0444 << 0x21u;
        QTest::newRow("hidden file") << ".a.jpg" << "file" << 0644 << 0x22u;
        QTest::newRow("folder") << "sub" << "folder" << 0755 << 0x10u;
        QTest::newRow("hidden read-only folder") << ".sub" << "folder" << 0555 << 0x13u;
        // The link leads to the test's own folder and must be reported as a folder: attributes are
        // those of the link's target.
        QTest::newRow("link to folder") << "ln" << "link" << 0755 << 0x10u;
        QTest::newRow("missing") << "none" << "missing" << 0 << INVALID_FILE_ATTRIBUTES;
    }

    void getFileAttributes()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(int, mode);
        QFETCH(uint, expected);

        const QString p = path(name);
        if (kind == QLatin1String("file"))
            QVERIFY(writeFile(p, "x"));
        else if (kind == QLatin1String("folder"))
            QVERIFY(QDir().mkdir(p));
        else if (kind == QLatin1String("link"))
            QVERIFY(QFile::link(m_dir->path(), p));
        // chmod follows links, so for the link row it would change the temporary folder itself. A
        // missing file has no mode to set.
        if (kind != QLatin1String("missing") && kind != QLatin1String("link"))
            QCOMPARE(chmod(local(p).constData(), mode), 0);

        QCOMPARE(GetFileAttributesW(wide(p)), DWORD(expected));
        // The last error is an errno value here, not a Windows error code. Other tests in this
        // class rely on the same convention.
        if (kind == QLatin1String("missing"))
            QCOMPARE(GetLastError(), DWORD(ENOENT));
        // The result is not checked, because in the missing row there is nothing to change.
        chmod(local(p).constData(), 0755); // let the temporary folder go
    }

    void setFileAttributes()
    {
        const QString p = path(QStringLiteral("a.jpg"));
        QVERIFY(writeFile(p, "x"));
        QCOMPARE(chmod(local(p).constData(), 0664), 0);

        // Making a file read-only takes away the write bits of owner, group and others: 0664
        // becomes 0444.
        QVERIFY(SetFileAttributesW(wide(p), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
        QCOMPARE(statOf(p).st_mode & 07777, mode_t(0444));
        // Without the READONLY flag only the owner's write bit comes back. The result is 0644, as
        // the group's former bit is not remembered.
        QVERIFY(SetFileAttributesW(wide(p), FILE_ATTRIBUTE_ARCHIVE));
        QCOMPARE(statOf(p).st_mode & 07777, mode_t(0644));
        // Not read-only (a group write bit) stays as it is.
        QCOMPARE(chmod(local(p).constData(), 0460), 0);
        // 0460 already has a write bit and so is not read-only. Adding the owner's bit here would
        // change permissions without need.
        QVERIFY(SetFileAttributesW(wide(p), FILE_ATTRIBUTE_NORMAL));
        QCOMPARE(statOf(p).st_mode & 07777, mode_t(0460));
        // What a failed GetFileAttributesW returned must not make the file read-only.
        QVERIFY(!SetFileAttributesW(wide(p), INVALID_FILE_ATTRIBUTES));
        QCOMPARE(statOf(p).st_mode & 07777, mode_t(0460));
        QVERIFY(!SetFileAttributesW(wide(path(QStringLiteral("none"))), FILE_ATTRIBUTE_NORMAL));
        QCOMPARE(GetLastError(), DWORD(ENOENT));
    }

    void setFileTime_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<qint64>("access"); // -1: null pointer
        QTest::addColumn<qint64>("write");

        // 2021-02-02 16:05:06 UTC and a time before 1970, both with odd 100 ns fractions.
        const qint64 t2021 = qint64(qtTicks(QDate(2021, 2, 2), QTime(16, 5, 6)));
        // Ticks before 1970 become negative seconds with a positive nanosecond part. The row with
        // 9999999 extra ticks needs tv_nsec 999999900 with the seconds rounded down, and rounding
        // towards zero would miss it.
        const qint64 t1960 = qint64(qtTicks(QDate(1960, 6, 1), QTime(12, 0)));
        QTest::newRow("both") << "file" << t2021 + 1234567 << t2021 + 7654321;
        QTest::newRow("access null") << "file" << qint64(-1) << t2021 + 1;
        QTest::newRow("write null") << "file" << t2021 + 3 << qint64(-1);
        // A FILETIME of zero means the same as a null pointer, namely that this time is not to be
        // changed.
        QTest::newRow("zero leaves alone") << "file" << qint64(0) << t2021;
        QTest::newRow("before 1970") << "file" << t1960 + 5000001 << t1960 + 9999999;
        QTest::newRow("read-only file") << "readonly" << t2021 + 11 << t2021 + 22;
        QTest::newRow("folder") << "folder" << t2021 + 33 << t2021 + 44;
    }

    void setFileTime()
    {
        QFETCH(QString, kind);
        QFETCH(qint64, access);
        QFETCH(qint64, write);

        const QString p = path(QStringLiteral("target"));
        if (kind == QLatin1String("folder"))
            QVERIFY(QDir().mkdir(p));
        else
            QVERIFY(writeFile(p, "x"));
        // Known starting times show whether a skipped one was really left alone. The 111 and 222
        // ns differ from each other and are not multiples of 100, so neither a swap nor a round
        // trip through ticks would go unnoticed.
        const timespec initial[2] = {{1000000000, 111}, {1000000000, 222}};
        QCOMPARE(utimensat(AT_FDCWD, local(p).constData(), initial, 0), 0);
        // The mode is changed only now because writeFile needs a writable file. Setting times must
        // still work afterwards, as it takes ownership and not write permission.
        if (kind == QLatin1String("readonly"))
            QCOMPARE(chmod(local(p).constData(), 0444), 0);

        const HANDLE h = CreateFileW(wide(p), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        QVERIFY(h != INVALID_HANDLE_VALUE);
        // The creation time cannot be kept here and is no reason to fail.
        const FILETIME create = fileTimeFromTicks(quint64(kTicksTo1970));
        // For -1 this is a meaningless huge value, but then a null pointer is passed in its place.
        const FILETIME a = fileTimeFromTicks(quint64(access));
        const FILETIME w = fileTimeFromTicks(quint64(write));
        const BOOL ok = SetFileTime(h, &create, access < 0 ? nullptr : &a,
                                    write < 0 ? nullptr : &w);
        // The handle is closed before `ok` is checked, since a failing QVERIFY returns from the
        // test and would leave it open.
        QVERIFY(CloseHandle(h));
        QVERIFY(ok);

        // Null (-1) and zero both expect the old time. Otherwise ticks are moved to the 1970 epoch
        // and multiplied by 100 to get nanoseconds, which stays negative for the 1960 row.
        auto expected = [](qint64 ticks, const timespec &before) {
            return ticks <= 0 ? nanos(before) : (ticks - kTicksTo1970) * 100;
        };
        const struct stat st = statOf(p);
        QCOMPARE(nanos(st.st_atim), expected(access, initial[0]));
        QCOMPARE(nanos(st.st_mtim), expected(write, initial[1]));
    }

    void createFileFailures()
    {
        const QString missing = path(QStringLiteral("none"));
        QCOMPARE(CreateFileW(wide(missing), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
                 INVALID_HANDLE_VALUE);
        QCOMPARE(GetLastError(), DWORD(ENOENT));
        // Only opening what exists is supported: nothing may be created.
        QCOMPARE(CreateFileW(wide(missing), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, 1,
                             FILE_ATTRIBUTE_NORMAL, nullptr),
                 INVALID_HANDLE_VALUE);
        // Checked on disk too, as the call could report failure and still leave an empty file
        // behind.
        QVERIFY(!QFile::exists(missing));
        QVERIFY(!CloseHandle(INVALID_HANDLE_VALUE));
    }

    void targetExists_data() { addTransferRows(); }

    void targetExists()
    {
        QFETCH(int, op);
        QFETCH(bool, across);
        if (across && !m_haveOtherFs)
            QSKIP("/dev/shm is not a second file system here");
        const QString src = sourceFolder(across) + QStringLiteral("/src.jpg");
        const QString dst = path(QStringLiteral("dst.jpg"));
        QVERIFY(writeFile(src, QByteArray(70000, 'S')));
        QVERIFY(writeFile(dst, "existing target"));

        // The target must win over the source, whether the transfer is a rename or a copy. Both
        // files have to keep their contents.
        QVERIFY(!transfer(Op(op), src, dst));
        QCOMPARE(GetLastError(), DWORD(EEXIST));
        QCOMPARE(readFile(src), QByteArray(70000, 'S'));
        QCOMPARE(readFile(dst), QByteArray("existing target"));
        // Listing the whole folder also reveals a temporary file left by a refused copy. Across
        // file systems the source lies elsewhere, so only the target is expected. Lists of two
        // names are in parentheses because the macro would split its arguments at a bare comma.
        QCOMPARE(entries(m_dir->path()),
                 across ? QStringList{QStringLiteral("dst.jpg")}
                        : QStringList({QStringLiteral("dst.jpg"), QStringLiteral("src.jpg")}));
    }

    void missingSource_data() { addTransferRows(); }

    void missingSource()
    {
        QFETCH(int, op);
        QFETCH(bool, across);
        if (across && !m_haveOtherFs)
            QSKIP("/dev/shm is not a second file system here");
        QVERIFY(!transfer(Op(op), sourceFolder(across) + QStringLiteral("/none.jpg"),
                          path(QStringLiteral("dst.jpg"))));
        // The error must name the missing source, and no empty target may appear in the folder.
        QCOMPARE(GetLastError(), DWORD(ENOENT));
        QCOMPARE(entries(m_dir->path()), QStringList());
    }

    void readOnlySource_data() { addTransferRows(); }

    void readOnlySource()
    {
        QFETCH(int, op);
        QFETCH(bool, across);
        if (across && !m_haveOtherFs)
            QSKIP("/dev/shm is not a second file system here");
        const QString src = sourceFolder(across) + QStringLiteral("/src.jpg");
        const QString dst = path(QStringLiteral("sub/dst.jpg"));
        QVERIFY(QDir().mkdir(path(QStringLiteral("sub"))));
        // The odd 17 bytes make the last block a partial one for any block size that is a power of
        // two greater than 1.
        QByteArray data(3 * 1024 * 1024 + 17, '\0');
        // Dividing by 251 shifts the pattern, so 64 KiB blocks that were swapped or repeated do
        // not match: byte 0 is 0, while byte 65536 is 261 mod 256 = 5.
        for (int i = 0; i < data.size(); ++i)
            data[i] = char(i * 7 + i / 251);
        QVERIFY(writeFile(src, data));
        // The first entry is the access time, the second the modification time. They are set after
        // writing, which would otherwise change the latter.
        const timespec times[2] = {{1500000000, 123456789}, {1600000000, 987654321}};
        QCOMPARE(utimensat(AT_FDCWD, local(src).constData(), times, 0), 0);
        QCOMPARE(chmod(local(src).constData(), 0444), 0);

        QVERIFY(transfer(Op(op), src, dst));
        // A successful transfer has to leave the last error at 0, so that nothing it tolerated on
        // the way looks like a failure to the caller.
        QCOMPARE(GetLastError(), DWORD(0));
        QCOMPARE(readFile(dst), data);
        const struct stat st = statOf(dst);
        // The target ends up read-only although a copy had to write to it, so the mode must not
        // stand in the way of the data, the times or the final name.
        QCOMPARE(st.st_mode & 07777, mode_t(0444));
        // The access time is not compared, because reading the files may already have changed it.
        QCOMPARE(nanos(st.st_mtim), nanos(times[1]));
        QCOMPARE(GetFileAttributesW(wide(dst)), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
        // A read-only source does not stop a move from removing it: on POSIX systems that depends
        // on the folder's permissions, not on the file's.
        QCOMPARE(QFile::exists(src), op == Copy);
        if (op == Copy)
            QCOMPARE(readFile(src), data);
        QCOMPARE(entries(path(QStringLiteral("sub"))), QStringList{QStringLiteral("dst.jpg")});
    }

    void replacing()
    {
        const QString src = path(QStringLiteral("src.jpg"));
        const QString dst = path(QStringLiteral("dst.jpg"));
        QVERIFY(writeFile(src, "new"));
        QVERIFY(writeFile(dst, "old"));
        // FALSE permits the copy to replace the existing target.
        QVERIFY(CopyFileW(wide(src), wide(dst), FALSE));
        QCOMPARE(readFile(dst), QByteArray("new"));
        // The old content is put back, as otherwise the target would hold "new" already and the
        // move could do nothing without being noticed.
        QVERIFY(writeFile(dst, "old"));
        QVERIFY(MoveFileExW(wide(src), wide(dst), MOVEFILE_REPLACE_EXISTING));
        QCOMPARE(readFile(dst), QByteArray("new"));
        QCOMPARE(entries(m_dir->path()), QStringList{QStringLiteral("dst.jpg")});

        // The checks above need no second file system and have run by now. A skip here leaves out
        // only the rest.
        if (!m_haveOtherFs)
            QSKIP("/dev/shm is not a second file system here");
        // Without permission to copy, a move does not cross file systems.
        const QString far = m_other->filePath(QStringLiteral("far.jpg"));
        // With no flags the caller gets EXDEV instead of a silent copy. Source and far folder must
        // be untouched.
        QVERIFY(!MoveFileExW(wide(dst), wide(far), 0));
        QCOMPARE(GetLastError(), DWORD(EXDEV));
        QCOMPARE(readFile(dst), QByteArray("new"));
        QCOMPARE(entries(m_other->path()), QStringList());
    }

    // A move within one file system writes no data, so it cannot fail half-way.
    void failureHalfWay_data() { addTransferRows(false); }

    void failureHalfWay()
    {
        QFETCH(int, op);
        QFETCH(bool, across);
        if (across && !m_haveOtherFs)
            QSKIP("/dev/shm is not a second file system here");
        const QString src = sourceFolder(across) + QStringLiteral("/src.jpg");
        const QString dst = path(QStringLiteral("dst.jpg"));
        // Four times the size limit set below, so that the copy is certain to be cut off after
        // part of the data has been written.
        const QByteArray data(4 * 1024 * 1024, 'D');
        QVERIFY(writeFile(src, data));

        // A file size limit stops the copy after 1 MiB, even for root; the child reports
        // whether the call failed the way it should.
        const pid_t pid = fork();
        QVERIFY(pid >= 0);
        if (pid == 0) {
            // By default the signal ends the process when the limit is hit. Ignored, it lets the
            // write fail with EFBIG, which is the error path to be tested.
            signal(SIGXFSZ, SIG_IGN);
            // The limit holds for the whole process and, once the hard limit is lowered, cannot be
            // raised again without privilege. This is why only the child sets it.
            const rlimit limit = {1024 * 1024, 1024 * 1024};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(3);
            const BOOL ok = transfer(Op(op), src, dst);
            // Exit codes: 0 for the expected failure, 1 for another error, 2 for a transfer that
            // succeeded, and 3 above when the limit could not be set.
            _exit(ok ? 2 : (GetLastError() == EFBIG ? 0 : 1));
        }
        int status = 0;
        QCOMPARE(waitpid(pid, &status, 0), pid);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        // Even a move must not touch the source before the copy is complete, and the half-written
        // target has to be gone.
        QCOMPARE(readFile(src), data);
        QCOMPARE(entries(m_dir->path()),
                 across ? QStringList() : QStringList{QStringLiteral("src.jpg")});
    }

    void nulInPath_data()
    {
        QTest::addColumn<QString>("call");
        // These names select the branch in nulInPath, so the two lists must match. A name without
        // a branch leaves `ok` true there, and the row fails.
        for (const char *call : {"GetFileAttributesW", "SetFileAttributesW", "CreateFileW",
                                 "MoveFileExW from", "MoveFileExW to", "CopyFileW from",
                                 "CopyFileW to", "toLocalPath", "syncFileSystemOf", "flushFile"})
            QTest::newRow(call) << QString::fromLatin1(call);
    }

    // "a.jpg", NUL, ".txt" names no file at all: nothing may happen to "a.jpg" (or "b.jpg").
    void nulInPath()
    {
        QFETCH(QString, call);
        const QString a = path(QStringLiteral("a.jpg"));
        const QString b = path(QStringLiteral("b.jpg"));
        // A bare pointer has no length, so a path cut at the NUL would name the existing a.jpg or
        // b.jpg. The calls must refuse the whole string and not act on its first part.
        const QString cut = QChar(u'\0') + QStringLiteral(".txt");
        QVERIFY(writeFile(a, "A"));
        QVERIFY(writeFile(b, "B"));
        // Fixes the mode whatever the umask is, for the comparison at the end.
        QCOMPARE(chmod(local(a).constData(), 0644), 0);

        bool ok = true;
        // Cleared so that the EINVAL checked below has to come from the call under test.
        errno = 0;
        if (call == QLatin1String("GetFileAttributesW")) {
            ok = GetFileAttributesW(widePath(a + cut)) != INVALID_FILE_ATTRIBUTES;
        } else if (call == QLatin1String("SetFileAttributesW")) {
            ok = SetFileAttributesW(widePath(a + cut), FILE_ATTRIBUTE_READONLY);
        } else if (call == QLatin1String("CreateFileW")) {
            const HANDLE h = CreateFileW(widePath(a + cut), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            ok = h != INVALID_HANDLE_VALUE;
            if (ok)
                CloseHandle(h);
        } else if (call == QLatin1String("MoveFileExW from")) {
            ok = MoveFileExW(widePath(a + cut), widePath(path(QStringLiteral("c.jpg"))),
                             MOVEFILE_COPY_ALLOWED);
        } else if (call == QLatin1String("MoveFileExW to")) {
            // Replacing is allowed on purpose here and in the copy to `b + cut`. If the path were
            // cut short, b.jpg would be overwritten and the content check would show it.
            ok = MoveFileExW(widePath(a), widePath(b + cut), MOVEFILE_REPLACE_EXISTING);
        } else if (call == QLatin1String("CopyFileW from")) {
            ok = CopyFileW(widePath(a + cut), widePath(path(QStringLiteral("c.jpg"))), TRUE);
        } else if (call == QLatin1String("CopyFileW to")) {
            ok = CopyFileW(widePath(a), widePath(b + cut), FALSE);
        } else if (call == QLatin1String("toLocalPath")) {
            QByteArray localPath;
            ok = toLocalPath(a + cut, localPath);
        } else if (call == QLatin1String("syncFileSystemOf")) {
            ok = syncFileSystemOf(m_dir->path() + cut) == 0;
        } else if (call == QLatin1String("flushFile")) {
            ok = flushFile(a + cut) == 0;
        }
        // errno is saved at once, because the checks that follow make system calls of their own
        // and may change it.
        const int error = errno;
        QVERIFY(!ok);
        QCOMPARE(error, EINVAL);
        // This also shows that no c.jpg was made from a shortened source path.
        QCOMPARE(entries(m_dir->path()),
                 QStringList({QStringLiteral("a.jpg"), QStringLiteral("b.jpg")}));
        QCOMPARE(readFile(a), QByteArray("A"));
        QCOMPARE(readFile(b), QByteArray("B"));
        QCOMPARE(statOf(a).st_mode & 07777, mode_t(0644));
    }

    void setFileTimeOnLink()
    {
        // The link may point out of the tree being tidied: its own times change, not the file's.
        const QString file = path(QStringLiteral("elsewhere.jpg"));
        const QString link = path(QStringLiteral("link.jpg"));
        QVERIFY(writeFile(file, "x"));
        // The link text is relative to the link's own folder, so it leads to the file created just
        // above.
        QCOMPARE(symlink("elsewhere.jpg", local(link).constData()), 0);
        // Gives the file known times that must survive. They are compared with nanosecond
        // precision further down.
        const timespec initial[2] = {{1000000000, 111}, {1000000000, 222}};
        QCOMPARE(utimensat(AT_FDCWD, local(file).constData(), initial, 0), 0);

        const qint64 t2021 = qint64(qtTicks(QDate(2021, 2, 2), QTime(16, 5, 6)));
        const FILETIME a = fileTimeFromTicks(quint64(t2021 + 1234567));
        const FILETIME w = fileTimeFromTicks(quint64(t2021 + 7654321));
        const HANDLE h = CreateFileW(wide(link), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        QVERIFY(h != INVALID_HANDLE_VALUE);
        const BOOL ok = SetFileTime(h, nullptr, &a, &w);
        QVERIFY(CloseHandle(h));
        QVERIFY(ok);

        // The file is looked up by its own name and the link with lstat, so that the two sets of
        // times cannot be confused.
        const struct stat fileStat = statOf(file);
        QCOMPARE(nanos(fileStat.st_atim), nanos(initial[0]));
        QCOMPARE(nanos(fileStat.st_mtim), nanos(initial[1]));
        const struct stat linkStat = lstatOf(link);
        QVERIFY(S_ISLNK(linkStat.st_mode));
        QCOMPARE(nanos(linkStat.st_atim), (t2021 + 1234567 - kTicksTo1970) * 100);
        QCOMPARE(nanos(linkStat.st_mtim), (t2021 + 7654321 - kTicksTo1970) * 100);
    }

    void moveLink_data()
    {
        QTest::addColumn<QString>("target"); // the text of the link at a/link.jpg; "ABS" for an absolute path
        QTest::addColumn<QString>("photo"); // where that text leads
        QTest::addColumn<QString>("destination"); // in the test's folder
        QTest::addColumn<bool>("across");

        // Moved unchanged, the text "photo.jpg" would mean dst/photo.jpg, which does not exist.
        // The link needs a new text that leads back to a/photo.jpg.
        QTest::newRow("relative, to another folder")
                << "photo.jpg" << "a/photo.jpg" << "dst/link.jpg" << false;
        // From dst/x/y the old text would lead to dst/x/b/photo.jpg. The number of upward steps
        // must follow the depth of the destination.
        QTest::newRow("relative upwards, to a deeper folder")
                << "../b/photo.jpg" << "b/photo.jpg" << "dst/x/y/link.jpg" << false;
        QTest::newRow("relative, within its folder")
                << "photo.jpg" << "a/photo.jpg" << "a/renamed.jpg" << false;
        QTest::newRow("absolute") << "ABS" << "a/photo.jpg" << "dst/link.jpg" << false;
        // The photo stays on the other file system and only the link travels, so its new text has
        // to lead back there.
        QTest::newRow("relative, across file systems")
                << "../b/photo.jpg" << "b/photo.jpg" << "dst/link.jpg" << true;
        QTest::newRow("absolute, across file systems")
                << "ABS" << "a/photo.jpg" << "dst/link.jpg" << true;
    }

    // A moved link still names the same file, and is still a link.
    void moveLink()
    {
        QFETCH(QString, target);
        QFETCH(QString, photo);
        QFETCH(QString, destination);
        QFETCH(bool, across);
        if (across && !m_haveOtherFs)
            QSKIP("/dev/shm is not a second file system here");
        const QDir base(sourceFolder(across));
        const QString photoPath = base.filePath(photo);
        const QString linkPath = base.filePath(QStringLiteral("a/link.jpg"));
        const QString dst = path(destination);
        // Both folders are made for every row, because some links lead from one into the other.
        QVERIFY(base.mkpath(QStringLiteral("a")) && base.mkpath(QStringLiteral("b")));
        QVERIFY(QDir().mkpath(QFileInfo(dst).path()));
        QVERIFY(writeFile(photoPath, "photo"));
        // The temporary folder's name is known only at run time, so the table uses "ABS" as a
        // placeholder.
        const QString text = target == QLatin1String("ABS") ? photoPath : target;
        QCOMPARE(symlink(local(text).constData(), local(linkPath).constData()), 0);

        QVERIFY(MoveFileExW(wide(linkPath), wide(dst), MOVEFILE_COPY_ALLOWED));
        QVERIFY(S_ISLNK(lstatOf(dst).st_mode));
        // statOf follows the link. The same device and inode prove that it leads to the original
        // photo, not to a copy with equal content.
        QVERIFY(sameFile(statOf(dst), statOf(photoPath)));
        QVERIFY(!QFileInfo(linkPath).isSymLink());
        QCOMPARE(readFile(photoPath), QByteArray("photo"));
        if (destination.startsWith(QLatin1String("a/")))
            QCOMPARE(QFile::symLinkTarget(dst), photoPath); // still the relative text
        // The photo may rightly lie next to the moved link, as with a/renamed.jpg. Hence only
        // names containing ".kadrelo" count as left-overs here.
        QCOMPARE(entries(QFileInfo(dst).path()).filter(QStringLiteral(".kadrelo")),
                 QStringList());
    }

    void moveLinkNeverReplaces()
    {
        const QString link = path(QStringLiteral("a/link.jpg"));
        const QString dst = path(QStringLiteral("dst/link.jpg"));
        QVERIFY(QDir().mkpath(path(QStringLiteral("a"))) && QDir().mkpath(path(QStringLiteral("dst"))));
        QVERIFY(writeFile(path(QStringLiteral("a/photo.jpg")), "photo"));
        QVERIFY(writeFile(dst, "existing"));
        QCOMPARE(symlink("photo.jpg", local(link).constData()), 0);

        // The link goes to another folder, so its relative text would have to be rewritten. Making
        // the new link must still respect a file that already has the name.
        QVERIFY(!MoveFileExW(wide(link), wide(dst), MOVEFILE_COPY_ALLOWED));
        QCOMPARE(GetLastError(), DWORD(EEXIST));
        QCOMPARE(readFile(dst), QByteArray("existing"));
        // Reading through the link shows that it is still in place and still leads to the photo.
        QCOMPARE(readFile(link), QByteArray("photo"));
        QCOMPARE(entries(path(QStringLiteral("dst"))), QStringList{QStringLiteral("link.jpg")});
    }

    // Renaming a FIFO does not open it, so a move within one file system cannot block and has no
    // row here.
    void nonRegularSource_data() { addTransferRows(false); }

    // The source became a FIFO after it was listed: a copy must refuse it rather than wait for a
    // writer for ever. The child's alarm only ends a call that blocks.
    void nonRegularSource()
    {
        QFETCH(int, op);
        QFETCH(bool, across);
        if (across && !m_haveOtherFs)
            QSKIP("/dev/shm is not a second file system here");
        const QString src = sourceFolder(across) + QStringLiteral("/src.jpg");
        const QString dst = path(QStringLiteral("dst.jpg"));
        QCOMPARE(mkfifo(local(src).constData(), 0644), 0);

        const pid_t pid = fork();
        QVERIFY(pid >= 0);
        if (pid == 0) {
            // Opening a FIFO for reading waits until a writer appears. The alarm's signal then
            // kills the child, WIFEXITED is false, and the test fails instead of hanging.
            alarm(60);
            const BOOL ok = transfer(Op(op), src, dst);
            // Exit codes: 0 for a refusal with EINVAL, 1 for another error, 2 for a transfer that
            // claims success.
            _exit(ok ? 2 : (GetLastError() == EINVAL ? 0 : 1));
        }
        int status = 0;
        QCOMPARE(waitpid(pid, &status, 0), pid);
        QVERIFY2(WIFEXITED(status), "the call waited on the FIFO");
        QCOMPARE(WEXITSTATUS(status), 0);
        // A refused move must leave the FIFO where it was.
        QVERIFY(S_ISFIFO(lstatOf(src).st_mode));
        QCOMPARE(entries(m_dir->path()),
                 across ? QStringList() : QStringList{QStringLiteral("src.jpg")});
    }

    // A card mounted read-only: the photo cannot leave it, and the move still brings a complete
    // copy, as Windows does.
    void moveFromReadOnlyFileSystem()
    {
        // The card is a folder inside m_dir with a tmpfs mounted over it, so moving from it to
        // dst.jpg crosses file systems even without /dev/shm.
        const QString card = path(QStringLiteral("card"));
        const QString src = card + QStringLiteral("/src.jpg");
        const QString dst = path(QStringLiteral("dst.jpg"));
        QVERIFY(QDir().mkdir(card));
        const QByteArray data(300000, 'R');
        const int result = inOwnMountNamespace([&] {
            const QByteArray mountPoint = local(card);
            if (mount("kadrelo-test", mountPoint.constData(), "tmpfs", 0, "size=1m") != 0)
                return kCannotMount;
            // The photo has to be written while the mount is still writable; only then is it
            // remounted read-only.
            if (!writeFile(src, data))
                return 10;
            if (mount(nullptr, mountPoint.constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr)
                != 0)
                return kCannotMount;
            // Removing the source is bound to fail here. The call must nevertheless return success
            // and, as the next check demands, leave no error behind.
            if (!MoveFileExW(wide(src), wide(dst), MOVEFILE_COPY_ALLOWED))
                return 11;
            if (GetLastError() != 0)
                return 12;
            return readFile(src) == data ? 0 : 13;
        });
        if (result == kCannotMount)
            QSKIP("no file system can be mounted here");
        QCOMPARE(result, 0);
        // The target lies outside the mount, so the parent can see it. The card's own content
        // vanished with the child's namespace and has to be checked inside the body.
        QCOMPARE(readFile(dst), data);
        QCOMPARE(entries(m_dir->path()),
                 QStringList({QStringLiteral("card"), QStringLiteral("dst.jpg")}));
    }

    // A rename keeps the inode and with it the set-ID bits, so a move within one file system is
    // left out.
    void setIdBitsDropped_data() { addTransferRows(false); }

    void setIdBitsDropped()
    {
        QFETCH(int, op);
        QFETCH(bool, across);
        if (across && !m_haveOtherFs)
            QSKIP("/dev/shm is not a second file system here");
        const QString src = sourceFolder(across) + QStringLiteral("/src.jpg");
        const QString dst = path(QStringLiteral("dst.jpg"));
        QVERIFY(writeFile(src, "x"));
        QCOMPARE(chmod(local(src).constData(), 06755), 0);
        // chmod may succeed and still not set both bits, for instance when the file's group is not
        // one of the caller's. The mode is therefore read back.
        if ((statOf(src).st_mode & 06000) != 06000)
            QSKIP("the set-ID bits cannot be set here");

        QVERIFY(transfer(Op(op), src, dst));
        // Only the two set-ID bits are lost: 06755 becomes 0755, with the ordinary permissions
        // unchanged.
        QCOMPARE(statOf(dst).st_mode & 07777, mode_t(0755));
    }

    void extendedAttributesKept_data() { addTransferRows(); }

    void extendedAttributesKept()
    {
        QFETCH(int, op);
        QFETCH(bool, across);
        if (across && !m_haveOtherFs)
            QSKIP("/dev/shm is not a second file system here");
        const QString src = sourceFolder(across) + QStringLiteral("/src.jpg");
        const QString dst = path(QStringLiteral("dst.jpg"));
        QVERIFY(writeFile(src, "x"));
        const QByteArray tags = QStringLiteral("家,trip").toUtf8();
        // The value contains NUL bytes, at index 0 and again at 256, so a copy that treated values
        // as text would cut it short.
        QByteArray binary(1000, '\0');
        for (int i = 0; i < binary.size(); ++i)
            binary[i] = char(i * 13);
        // The first attribute finds out whether the source's file system takes user attributes at
        // all. After that the others have to succeed.
        if (setxattr(local(src).constData(), "user.xdg.tags", tags.constData(),
                     size_t(tags.size()), 0)
            != 0)
            QSKIP("this file system keeps no user attributes");
        QCOMPARE(setxattr(local(src).constData(), "user.kadrelo.binary", binary.constData(),
                          size_t(binary.size()), 0),
                 0);
        // An empty value is a case of its own: reading its size gives 0, which must not be taken
        // for an error or for a missing attribute.
        QCOMPARE(setxattr(local(src).constData(), "user.empty", "", 0, 0), 0);

        QVERIFY(transfer(Op(op), src, dst));
        QCOMPARE(attribute(dst, "user.xdg.tags"), tags);
        QCOMPARE(attribute(dst, "user.kadrelo.binary"), binary);
        QCOMPARE(attribute(dst, "user.empty"), QByteArray(""));
    }

    void extendedAttributesRefused_data()
    {
        QTest::addColumn<int>("op");
        QTest::newRow("copy") << int(Copy);
        QTest::newRow("move") << int(Move);
    }

    // ramfs takes no extended attributes at all; the photo goes there all the same.
    void extendedAttributesRefused()
    {
        QFETCH(int, op);
        const QString src = path(QStringLiteral("src.jpg"));
        const QString ram = path(QStringLiteral("ram"));
        QVERIFY(writeFile(src, "photo"));
        if (setxattr(local(src).constData(), "user.xdg.tags", "a", 1, 0) != 0)
            QSKIP("this file system keeps no user attributes");
        QVERIFY(QDir().mkdir(ram));
        // The ramfs is visible only in the child, so the target is checked there. Being a separate
        // file system, it forces the move to copy as well.
        const int result = inOwnMountNamespace([&] {
            if (mount("kadrelo-test", local(ram).constData(), "ramfs", 0, nullptr) != 0)
                return kCannotMount;
            const QString dst = ram + QStringLiteral("/dst.jpg");
            if (!transfer(Op(op), src, dst))
                return 10;
            // Exactly one entry means that no temporary file stayed behind when the attributes
            // were refused.
            return readFile(dst) == "photo" && entries(ram).size() == 1 ? 0 : 11;
        });
        if (result == kCannotMount)
            QSKIP("no file system can be mounted here");
        QCOMPARE(result, 0);
        // The source lies outside the ramfs, so its removal by the child's move can be seen from
        // here.
        QCOMPARE(QFile::exists(src), op == Copy);
    }

    void durability()
    {
        const QString file = path(QStringLiteral("a.jpg"));
        const QString link = path(QStringLiteral("link.jpg"));
        QVERIFY(writeFile(file, "x"));
        // The link leads nowhere. Flushing it must succeed all the same, which it could not if the
        // link were followed to its missing target.
        QCOMPARE(symlink("elsewhere", local(link).constData()), 0);
        QCOMPARE(flushFile(file), 0);
        QCOMPARE(flushFile(link), 0);
        QCOMPARE(syncFileSystemOf(m_dir->path()), 0);
        // Failures are reported the POSIX way, with -1 and the reason in errno, which is read
        // before anything else can change it.
        QCOMPARE(flushFile(path(QStringLiteral("none"))), -1);
        QCOMPARE(errno, ENOENT);
        QCOMPARE(syncFileSystemOf(path(QStringLiteral("none"))), -1);
        QCOMPARE(errno, ENOENT);
    }
};

// The guiless main creates a QCoreApplication, so the tests run without a display. The .moc file
// is included below because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestPlatform)
#include "test_platform.moc"
