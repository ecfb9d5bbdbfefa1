// The listing of image files: suffixes, order, depth, hidden entries and links.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include "engine/listing.h"
#include "rules/xpath.h"

class TestListing : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir tmp;

    QString root() const { return tmp.path() + QStringLiteral("/src"); }

    void touch(const QString &rel)
    {
        const QString path = root() + QLatin1Char('/') + rel;
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }

    void link(const QString &target, const QString &rel)
    {
        QVERIFY(QFile::link(target, root() + QLatin1Char('/') + rel));
    }

    /// The listed files, relative to the source folder, in list order.
    QStringList list(const QString &folder, const XPath &settings = XPath())
    {
        QStringList out;
        const QDir base(root());
        searchImageFolder(folder, 1, settings, [&](const QFileInfo &fi) {
            out << base.relativeFilePath(fi.filePath());
        });
        return out;
    }

private slots:
    void init()
    {
        QVERIFY(tmp.isValid());
        QDir(root()).removeRecursively();
        QVERIFY(QDir().mkpath(root()));
    }

    void suffixesAndOrder()
    {
        for (const char *name :
             {"b.jpg", "A.jpg", "c.JPG", "Z.jPeG", "_u.png", "d.jpe", "e.JFIF", "f.gif", "g.jpg.txt", "h.txt.jpg",
              "jpg", "k.jpgx", "l.jp", "m.", "x.jpg/in.png", "a_dir/y.jpg", "a_dir/sub/w.jpg", "a_dir/v.png"})
            touch(QString::fromUtf8(name));

        const QStringList expected{QStringLiteral("_u.png"), QStringLiteral("A.jpg"),
                                   QStringLiteral("b.jpg"),  QStringLiteral("c.JPG"),
                                   QStringLiteral("d.jpe"),  QStringLiteral("e.JFIF"),
                                   QStringLiteral("h.txt.jpg"), QStringLiteral("Z.jPeG"),
                                   QStringLiteral("a_dir/v.png"), QStringLiteral("a_dir/y.jpg"),
                                   QStringLiteral("a_dir/sub/w.jpg"), QStringLiteral("x.jpg/in.png")};
        QCOMPARE(list(root()), expected);

        // A file of the source folder shows that folder as given; one below it, the sub-folder.
        QStringList paths;
        searchImageFolder(root() + QLatin1Char('/'), 1, XPath(), [&](const QFileInfo &fi) { paths << fi.path(); });
        QCOMPARE(paths.first(), root());
        QCOMPARE(paths.at(8), root() + QStringLiteral("/a_dir"));
    }

    void orderMatchesDirectorySort()
    {
        // Lower-cased names compared code unit by code unit, as the directory class sorts with
        // Name | IgnoreCase: ASCII and non-ASCII names, upper and lower case mixed.
        for (const char *name : {"b.jpg", "Á.jpg", "a1.jpg", "A2.jpg", "ä.jpg", "Ω.png", "ω2.png", "[x].jpg",
                                 "~t.jpg", "Zz.jpg", "_.jpg", "İx.jpg", "é.jpg", "E.jpg", "a.jpg.jpg"})
            touch(QString::fromUtf8(name));
        QStringList expected;
        for (const QFileInfo &fi : QDir(root()).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot,
                                                               QDir::Name | QDir::IgnoreCase | QDir::DirsLast))
            expected << fi.fileName();
        QCOMPARE(list(root()), expected);
    }

    void emptyFolderPath()
    {
        touch(QStringLiteral("a.jpg"));
        const QString cwd = QDir::currentPath();
        QDir::setCurrent(root());
        const QStringList got = list(QString());
        QDir::setCurrent(cwd);
        QVERIFY(got.isEmpty());
        QVERIFY(list(root() + QStringLiteral("/missing")).isEmpty());
    }

    void depth_data()
    {
        QTest::addColumn<bool>("limit");
        QTest::addColumn<int>("depth");
        QTest::addColumn<int>("count");
        QTest::newRow("no limit") << false << 1 << 4;
        QTest::newRow("limit 0") << true << 0 << 4;
        QTest::newRow("limit 1") << true << 1 << 1;
        QTest::newRow("limit 2") << true << 2 << 2;
        QTest::newRow("limit 3") << true << 3 << 3;
        QTest::newRow("limit 9999") << true << 9999 << 4;
    }

    void depth()
    {
        QFETCH(bool, limit);
        QFETCH(int, depth);
        QFETCH(int, count);
        for (const char *name : {"r.jpg", "s1/a.jpg", "s1/s2/b.jpg", "s1/s2/s3/c.jpg"})
            touch(QString::fromUtf8(name));
        XPath settings;
        settings.LimitDepth = limit;
        settings.PathDepth = depth;
        const QStringList all{QStringLiteral("r.jpg"), QStringLiteral("s1/a.jpg"), QStringLiteral("s1/s2/b.jpg"),
                              QStringLiteral("s1/s2/s3/c.jpg")};
        QCOMPARE(list(root(), settings), all.mid(0, count));
    }

    void hiddenAndLinks()
    {
        for (const char *name : {".h.jpg", ".hid/x.jpg", "t.dat", "t.jpg", "z/n.jpg"})
            touch(QString::fromUtf8(name));
        const QString outside = tmp.path() + QStringLiteral("/outside");
        QVERIFY(QDir().mkpath(outside));
        QFile o(outside + QStringLiteral("/o.png"));
        QVERIFY(o.open(QIODevice::WriteOnly));
        o.close();

        link(root() + QStringLiteral("/t.dat"), QStringLiteral("l.jpg"));   // named as an image
        link(root() + QStringLiteral("/t.jpg"), QStringLiteral("l2.txt"));  // named otherwise
        link(root() + QStringLiteral("/none.jpg"), QStringLiteral("dead.jpg"));
        link(outside, QStringLiteral("lf"));

        const QStringList expected{QStringLiteral("l.jpg"), QStringLiteral("t.jpg"), QStringLiteral("lf/o.png"),
                                   QStringLiteral("z/n.jpg")};
        QCOMPARE(list(root()), expected);
    }

    void linkLoops()
    {
        for (const char *name : {"r.jpg", "sub/a.jpg", "x/b.jpg", "y/c.jpg"})
            touch(QString::fromUtf8(name));
        link(root(), QStringLiteral("sub/back"));
        link(QStringLiteral("."), QStringLiteral("sub/self"));
        link(root() + QStringLiteral("/y"), QStringLiteral("x/toy"));
        link(root() + QStringLiteral("/x"), QStringLiteral("y/tox"));

        // Each folder is entered at most once per path from the source folder.
        const QStringList expected{QStringLiteral("r.jpg"),     QStringLiteral("sub/a.jpg"),
                                   QStringLiteral("x/b.jpg"),   QStringLiteral("x/toy/c.jpg"),
                                   QStringLiteral("y/c.jpg"),   QStringLiteral("y/tox/b.jpg")};
        QCOMPARE(list(root()), expected);
    }
};

QTEST_GUILESS_MAIN(TestListing)
#include "test_listing.moc"
