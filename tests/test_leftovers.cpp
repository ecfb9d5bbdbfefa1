// The left-overs of a dead pass: process marks, and the temporary names a killed copy leaves.

#include <QtTest>

#include "platform/leftovers.h"
#include "platform/win32.h"

#include <memory>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

LPCWSTR wide(const QString &s)
{
    return reinterpret_cast<LPCWSTR>(s.utf16());
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

/// Every entry of a folder, hidden ones included: shows stray temporary files.
QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                       | QDir::NoDotAndDotDot,
                               QDir::Name);
}

} // namespace

class TestLeftovers : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;

    QString path(const QString &name) const { return m_dir->filePath(name); }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    void cleanup() { m_dir.reset(); }

    void processMarks()
    {
        const QByteArray mark = processMark();
        const qsizetype dot = mark.indexOf('.');
        QCOMPARE(mark.left(dot), QByteArray::number(getpid()));
        QVERIFY2(mark.mid(dot + 1).toULongLong() > 0, mark.constData());
        QCOMPARE(processMark(), mark);
        QVERIFY(processMarkAlive(mark));
        // Our pid with another start time: a later process that was given the pid of a dead one.
        QVERIFY(!processMarkAlive(mark.left(dot + 1)
                                  + QByteArray::number(mark.mid(dot + 1).toULongLong() + 1)));

        // A child that has ended: its mark (its own, not the one it inherited) is dead.
        int fds[2];
        QCOMPARE(pipe(fds), 0);
        const pid_t pid = fork();
        QVERIFY(pid >= 0);
        if (pid == 0) {
            const QByteArray childMark = processMark();
            _exit(write(fds[1], childMark.constData(), size_t(childMark.size()))
                          == childMark.size()
                  ? 0
                  : 1);
        }
        close(fds[1]);
        char buffer[64];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        close(fds[0]);
        int status = 0;
        QCOMPARE(waitpid(pid, &status, 0), pid);
        QVERIFY(n > 0);
        const QByteArray childMark(buffer, int(n));
        QVERIFY2(childMark.startsWith(QByteArray::number(pid) + '.'), childMark.constData());
        QVERIFY(!processMarkAlive(childMark));
    }

    void temporaryNames_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("mark"); // null: not a temporary name

        QTest::newRow("temporary") << QByteArray(".kadrelo-tmp-4242.987654-aZ09xY")
                                   << QByteArray("4242.987654");
        QTest::newRow("older form") << QByteArray(".kadrelo-aZ09xY") << QByteArray();
        QTest::newRow("five letters") << QByteArray(".kadrelo-tmp-4242.987654-aZ09x")
                                      << QByteArray();
        QTest::newRow("not a letter") << QByteArray(".kadrelo-tmp-4242.987654-aZ0.xY")
                                      << QByteArray();
        QTest::newRow("letter in the pid") << QByteArray(".kadrelo-tmp-42a2.987654-aZ09xY")
                                           << QByteArray();
        QTest::newRow("no start time") << QByteArray(".kadrelo-tmp-4242-aZ09xY") << QByteArray();
        QTest::newRow("pid 0") << QByteArray(".kadrelo-tmp-0.987654-aZ09xY") << QByteArray();
        QTest::newRow("not hidden") << QByteArray("kadrelo-tmp-4242.987654-aZ09xY")
                                    << QByteArray();
        QTest::newRow("set aside") << QByteArray(".photo.jpg.kadrelo-old") << QByteArray();
    }

    void temporaryNames()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, mark);
        QByteArray found = "unchanged";
        QCOMPARE(isTemporaryName(name, &found), !mark.isNull());
        QCOMPARE(found, mark.isNull() ? QByteArray("unchanged") : mark);
    }

    // A copy killed half-way (at its first write beyond 1 MiB) leaves its temporary file behind:
    // the name tells whose it was, and that its writer is gone.
    void temporaryLeftByKilledCopy()
    {
        const QString src = path(QStringLiteral("src.jpg"));
        QVERIFY(writeFile(src, QByteArray(4 * 1024 * 1024, 'K')));
        const pid_t pid = fork();
        QVERIFY(pid >= 0);
        if (pid == 0) {
            signal(SIGXFSZ, [](int) { raise(SIGKILL); });
            const rlimit limit = {1024 * 1024, 1024 * 1024};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(3);
            CopyFileW(wide(src), wide(path(QStringLiteral("dst.jpg"))), TRUE);
            _exit(2);
        }
        int status = 0;
        QCOMPARE(waitpid(pid, &status, 0), pid);
        QVERIFY(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        const QStringList left = entries(m_dir->path());
        QCOMPARE(left.size(), 2);
        QCOMPARE(left.at(1), QStringLiteral("src.jpg"));
        QByteArray mark;
        QVERIFY2(isTemporaryName(QFile::encodeName(left.at(0)), &mark), qPrintable(left.at(0)));
        QVERIFY(mark.startsWith(QByteArray::number(pid) + '.'));
        QVERIFY(!processMarkAlive(mark));
    }
};

QTEST_GUILESS_MAIN(TestLeftovers)
#include "test_leftovers.moc"
