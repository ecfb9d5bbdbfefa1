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
};

QTEST_GUILESS_MAIN(TestTrash)
#include "test_trash.moc"
