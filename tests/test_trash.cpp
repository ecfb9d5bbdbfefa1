// The freedesktop trash: a file set aside stays where it was when no trash can be had.

#include <QDir>
#include <QtTest>

#include "passfixture.h"
#include "platform/trash.h"

using namespace Passes;

class TestTrash : public QObject, public Fixture
{
    Q_OBJECT

private slots:
    void initTestCase() { Fixture::initTestCase(); }
    void init() { Fixture::init(); }
    void cleanup() { Fixture::cleanup(); }
    void cleanupTestCase() { Fixture::cleanupTestCase(); }

    void trashUnavailable()
    {
        // No trash to be had: the file stays where it was set aside, and nothing lands in the
        // current directory (where Qt would otherwise put "files" and "info" folders).
        const QByteArray data = qgetenv("XDG_DATA_HOME");
        QVERIFY(writeBytes(bytes(QStringLiteral("blocker")), "a file where a folder should be"));
        qputenv("XDG_DATA_HOME", bytes(QStringLiteral("blocker/data")));
        QVERIFY(QDir().mkpath(path(QStringLiteral("cwd"))));
        const QString cwd = QDir::currentPath();
        QVERIFY(QDir::setCurrent(path(QStringLiteral("cwd"))));
        QVERIFY(writeBytes(bytes(QStringLiteral(".a.jpg.kadrelo-old")), "old"));
        const QString trashed = moveToTrashAs(path(QStringLiteral(".a.jpg.kadrelo-old")), path(QStringLiteral("a.jpg")));
        QDir::setCurrent(cwd);
        qputenv("XDG_DATA_HOME", data);
        QCOMPARE(trashed, QString());
        QCOMPARE(readBytes(bytes(QStringLiteral(".a.jpg.kadrelo-old"))), QByteArray("old"));
        QCOMPARE(QDir(path(QStringLiteral("cwd"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());
    }

    // What a tidy killed in the trash step left, in the ways it wrote records before and now,
    // goes; another program's records, and ours whose file is there, stay.
    void halfWrittenRecordsCleared()
    {
        const QByteArray trash = bytes(QStringLiteral("Trash"));
        QVERIFY(QDir().mkpath(path(QStringLiteral("Trash/files"))) && QDir().mkpath(path(QStringLiteral("Trash/info"))));
        const QByteArray ours = bytes(QStringLiteral("dst/a.jpg"));
        const QByteArray record = "[Trash Info]\nPath=" + ours + "\nDeletionDate=2024-01-01T00:00:00\n";
        const QByteArray info = trash + "/info/";
        QVERIFY(writeBytes(info + ".kadrelo-old-1.2-3-a.jpg.trashinfo", ""));            // empty, no file
        QVERIFY(writeBytes(info + ".kadrelo-old-1.2-4-a.jpg.trashinfo.kadrelo-new", ""));
        QVERIFY(writeBytes(info + "a.jpg.trashinfo", record));                            // no file
        QVERIFY(writeBytes(info + "a.2.jpg.trashinfo", record));                          // its file is there
        QVERIFY(writeBytes(trash + "/files/a.2.jpg", "old"));
        QVERIFY(writeBytes(info + "other.jpg.trashinfo", "[Trash Info]\nPath=/elsewhere/other.jpg\n"));
        QCOMPARE(clearHalfWrittenRecords(trash, {ours}), QString());
        QStringList left = QDir(path(QStringLiteral("Trash/info"))).entryList(QDir::Files | QDir::Hidden);
        left.sort();
        QCOMPARE(left, QStringList({QStringLiteral("a.2.jpg.trashinfo"), QStringLiteral("other.jpg.trashinfo")}));
    }
};

QTEST_GUILESS_MAIN(TestTrash)
#include "test_trash.moc"
