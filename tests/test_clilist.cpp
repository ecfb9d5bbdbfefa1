// Pins the bytes kadrelo-cli's list writes for a tree of awkward names: their order (files first,
// case ignored, non-ASCII letters, names equal but for case), the escaping of names and folders,
// a name that does not decode, and the folder column for the ways the source can be spelled.

#include <QtTest>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "fixtures.h"
#include "programrun.h"
#include "passfixture.h"

namespace {

using Run = Fixtures::ProgramRun;

/// The tree's entries as the file system's bytes; a trailing '/' makes a folder.
const char *const TreeEntries[] = {
    "b.jpg", "B.jpg", "a.JPG", "A.jpg", "ab.jpg", "aB.jpg", "Ab.jpg", "IMG_0010.jpg", "img_0009.JPG",
    "IMG_0009.jpg", "\xc3\xa9.jpg" /* é */, "E.jpg", "\xc3\x89.jpg" /* É */, "e.jpg",
    "\xc3\xa4.png" /* ä */, "\xce\xa9.png" /* Ω */, "\xcf\x89.png" /* ω */, "\xc4\xb0x.jpg" /* İ */,
    "ix.jpg", "\xc3\x9f.jpg" /* ß */, "ss.jpg", "\xe7\x85\xa7\xe7\x89\x87.jpg" /* 照片 */, "tab\tin.jpg",
    "back\\slash.jpg", "del\x7f.jpg", "c1\xc2\x9b.jpg", "\xff" "bad.jpg", "note.txt", "[x].jpg", "~t.jpg",
    "_u.jpg", "Zdir/", "Zdir/z.jpg", "Zdir/Y.jpg", "adir/", "adir/A.png", "adir/a.png",
    "\xc3\xa9sub/" /* ésub */, "\xc3\xa9sub/q.jpg", "tab\tdir/", "tab\tdir/r.jpg", "a.jpg.d/",
    "a.jpg.d/in.jpeg", "adir/deep/", "adir/deep/x.jfif", "bad\xfe" "dir/", "bad\xfe" "dir/in.jpg"};

} // namespace

class TestCliList : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir tmp;
    QString src;

    Run run(const QStringList &args, const QString &workDir)
    {
        return Fixtures::runProgram(QStringLiteral(KADRELO_CLI), args, workDir);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(tmp.isValid());
        src = tmp.filePath(QStringLiteral("src"));
        QVERIFY(QDir().mkpath(src));
        for (const char *entry : TreeEntries) {
            QByteArray name(entry);
            const bool folder = name.endsWith('/');
            if (folder)
                name.chop(1);
            QVERIFY(Fixtures::createNative(QFile::encodeName(src) + '/' + name, folder));
        }
        QVERIFY(QDir().mkpath(tmp.filePath(QStringLiteral("work"))));
    }

    // The temporary folder's own removal goes by decoded names, which miss the undecodable ones.
    void cleanupTestCase() { Passes::removeTree(QFile::encodeName(tmp.path())); }

    // The whole output, byte for byte. In the expected rows "@" stands for the temporary folder
    // and "^" for the folder column of the source's own files; each row is "FOLDER|NAME", with
    // the eight empty columns (nine with --why) after it. In the messages "^" stands for the
    // path of the source as the names are joined to it.
    void listBytesPinned_data()
    {
        QTest::addColumn<QString>("source"); ///< SrcPath, "@" for the temporary folder
        QTest::addColumn<QStringList>("extra"); ///< arguments before the command
        QTest::addColumn<QByteArray>("top");
        QTest::addColumn<QByteArray>("joined");
        QTest::addColumn<QByteArray>("rows");
        QTest::addColumn<QByteArray>("err");

        // Files first, by the lower-cased name code unit by code unit ("İ" lowers to "i" and a
        // combining dot), the exact name breaking ties; then the folders the same way.
        const QByteArray sourceRows = "^|[x].jpg\n"
                                      "^|_u.jpg\n"
                                      "^|A.jpg\n"
                                      "^|a.JPG\n"
                                      "^|Ab.jpg\n"
                                      "^|aB.jpg\n"
                                      "^|ab.jpg\n"
                                      "^|B.jpg\n"
                                      "^|b.jpg\n"
                                      "^|back\\x5cslash.jpg\n"
                                      "^|c1\\xc2\\x9b.jpg\n"
                                      "^|del\\x7f.jpg\n"
                                      "^|E.jpg\n"
                                      "^|e.jpg\n"
                                      "^|IMG_0009.jpg\n"
                                      "^|img_0009.JPG\n"
                                      "^|IMG_0010.jpg\n"
                                      "^|ix.jpg\n"
                                      "^|\xc4\xb0x.jpg\n"
                                      "^|ss.jpg\n"
                                      "^|tab\\x09in.jpg\n"
                                      "^|~t.jpg\n"
                                      "^|\xc3\x9f.jpg\n"
                                      "^|\xc3\xa4.png\n"
                                      "^|\xc3\x89.jpg\n"
                                      "^|\xc3\xa9.jpg\n"
                                      "^|\xce\xa9.png\n"
                                      "^|\xcf\x89.png\n"
                                      "^|\xe7\x85\xa7\xe7\x89\x87.jpg\n";
        const QByteArray folderRows = "@/src/a.jpg.d|in.jpeg\n"
                                      "@/src/adir|A.png\n"
                                      "@/src/adir|a.png\n"
                                      "@/src/adir/deep|x.jfif\n"
                                      "@/src/tab\\x09dir|r.jpg\n"
                                      "@/src/Zdir|Y.jpg\n"
                                      "@/src/Zdir|z.jpg\n"
                                      "@/src/\xc3\xa9sub|q.jpg\n";
        // "文件名不是有效的 UTF-8 编码"
        const QByteArray badName = "kadrelo-cli: \xe6\x96\x87\xe4\xbb\xb6\xe5\x90\x8d\xe4\xb8\x8d\xe6\x98\xaf\xe6\x9c\x89"
                                   "\xe6\x95\x88\xe7\x9a\x84 UTF-8 \xe7\xbc\x96\xe7\xa0\x81: ";
        const QByteArray badFile = badName + "^\\xff" "bad.jpg\n";
        const QByteArray bad = badFile + badName + "^bad\\xfe" "dir\n";
        const QStringList none;
        QTest::newRow("as given") << QStringLiteral("@/src") << none << QByteArray("@/src") << QByteArray("@/src/")
                                  << sourceRows + folderRows << bad;
        QTest::newRow("trailing slash") << QStringLiteral("@/src/") << none << QByteArray("@/src")
                                        << QByteArray("@/src/") << sourceRows + folderRows << bad;
        QTest::newRow("two slashes") << QStringLiteral("@/src//") << none << QByteArray("@/src/")
                                     << QByteArray("@/src//") << sourceRows + folderRows << bad;
        QTest::newRow("relative") << QStringLiteral("../src") << none << QByteArray("../src")
                                  << QByteArray("../src/") << sourceRows + folderRows << bad;
        QTest::newRow("dot segments") << QStringLiteral("@/work/../src/./") << none << QByteArray("@/work/../src/.")
                                      << QByteArray("@/work/../src/./") << sourceRows + folderRows << bad;
        QTest::newRow("why") << QStringLiteral("@/src") << QStringList{QStringLiteral("--why")} << QByteArray("@/src")
                             << QByteArray("@/src/") << sourceRows + folderRows << bad;
        QTest::newRow("filter") << QStringLiteral("@/src")
                                << QStringList{QStringLiteral("--set"), QStringLiteral("FilterText=b")}
                                << QByteArray("@/src") << QByteArray("@/src/")
                                << QByteArray("^|Ab.jpg\n^|ab.jpg\n^|b.jpg\n^|back\\x5cslash.jpg\n^|tab\\x09in.jpg\n")
                                << bad;
        QTest::newRow("depth 1") << QStringLiteral("@/src")
                                 << QStringList{QStringLiteral("--set"), QStringLiteral("LimitDepth=true"),
                                                QStringLiteral("--set"), QStringLiteral("PathDepth=1")}
                                 << QByteArray("@/src") << QByteArray("@/src/") << sourceRows << badFile;
    }

    void listBytesPinned()
    {
        QFETCH(QString, source);
        QFETCH(QStringList, extra);
        QFETCH(QByteArray, top);
        QFETCH(QByteArray, joined);
        QFETCH(QByteArray, rows);
        QFETCH(QByteArray, err);
        const QByteArray at = QFile::encodeName(tmp.path());
        const Run r = run(QStringList{QStringLiteral("--set"),
                                      QStringLiteral("SrcPath=") + QString(source).replace(QLatin1Char('@'), tmp.path())}
                              + extra + QStringList{QStringLiteral("list")},
                          tmp.filePath(QStringLiteral("work")));
        const bool why = extra.contains(QStringLiteral("--why"));
        // The headers: 原目录 原文件 新目录 新文件 原修改时间 原创建时间 照片拍摄时间 新修改时间
        // 新创建时间 状态, and with --why 时间来源.
        QByteArray expected = "\xe5\x8e\x9f\xe7\x9b\xae\xe5\xbd\x95\t\xe5\x8e\x9f\xe6\x96\x87\xe4\xbb\xb6\t"
                              "\xe6\x96\xb0\xe7\x9b\xae\xe5\xbd\x95\t\xe6\x96\xb0\xe6\x96\x87\xe4\xbb\xb6\t"
                              "\xe5\x8e\x9f\xe4\xbf\xae\xe6\x94\xb9\xe6\x97\xb6\xe9\x97\xb4\t"
                              "\xe5\x8e\x9f\xe5\x88\x9b\xe5\xbb\xba\xe6\x97\xb6\xe9\x97\xb4\t"
                              "\xe7\x85\xa7\xe7\x89\x87\xe6\x8b\x8d\xe6\x91\x84\xe6\x97\xb6\xe9\x97\xb4\t"
                              "\xe6\x96\xb0\xe4\xbf\xae\xe6\x94\xb9\xe6\x97\xb6\xe9\x97\xb4\t"
                              "\xe6\x96\xb0\xe5\x88\x9b\xe5\xbb\xba\xe6\x97\xb6\xe9\x97\xb4\t\xe7\x8a\xb6\xe6\x80\x81";
        expected += why ? "\t\xe6\x97\xb6\xe9\x97\xb4\xe6\x9d\xa5\xe6\xba\x90\n" : "\n";
        for (const QByteArray &row : rows.split('\n')) {
            if (!row.isEmpty())
                expected += QByteArray(row).replace('^', top).replace('@', at).replace('|', '\t')
                    + QByteArray(why ? 9 : 8, '\t') + '\n';
        }
        QCOMPARE(r.out, expected);
        QCOMPARE(r.err, QByteArray(err).replace('^', joined).replace('@', at));
        QCOMPARE(r.exitCode, 1);
    }
};

QTEST_GUILESS_MAIN(TestCliList)
#include "test_clilist.moc"
