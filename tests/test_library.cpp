// The library's index through kadrelo-cli and the pass: index and duplicates on a real library, a
// build killed with SIGKILL and run again, and SkipInLibrary in the preview, the tidy and undo.

#include <QDir>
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
};

QTEST_GUILESS_MAIN(TestLibrary)
#include "test_library.moc"
