// The listing of image files: suffixes, order, depth, hidden entries and links.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "engine/listing.h"
#include "fixtures.h"
#include "rules/xpath.h"

namespace {

/// Removes name (a folder tree) below the folder at, through descriptors: paths in the tree may
/// be longer than any path the system takes.
void removeTreeAt(int at, const char *name)
{
    const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd >= 0) {
        if (DIR *dir = ::fdopendir(fd)) {
            std::vector<QByteArray> names;
            while (const dirent *d = ::readdir(dir)) {
                if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
                    names.emplace_back(d->d_name);
            }
            for (const QByteArray &n : names) {
                if (::unlinkat(::dirfd(dir), n.constData(), 0) != 0)
                    removeTreeAt(::dirfd(dir), n.constData());
            }
            ::closedir(dir);
        } else {
            ::close(fd);
        }
    }
    ::unlinkat(at, name, AT_REMOVEDIR);
}

/// Runs work and returns the lines it writes to its output, as an ordinary user: run by root,
/// work runs in a child process that has given up root, since folder permissions do not stop
/// root. Null when the process could not give up root.
QStringList runUnprivileged(const std::function<QStringList()> &work)
{
    if (::geteuid() != 0)
        return work();
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return QStringList();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        const gid_t nogroup = 65534;
        if (::setgroups(1, &nogroup) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(77);
        const QByteArray out = work().join(QLatin1Char('\n')).toUtf8();
        qsizetype done = 0;
        while (done < out.size()) {
            const ssize_t n = ::write(pipeFds[1], out.constData() + done, size_t(out.size() - done));
            if (n <= 0)
                ::_exit(1);
            done += n;
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    QByteArray out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, n);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return QStringList();
    return QString::fromUtf8(out).split(QLatin1Char('\n'));
}

} // namespace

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

    /// The listed files as above, then one line per problem: "path: reason", the path relative.
    QStringList listWithProblems(const QString &folder, const XPath &settings = XPath(), bool moreTypes = false)
    {
        QStringList rows, problems;
        const QDir base(root());
        searchImageFolder(
            folder, 1, settings, [&](const QFileInfo &fi) { rows << base.relativeFilePath(fi.filePath()); },
            [&](const QString &path, const QString &reason) {
                problems << base.relativeFilePath(path) + QStringLiteral(": ") + reason;
            },
            moreTypes);
        return rows + problems;
    }

    QByteArray native(const QByteArray &rel) const { return QFile::encodeName(root()) + '/' + rel; }

private slots:
    void init()
    {
        QVERIFY(tmp.isValid());
        // Not QDir::removeRecursively: it does not see names that are not valid UTF-8.
        removeTreeAt(AT_FDCWD, QFile::encodeName(root()).constData());
        QVERIFY(QDir().mkpath(root()));
    }

    void cleanupTestCase() { removeTreeAt(AT_FDCWD, QFile::encodeName(root()).constData()); }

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

    // A listed file's texts and bytes are what a QFileInfo of its path gives, however the source
    // is spelled; the names that are not ASCII included.
    void listedFileAgreesWithFileInfo_data()
    {
        QTest::addColumn<QString>("spelling"); ///< the source, "@" for the source folder
        QTest::newRow("as given") << QStringLiteral("@");
        QTest::newRow("trailing slash") << QStringLiteral("@/");
        QTest::newRow("two slashes") << QStringLiteral("@//");
        QTest::newRow("dot segments") << QStringLiteral("@/sub/.././");
        QTest::newRow("relative") << QStringLiteral("src");
    }

    void listedFileAgreesWithFileInfo()
    {
        QFETCH(QString, spelling);
        for (const char *name : {"a.jpg", "\xc3\xa9.JPG", "B.png", "sub/\xe7\x85\xa7.jpeg", "sub/x.jpe"})
            touch(QString::fromUtf8(name));
        const QString cwd = QDir::currentPath();
        QDir::setCurrent(tmp.path());
        int count = 0;
        searchImageFiles(spelling.replace(QLatin1Char('@'), root()), 1, XPath(), [&](const XListedFile &file) {
            ++count;
            const QFileInfo info(file.filePath());
            QCOMPARE(file.info().filePath(), info.filePath());
            QCOMPARE(file.folder(), info.path());
            QCOMPARE(file.name(), info.fileName());
            QCOMPARE(file.nativeFolder(), QFile::encodeName(info.path()));
            QCOMPARE(file.nativeName().toByteArray(), QFile::encodeName(info.fileName()));
        });
        QDir::setCurrent(cwd);
        QCOMPARE(count, 5);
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

        // Each real folder is searched once: y is reached first through x/toy, and each photo
        // gets one row.
        const QStringList expected{QStringLiteral("r.jpg"), QStringLiteral("sub/a.jpg"), QStringLiteral("x/b.jpg"),
                                   QStringLiteral("x/toy/c.jpg")};
        QCOMPARE(list(root()), expected);
    }

    void linkChain()
    {
        // Folders c1 .. c12, each holding two links to the next: 2^12 paths lead to c12.
        const int n = 12;
        touch(QStringLiteral("c%1/p.jpg").arg(n));
        for (int i = 1; i < n; ++i) {
            QVERIFY(QDir().mkpath(root() + QStringLiteral("/c%1").arg(i)));
            for (const char *l : {"a", "b"})
                link(root() + QStringLiteral("/c%1").arg(i + 1), QStringLiteral("c%1/%2").arg(i).arg(QLatin1String(l)));
        }
        QCOMPARE(list(root()), QStringList{QStringLiteral("c1/a/a/a/a/a/a/a/a/a/a/a/p.jpg")});
    }

    void firstPathWins_data()
    {
        QTest::addColumn<int>("depth");
        QTest::addColumn<QStringList>("expected");
        // Reached first through the link, within the depth.
        QTest::newRow("no limit") << 0 << QStringList{QStringLiteral("a/b/link/p.jpg")};
        // The link lies beyond the depth: the folder was never entered there, so it is searched
        // where it lies.
        QTest::newRow("link beyond the depth") << 3 << QStringList{QStringLiteral("t/p.jpg")};
    }

    void firstPathWins()
    {
        QFETCH(int, depth);
        QFETCH(QStringList, expected);
        touch(QStringLiteral("t/p.jpg"));
        QVERIFY(QDir().mkpath(root() + QStringLiteral("/a/b")));
        link(root() + QStringLiteral("/t"), QStringLiteral("a/b/link"));
        XPath settings;
        settings.LimitDepth = depth > 0;
        settings.PathDepth = depth;
        QCOMPARE(list(root(), settings), expected);
    }

    // A link reaches a folder from deeper down than its own place: under a depth limit the
    // folder is searched where it lies shallowest, so the limit cuts nothing that lies within
    // it along the folder's own path. Without a limit the first path still wins.
    void linkDeeperThanItsFolder_data()
    {
        QTest::addColumn<int>("depth");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("no limit") << 0 << QStringList{QStringLiteral("a/link/y.jpg"), QStringLiteral("a/link/c/x.jpg")};
        QTest::newRow("limit 2") << 2 << QStringList{QStringLiteral("b/y.jpg")};
        QTest::newRow("limit 3") << 3 << QStringList{QStringLiteral("b/y.jpg"), QStringLiteral("b/c/x.jpg")};
        QTest::newRow("limit 4") << 4 << QStringList{QStringLiteral("b/y.jpg"), QStringLiteral("b/c/x.jpg")};
    }

    void linkDeeperThanItsFolder()
    {
        QFETCH(int, depth);
        QFETCH(QStringList, expected);
        touch(QStringLiteral("b/y.jpg"));
        touch(QStringLiteral("b/c/x.jpg"));
        QVERIFY(QDir().mkpath(root() + QStringLiteral("/a")));
        link(QStringLiteral("../b"), QStringLiteral("a/link"));
        XPath settings;
        settings.LimitDepth = depth > 0;
        settings.PathDepth = depth;
        QCOMPARE(listWithProblems(root(), settings), expected);
    }

    // Breadth first under a limit, the rows and the problems still come in list order.
    void limitKeepsListOrder()
    {
        for (const char *name : {"r.jpg", "a/a1.jpg", "a/deep/a2.jpg", "a/deep/er/a3.jpg", "b/b1.jpg", "b/sub/b2.jpg"})
            touch(QString::fromUtf8(name));
        QVERIFY(Fixtures::createNative(native("a/\xff.jpg")));
        QVERIFY(Fixtures::createNative(native("b/\xfe"), true));
        XPath settings;
        settings.LimitDepth = true;
        settings.PathDepth = 3;
        XPath unlimited;
        const QStringList all = listWithProblems(root(), unlimited);
        const QString bad = QStringLiteral(": 文件名不是有效的 UTF-8 编码");
        QCOMPARE(all, (QStringList{QStringLiteral("r.jpg"), QStringLiteral("a/a1.jpg"), QStringLiteral("a/deep/a2.jpg"),
                                   QStringLiteral("a/deep/er/a3.jpg"), QStringLiteral("b/b1.jpg"),
                                   QStringLiteral("b/sub/b2.jpg"), QStringLiteral("a/") + QFile::decodeName("\xff.jpg") + bad,
                                   QStringLiteral("b/") + QFile::decodeName("\xfe") + bad}));
        QStringList limited = all;
        limited.removeAt(3);
        QCOMPARE(listWithProblems(root(), settings), limited);
    }

    void invalidNames()
    {
        // GBK names from an old archive, a name that decodes like a valid one, a valid name that
        // holds U+FFFD itself, and names that do not matter (not an image, hidden).
        for (const char *name : {"ok.jpg", "\xb2\xe2\xca\xd4.jpg", "\xff.jpg", "\xef\xbf\xbd.jpg", "\xb2\xe2.txt",
                                 ".\xb2\xe2.jpg", "\xe6\xb5\x8b\xe8\xaf\x95.png"})
            QVERIFY(Fixtures::createNative(native(name)));
        QVERIFY(Fixtures::createNative(native("\xb2\xe2\xca\xd4"), true));
        QVERIFY(Fixtures::createNative(native("\xb2\xe2\xca\xd4/in.jpg")));
        QVERIFY(Fixtures::createNative(native("sub"), true));
        QVERIFY(Fixtures::createNative(native("sub/\xc3\x28.JPEG")));
        QVERIFY(Fixtures::createNative(native("sub/\xc3\x28.dat")));

        const auto decoded = [](const char *raw) { return QFile::decodeName(raw); };
        const QString bad = QStringLiteral(": 文件名不是有效的 UTF-8 编码");
        const QStringList expected{QStringLiteral("ok.jpg"), QStringLiteral("测试.png"), QStringLiteral("\ufffd.jpg"),
                                   decoded("\xff.jpg") + bad, decoded("\xb2\xe2\xca\xd4.jpg") + bad,
                                   QStringLiteral("sub/") + decoded("\xc3\x28.JPEG") + bad,
                                   decoded("\xb2\xe2\xca\xd4") + bad};
        QCOMPARE(listWithProblems(root()), expected);

        // The folder's files would not be listed at depth 1: its name does not matter then.
        XPath settings;
        settings.LimitDepth = true;
        settings.PathDepth = 1;
        QCOMPARE(listWithProblems(root(), settings), expected.mid(0, 5));
    }

    void unreadableFolder()
    {
        for (const char *name : {"a.jpg", "locked/x.jpg", "locked/in/y.jpg", "z/b.jpg"})
            touch(QString::fromUtf8(name));
        const QString locked = root() + QStringLiteral("/locked");
        const QString missing = root() + QStringLiteral("/missing");
        QVERIFY(QFile::setPermissions(tmp.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                      | QFile::ReadOther | QFile::ExeOther));
        QVERIFY(QFile::setPermissions(locked, QFileDevice::Permissions()));
        const QStringList got = runUnprivileged([&] {
            QStringList out = listWithProblems(root());
            for (const QString &source : {root(), locked, missing, root() + QStringLiteral("/a.jpg"), QString()}) {
                QString reason = QStringLiteral("stale");
                const bool ok = searchableFolder(source, &reason);
                out << QStringLiteral("%1 %2").arg(int(ok)).arg(reason);
            }
            return out;
        });
        QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        if (got.isEmpty())
            QSKIP("running as root and cannot give up root: folder permissions do not apply");

        const QStringList expected{QStringLiteral("a.jpg"),
                                   QStringLiteral("z/b.jpg"),
                                   QStringLiteral("locked: 无法读取文件夹"),
                                   QStringLiteral("1 "),
                                   QStringLiteral("0 无法读取源文件夹"),
                                   QStringLiteral("0 源文件夹不存在"),
                                   QStringLiteral("0 源文件夹不是文件夹"),
                                   QStringLiteral("0 未指定源文件夹")};
        QCOMPARE(got, expected);
    }

    void pathTooLong()
    {
        // Nested folders with 200-byte names, made through descriptors, until a folder's path
        // is longer than the system takes; a photo in each.
        const QByteArray base = QFile::encodeName(root());
        const QByteArray part(200, 'd');
        QStringList expected, problems;
        QByteArray path = base;
        QString rel;
        int fd = ::open(base.constData(), O_RDONLY | O_DIRECTORY);
        QVERIFY(fd >= 0);
        for (;;) {
            const int file = ::openat(fd, "p.jpg", O_WRONLY | O_CREAT, 0644);
            QVERIFY(file >= 0);
            ::close(file);
            const QString photo = rel + QStringLiteral("p.jpg");
            if (path.size() + 6 >= PATH_MAX) {
                problems << photo + QStringLiteral(": 路径太长");
                break;
            }
            expected << photo;
            QVERIFY(::mkdirat(fd, part.constData(), 0755) == 0);
            path += '/' + part;
            rel += QString::fromLatin1(part) + QLatin1Char('/');
            if (path.size() >= PATH_MAX) {
                problems << rel.chopped(1) + QStringLiteral(": 路径太长");
                break;
            }
            const int next = ::openat(fd, part.constData(), O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
            QVERIFY(fd >= 0);
        }
        ::close(fd);
        const QStringList got = listWithProblems(root());
        removeTreeAt(AT_FDCWD, base.constData());
        QCOMPARE(got, expected + problems);
    }

    void missingSource()
    {
        const QString missing = root() + QStringLiteral("/missing");
        QCOMPARE(listWithProblems(missing), QStringList{QStringLiteral("missing: 文件夹不存在")});
    }

    void moreTypes_data()
    {
        QTest::addColumn<bool>("more");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("off") << false << QStringList{QStringLiteral("a.jpg")};
        QTest::newRow("on") << true
                            << QStringList{QStringLiteral("a.jpg"), QStringLiteral("b.HEIC"), QStringLiteral("c.cr3"),
                                           QStringLiteral("d.Mp4"), QStringLiteral("e.mov"), QStringLiteral("f.3gp"),
                                           QStringLiteral("g.dng")};
    }

    void moreTypes()
    {
        QFETCH(bool, more);
        QFETCH(QStringList, expected);
        for (const char *name : {"a.jpg", "b.HEIC", "c.cr3", "d.Mp4", "e.mov", "f.3gp", "g.dng", "h.mp4.txt", "heic",
                                 "i.mp"})
            touch(QString::fromUtf8(name));
        QCOMPARE(listWithProblems(root(), XPath(), more), expected);
        for (const char *name : {"x.heif", "x.AVIF", "x.cr2", "x.nef", "x.nrw", "x.arw", "x.sr2", "x.srf", "x.orf",
                                 "x.rw2", "x.pef", "x.raf", "x.srw", "x.m4v"}) {
            QVERIFY2(isMoreFileType(QString::fromUtf8(name)), name);
            QVERIFY(isImageFile(QFileInfo(QString::fromUtf8(name)), true));
            QVERIFY(!isImageFile(QFileInfo(QString::fromUtf8(name))));
        }
        QVERIFY(!isMoreFileType(QStringLiteral("a.jpg")));
        QVERIFY(isImageFile(QFileInfo(QStringLiteral("a.jpg")), true));
    }
};

QTEST_GUILESS_MAIN(TestListing)
#include "test_listing.moc"
