// The library's index through kadrelo-cli and the pass: index and duplicates on a real library, a
// build killed with SIGKILL and run again, and SkipInLibrary in the preview, the tidy and undo.

#include <QDir>
#include <QHash>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "fixtures.h"
#include "index/xlibraryindex.h"

namespace {

QString t(const char *text)
{
    return QString::fromUtf8(text);
}

QByteArray bytesOf(int seed, int size)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 131 + seed * 7919) >> 3);
    return b;
}

struct Run {
    int status = -1;
    QString out, err;
};

} // namespace

class TestLibrary : public QObject
{
    Q_OBJECT

    QTemporaryDir m_tmp;
    QString m_lib, m_src, m_state;

    void put(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).path());
        QVERIFY(Fixtures::writeBytes(path, bytes));
    }

    Run cli(const QStringList &args, const QStringList &env = {})
    {
        QProcess p;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(t("XDG_STATE_HOME"), m_state);
        for (const QString &kv : env)
            e.insert(kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1));
        p.setProcessEnvironment(e);
        p.setWorkingDirectory(m_tmp.path());
        p.start(QStringLiteral(KADRELO_CLI),
                QStringList{t("--set"), t("SrcPath=") + m_src, t("--set"), t("DstPath=") + m_lib}
                    + args);
        Run r;
        if (!p.waitForFinished(60000))
            return r;
        r.status = p.exitStatus() == QProcess::CrashExit ? -2 : p.exitCode();
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }

private slots:
    void init()
    {
        QVERIFY(m_tmp.isValid());
        static int n = 0;
        ++n;
        m_lib = m_tmp.filePath(t("lib%1").arg(n));
        m_src = m_tmp.filePath(t("src%1").arg(n));
        m_state = m_tmp.filePath(t("state%1").arg(n));
        QDir().mkpath(m_src);
        put(m_lib + t("/2019/07/14/IMG_1234.jpg"), bytesOf(1, 90000));
        put(m_lib + t("/backup/IMG_1234.jpg"), bytesOf(1, 90000));
        put(m_lib + t("/2019/07/15/IMG_2000.jpg"), bytesOf(2, 90000));
    }

    void indexAndDuplicates()
    {
        const Run built = cli({t("index")});
        QCOMPARE(built.status, 0);
        QVERIFY2(built.err.contains(t("库索引已更新：3个文件")), qPrintable(built.err));
        QVERIFY(QFileInfo::exists(m_state + t("/kadrelo/index")));
        const Run dups = cli({t("duplicates")});
        QCOMPARE(dups.status, 0);
        QCOMPARE(dups.out, t("组\t大小\t文件\n1\t90000\t2019/07/14/IMG_1234.jpg\n1\t90000\tbackup/IMG_1234.jpg\n"));
        QVERIFY(dups.err.contains(t("未删除任何文件")));
        QVERIFY(QFileInfo::exists(m_lib + t("/backup/IMG_1234.jpg")));
        // No library: a clear refusal.
        const Run none = cli({t("--set"), t("DstPath=") + m_tmp.filePath(t("missing")), t("index")});
        QCOMPARE(none.status, 2);
        QVERIFY(none.err.startsWith(t("kadrelo-cli: ")));
    }

    void killedIndexRunsAgain()
    {
        for (int i = 0; i < 20; ++i)
            put(m_lib + t("/2022/%1.jpg").arg(i), bytesOf(50 + i, 70000 + i));
        const Run killed = cli({t("index")}, {t("KADRELO_INDEX_CRASH_AT=2"), t("KADRELO_INDEX_BATCH_ROWS=4")});
        QCOMPARE(killed.status, -2);
        const Run again = cli({t("index")});
        QCOMPARE(again.status, 0);
        QVERIFY2(again.err.contains(t("库索引已更新：23个文件")), qPrintable(again.err));
    }

    /// A pass reads only the library's folders that changed since they were read: a copy that
    /// another program drops into a known folder changes that folder and is found by the next
    /// pass (the folders count as settled at once here, so that the pass could trust them).
    void droppedIntoKnownFolder()
    {
        const QStringList settled = {t("KADRELO_INDEX_RACY_MS=0")};
        QCOMPARE(cli({t("index")}, settled).status, 0);
        const QString photo = m_src + t("/phone/new.jpg");
        QDir().mkpath(m_src + t("/phone"));
        QVERIFY(Fixtures::writeJpeg(photo, {t("2021:03:04 05:06:07"), {}, {}}, 100));
        const QStringList on = {t("--set"), t("SkipInLibrary=true"), t("--why"), t("preview")};
        const Run before = cli(on, settled);
        QCOMPARE(before.status, 0);
        QCOMPARE(rowsByName(before.out).value(t("new.jpg")).value(9), QString());
        QVERIFY(QFile::copy(photo, m_lib + t("/2019/07/14/dropped.jpg")));
        const Run after = cli(on, settled);
        QCOMPARE(after.status, 0);
        const QStringList row = rowsByName(after.out).value(t("new.jpg"));
        QCOMPARE(row.value(9), t("将跳过"));
        QVERIFY2(row.value(10).contains(t("库中已有：2019/07/14/dropped.jpg")), qPrintable(row.join(t("|"))));
    }

    /// The rows of a run by source name: its status column and its last column (the reason).
    static QHash<QString, QStringList> rowsByName(const QString &out)
    {
        QHash<QString, QStringList> rows;
        const QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (int i = 1; i < lines.size(); ++i) {
            const QStringList c = lines.at(i).split(QLatin1Char('\t'));
            rows.insert(c.value(1), c);
        }
        return rows;
    }

    void skipInLibrary_data()
    {
        QTest::addColumn<bool>("move");
        QTest::newRow("copy") << false;
        QTest::newRow("move") << true;
    }

    /// Copies under other names and folders are skipped and named, in the preview and the
    /// tidy alike; the same size with other bytes is not; two identical sources end as one
    /// file and one skip; the next run skips what this one put in; undo leaves the index as
    /// the disk is.
    void skipInLibrary()
    {
        QFETCH(bool, move);
        const QString original = m_src + t("/phone/IMG_1234.jpg");
        QDir().mkpath(m_src + t("/phone"));
        QVERIFY(Fixtures::writeJpeg(original, {t("2019:07:14 10:00:00"), {}, {}}, 3000));
        QVERIFY(QFile::copy(original, m_lib + t("/2019/07/14/IMG_1234.jpg.sorted")));
        QVERIFY(QFile::remove(m_lib + t("/2019/07/14/IMG_1234.jpg")));
        QVERIFY(QFile::rename(m_lib + t("/2019/07/14/IMG_1234.jpg.sorted"), m_lib + t("/2019/07/14/IMG_1234.jpg")));
        const QStringList copies = {t("/downloads/IMG_1234(1).jpg"), t("/export/IMG_1234-edited.jpg"),
                                    t("/phone/IMG_1234 - 副本.jpg")};
        for (const QString &c : copies) {
            QDir().mkpath(QFileInfo(m_src + c).path());
            QVERIFY(QFile::copy(original, m_src + c));
        }
        // The same size, other bytes (one second later).
        QVERIFY(Fixtures::writeJpeg(m_src + t("/phone/IMG_1235.jpg"), {t("2019:07:14 10:00:01"), {}, {}}, 3000));
        QCOMPARE(QFileInfo(m_src + t("/phone/IMG_1235.jpg")).size(), QFileInfo(original).size());
        // A new photo twice.
        QVERIFY(Fixtures::writeJpeg(m_src + t("/phone/new.jpg"), {t("2021:03:04 05:06:07"), {}, {}}, 100));
        QVERIFY(QFile::copy(m_src + t("/phone/new.jpg"), m_src + t("/phone/new again.jpg")));

        const QStringList on = {t("--set"), t("SkipInLibrary=true"), t("--set"), t("FileExistsOpt=1"),
                                t("--set"), t("KeepSrcFile=") + (move ? t("false") : t("true"))};
        const Run preview = cli(on + QStringList{t("--why"), t("preview")});
        QCOMPARE(preview.status, 0);
        const Run tidy = cli(on + QStringList{t("tidy")});
        QVERIFY2(tidy.status == 0, qPrintable(tidy.err));
        const QHash<QString, QStringList> p = rowsByName(preview.out), r = rowsByName(tidy.out);
        const QString inLibrary = t("库中已有：2019/07/14/IMG_1234.jpg");
        for (const QString &name : {t("IMG_1234.jpg"), t("IMG_1234(1).jpg"), t("IMG_1234-edited.jpg"), t("IMG_1234 - 副本.jpg")}) {
            QCOMPARE(p.value(name).value(9), t("将跳过"));
            QVERIFY2(p.value(name).value(10).contains(inLibrary), qPrintable(p.value(name).join(t("|"))));
            QCOMPARE(r.value(name).value(9), t("跳过"));
            QCOMPARE(r.value(name).value(10), inLibrary);
        }
        for (const QString &c : copies)
            QVERIFY(QFileInfo::exists(m_src + c)); // a skipped source stays where it is
        QCOMPARE(p.value(t("IMG_1235.jpg")).value(9), QString());
        QCOMPARE(r.value(t("IMG_1235.jpg")).value(9), t("成功"));
        // One of the two identical new photos goes in, the other is skipped as a copy of it.
        const QString first = t("库中已有：2021年/03月04日/new again.jpg"), second = t("库中已有：2021年/03月04日/new.jpg");
        QStringList newResults = {r.value(t("new.jpg")).value(10), r.value(t("new again.jpg")).value(10)};
        std::sort(newResults.begin(), newResults.end());
        QVERIFY2(newResults.contains(first) != newResults.contains(second), qPrintable(newResults.join(t("|"))));
        QVERIFY(newResults.contains(QString()));
        QCOMPARE(p.value(t("new.jpg")).value(9).isEmpty() + p.value(t("new again.jpg")).value(9).isEmpty(), 1);
        QVERIFY2(tidy.err.contains(t("跳过5（库中已有5）")), qPrintable(tidy.err));

        // The next run reads none of this one's work again and skips every photo.
        QVERIFY(Fixtures::writeJpeg(m_src + t("/phone/later.jpg"), {t("2021:03:04 05:06:08"), {}, {}}, 100));
        if (move) {
            // The library's own copies come back as sources.
            QVERIFY(QFile::copy(m_lib + t("/2021年/03月04日/") + (newResults.contains(first) ? t("new again.jpg") : t("new.jpg")),
                                m_src + t("/phone/back.jpg")));
        }
        const Run undoTarget = cli(on + QStringList{t("tidy")});
        QVERIFY2(undoTarget.status == 0, qPrintable(undoTarget.err));
        if (move)
            QCOMPARE(rowsByName(undoTarget.out).value(t("back.jpg")).value(9), t("跳过"));
        QCOMPARE(rowsByName(undoTarget.out).value(t("later.jpg")).value(9), t("成功"));

        // Undo of the last pass: the index matches the disk again.
        const Run undo = cli({t("undo")});
        QVERIFY2(undo.status == 0, qPrintable(undo.out + undo.err));
        qputenv("XDG_STATE_HOME", QFile::encodeName(m_state));
        XLibraryIndex index(m_lib);
        QCOMPARE(index.open(), 0);
        const qint64 before = index.rowCount();
        QCOMPARE(index.refresh(), 0);
        QCOMPARE(index.rowCount(), before);
        XContentKeys keys;
        QCOMPARE(index.findSame(m_src + t("/phone/later.jpg"), keys), QByteArray());
    }
};

QTEST_GUILESS_MAIN(TestLibrary)
#include "test_library.moc"
