// Runs the real kadrelo-cli on a small real folder tree: its output form, its settings handling,
// its exit status and what a tidy does on disk. The engine's own rules are tested elsewhere.

#include <QtTest>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "fixtures.h"

namespace {

struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

const QString ExifDate = QStringLiteral("2021:02:03 04:05:06");
// Names that the output must escape: a tab with a backslash, and a line feed.
const QString TabName = QStringLiteral("tab\there\\x.jpg");
const QString FeedName = QStringLiteral("line\nfeed.jpg");

/// Whether the main thread of process pid sits in a write to its standard output (which only
/// lasts while that pipe is full); false when the system cannot tell.
bool blockedWritingOutput(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/syscall").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> fields = file.readAll().simplified().split(' ');
    return fields.size() > 1 && fields.at(0) == QByteArray::number(SYS_write) && fields.at(1) == "0x1";
}

/// Whether sig is still waiting to be delivered to process pid, by its /proc status.
bool signalPending(qint64 pid, int sig)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false; // gone
    const quint64 bit = quint64(1) << (sig - 1);
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigPnd:") || line.startsWith("ShdPnd:")) {
            if (line.mid(7).trimmed().toULongLong(nullptr, 16) & bit)
                return true;
        }
    }
    return false;
}

} // namespace

class TestCli : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir tmp;
    QString work, src, dst;

    Run run(const QStringList &args, const QString &workDir = {})
    {
        QProcess process;
        process.setWorkingDirectory(workDir.isEmpty() ? work : workDir);
        process.start(QStringLiteral(KADRELO_CLI), args);
        Run result;
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
            return result;
        result.exitCode = process.exitCode();
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        return result;
    }

    /// Rows of the output, each split into its columns; row 0 is the header.
    static QList<QStringList> rows(const QByteArray &out)
    {
        QList<QStringList> result;
        QString text = QString::fromUtf8(out);
        if (text.endsWith(QLatin1Char('\n')))
            text.chop(1);
        for (const QString &line : text.split(QLatin1Char('\n')))
            result << line.split(QLatin1Char('\t'));
        return result;
    }

    static QString escaped(QString text)
    {
        return text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"))
            .replace(QLatin1Char('\t'), QStringLiteral("\\t"))
            .replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    }

    static QStringList fileNames(const QList<QStringList> &table)
    {
        QStringList names;
        for (int i = 1; i < table.size(); ++i)
            names << table.at(i).value(1);
        return names;
    }

    /// A fresh source tree and an empty destination below a fresh working folder.
    void makeTree()
    {
        QDir(tmp.path()).removeRecursively();
        QVERIFY(QDir().mkpath(tmp.path()));
        work = tmp.filePath(QStringLiteral("work"));
        src = tmp.filePath(QStringLiteral("src"));
        dst = tmp.filePath(QStringLiteral("dst"));
        QVERIFY(QDir().mkpath(work));
        QVERIFY(QDir().mkpath(src + QStringLiteral("/sub")));
        const Fixtures::ExifDates dates{ExifDate, {}, {}};
        QVERIFY(Fixtures::writeJpeg(src + QStringLiteral("/a.jpg"), dates));
        QVERIFY(Fixtures::writeBytes(src + QStringLiteral("/bad.jpg"), "not an image"));
        QVERIFY(Fixtures::writeJpeg(src + QLatin1Char('/') + TabName, dates));
        QVERIFY(Fixtures::writeJpeg(src + QLatin1Char('/') + FeedName, dates));
        QVERIFY(Fixtures::writeBytes(src + QStringLiteral("/notes.txt"), "text"));
        QVERIFY(Fixtures::writeJpeg(src + QStringLiteral("/sub/c.JPG")));
    }

    QStringList baseArgs() const
    {
        return {QStringLiteral("--set"), QStringLiteral("SrcPath=") + src,
                QStringLiteral("--set"), QStringLiteral("DstPath=") + dst,
                QStringLiteral("--set"), QStringLiteral("PathRuleTime=7")};
    }

private slots:
    void initTestCase() { QVERIFY(tmp.isValid()); }
    void init() { makeTree(); }

    void listShowsTheSearchedFilesEscaped()
    {
        const Run r = run({QStringLiteral("--set"), QStringLiteral("SrcPath=") + src,
                           QStringLiteral("list")});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.err, QByteArray());
        const QList<QStringList> table = rows(r.out);
        QCOMPARE(table.value(0).join(QLatin1Char('|')),
                 QStringLiteral("原目录|原文件|新目录|新文件|原修改时间|原创建时间|照片拍摄时间|"
                                "新修改时间|新创建时间|状态"));
        const QStringList expected{QStringLiteral("a.jpg"), QStringLiteral("bad.jpg"),
                                   escaped(FeedName), escaped(TabName), QStringLiteral("c.JPG")};
        QCOMPARE(fileNames(table), expected);
        for (int i = 1; i < table.size(); ++i) {
            const QStringList &row = table.at(i);
            QCOMPARE(row.size(), 10);
            QCOMPARE(row.at(0), i < 5 ? src : src + QStringLiteral("/sub"));
            QCOMPARE(row.mid(2).join(QString()), QString());
        }
        // A missing default configuration means the defaults; it is not created either.
        QVERIFY(!QFile::exists(work + QStringLiteral("/Kadrelo.cfg")));
    }

    void filterHidesNames_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("case-sensitive") << QStringLiteral("JPG") << QStringList{QStringLiteral("c.JPG")};
        QTest::newRow("anywhere") << QStringLiteral("a")
                                  << QStringList{QStringLiteral("a.jpg"), QStringLiteral("bad.jpg"),
                                                 escaped(TabName)};
        QTest::newRow("no wildcards") << QStringLiteral("*.jpg") << QStringList{};
    }

    void filterHidesNames()
    {
        QFETCH(QString, filter);
        QFETCH(QStringList, names);
        const Run r = run(baseArgs() << QStringLiteral("--set")
                                     << QStringLiteral("FilterText=") + filter
                                     << QStringLiteral("list"));
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(fileNames(rows(r.out)), names);
    }

    void previewComputesWithoutTouchingFiles()
    {
        // Backslashes in the folder paths are read as separators, as the window does.
        QString dstBackslashed = dst;
        dstBackslashed.replace(QLatin1Char('/'), QLatin1Char('\\'));
        const Run r = run(baseArgs() << QStringLiteral("--set")
                                     << QStringLiteral("DstPath=") + dstBackslashed
                                     << QStringLiteral("preview"));
        QCOMPARE(r.exitCode, 1); // bad.jpg cannot be read
        QCOMPARE(r.err, QByteArray());
        const QList<QStringList> table = rows(r.out);
        QCOMPARE(table.size(), 6);
        const QStringList a = table.at(1);
        QCOMPARE(a.size(), 10);
        QCOMPARE(a.at(2), dst + QStringLiteral("\\\\2021/02/03"));
        QCOMPARE(a.at(3), QStringLiteral("a.jpg"));
        QCOMPARE(a.at(6), ExifDate);
        QVERIFY(!a.at(7).isEmpty());
        QCOMPARE(a.at(9), QString());
        QCOMPARE(table.at(4).at(3), escaped(TabName));
        QVERIFY(QFile::exists(src + QStringLiteral("/a.jpg")));
        QVERIFY(!QFile::exists(dst));
    }

    void configFileIsReadNeverWritten_data()
    {
        QTest::addColumn<int>("ruleIndex");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QString>("folder");
        QTest::newRow("custom format kept") << 14 << QStringList{} << QStringLiteral("2021-02");
        QTest::newRow("stale text replaced") << 8 << QStringList{} << QStringLiteral("2021/02");
        QTest::newRow("override") << 8
                                  << QStringList{QStringLiteral("--set"), QStringLiteral("PathRuleTime=14"),
                                                 QStringLiteral("--set"),
                                                 QStringLiteral("PathRuleTimeStr=yyyy\tMM")}
                                  << QStringLiteral("2021\\t02");
    }

    void configFileIsReadNeverWritten()
    {
        QFETCH(int, ruleIndex);
        QFETCH(QStringList, extra);
        QFETCH(QString, folder);
        QJsonObject config{{QStringLiteral("SrcPath"), src},
                           {QStringLiteral("DstPath"), dst},
                           {QStringLiteral("FilterText"), QStringLiteral("a.jpg")},
                           {QStringLiteral("PathRuleTime"), ruleIndex},
                           {QStringLiteral("PathRuleTimeStr"), QStringLiteral("yyyy-MM")}};
        const QByteArray text = QJsonDocument(config).toJson();
        const QString cfg = tmp.filePath(QStringLiteral("elsewhere.cfg"));
        QVERIFY(Fixtures::writeBytes(cfg, text));
        const Run r = run(QStringList{QStringLiteral("--config"), cfg} << extra
                                                                        << QStringLiteral("preview"));
        QCOMPARE(r.exitCode, 0);
        const QList<QStringList> table = rows(r.out);
        QCOMPARE(table.size(), 2);
        QCOMPARE(table.at(1).at(2), dst + QStringLiteral("\\\\") + folder);
        QFile file(cfg);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), text);
        QVERIFY(!QFile::exists(work + QStringLiteral("/Kadrelo.cfg")));

        // The default file in the working folder is read the same way.
        QVERIFY(QFile::copy(cfg, work + QStringLiteral("/Kadrelo.cfg")));
        const Run byDefault = run(extra << QStringLiteral("preview"));
        QCOMPARE(byDefault.out, r.out);
    }

    void tidyMovesOrCopies_data()
    {
        QTest::addColumn<bool>("keep");
        QTest::newRow("move") << false;
        QTest::newRow("copy") << true;
    }

    void tidyMovesOrCopies()
    {
        QFETCH(bool, keep);
        const Run r = run(baseArgs() << QStringLiteral("--set")
                                     << (keep ? QStringLiteral("KeepSrcFile=true")
                                              : QStringLiteral("KeepSrcFile=false"))
                                     << QStringLiteral("tidy"));
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(QString::fromUtf8(r.err),
                 QStringLiteral("整理完成，其中：\n成功3 \n失败1 \n跳过1\n"));
        const QList<QStringList> table = rows(r.out);
        QCOMPARE(table.size(), 6);
        QStringList results;
        for (int i = 1; i < table.size(); ++i)
            results << table.at(i).value(9);
        QCOMPARE(results, (QStringList{QStringLiteral("成功"), QStringLiteral("失败"),
                                       QStringLiteral("成功"), QStringLiteral("成功"),
                                       QStringLiteral("跳过")}));

        const QString day = dst + QStringLiteral("/2021/02/03/");
        for (const QString &name : {QStringLiteral("a.jpg"), TabName, FeedName}) {
            QVERIFY2(QFile::exists(day + name), qPrintable(name));
            QCOMPARE(QFile::exists(src + QLatin1Char('/') + name), keep);
        }
        QVERIFY(QFile::exists(src + QStringLiteral("/bad.jpg")));
        QVERIFY(QFile::exists(src + QStringLiteral("/sub/c.JPG")));
        QCOMPARE(QDir(day).entryList(QDir::Files).size(), 3);
    }

    void tidyWithoutFailureExitsZero()
    {
        const Run r = run(baseArgs() << QStringLiteral("--set") << QStringLiteral("FilterText=a.jpg")
                                     << QStringLiteral("tidy"));
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(QString::fromUtf8(r.err), QStringLiteral("整理完成，其中：\n成功1 \n失败0 \n跳过0\n"));
        QVERIFY(QFile::exists(dst + QStringLiteral("/2021/02/03/a.jpg")));
    }

    void usageAndConfigurationErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("defaultConfig");
        const QString list = QStringLiteral("list");
        const QString set = QStringLiteral("--set");
        QTest::newRow("no command") << QStringList{} << QByteArray();
        QTest::newRow("unknown command") << QStringList{QStringLiteral("move")} << QByteArray();
        QTest::newRow("two commands") << QStringList{list, QStringLiteral("tidy")} << QByteArray();
        QTest::newRow("unknown option") << QStringList{QStringLiteral("--dry-run"), list} << QByteArray();
        QTest::newRow("set without value") << QStringList{list, set} << QByteArray();
        QTest::newRow("set without =") << QStringList{set, QStringLiteral("SrcPath"), list} << QByteArray();
        QTest::newRow("unknown key") << QStringList{set, QStringLiteral("srcpath=/x"), list} << QByteArray();
        QTest::newRow("bool as number") << QStringList{set, QStringLiteral("KeepSrcFile=1"), list} << QByteArray();
        QTest::newRow("int with fraction") << QStringList{set, QStringLiteral("PathDepth=2.5"), list} << QByteArray();
        QTest::newRow("int too big") << QStringList{set, QStringLiteral("PathDepth=2147483648"), list} << QByteArray();
        QTest::newRow("int empty") << QStringList{set, QStringLiteral("FileExistsOpt="), list} << QByteArray();
        QTest::newRow("named config missing")
            << QStringList{QStringLiteral("--config"), QStringLiteral("missing.cfg"), list} << QByteArray();
        QTest::newRow("default config broken") << QStringList{list} << QByteArray("{\"SrcPath\": ");
        QTest::newRow("default config with trailing text") << QStringList{list} << QByteArray("{} x");
    }

    void usageAndConfigurationErrors()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, defaultConfig);
        if (!defaultConfig.isEmpty())
            QVERIFY(Fixtures::writeBytes(work + QStringLiteral("/Kadrelo.cfg"), defaultConfig));
        const Run r = run(args);
        QCOMPARE(r.exitCode, 2);
        QCOMPARE(r.out, QByteArray());
        QVERIFY(r.err.startsWith("kadrelo-cli: "));
        QCOMPARE(r.err.count('\n'), 1);
        QVERIFY(r.err.endsWith('\n'));
    }

    void setParsesByType_data()
    {
        QTest::addColumn<QStringList>("assignments");
        QTest::addColumn<int>("count");
        const QString limit = QStringLiteral("LimitDepth=true");
        QTest::newRow("depth 1") << QStringList{limit, QStringLiteral("PathDepth=1")} << 4;
        QTest::newRow("signed depth") << QStringList{limit, QStringLiteral("PathDepth=+2")} << 5;
        QTest::newRow("negative depth") << QStringList{limit, QStringLiteral("PathDepth=-3")} << 5;
        QTest::newRow("limit off") << QStringList{QStringLiteral("PathDepth=1")} << 5;
        QTest::newRow("string with =") << QStringList{QStringLiteral("FilterText=a=b")} << 0;
    }

    void setParsesByType()
    {
        QFETCH(QStringList, assignments);
        QFETCH(int, count);
        QStringList args = baseArgs();
        for (const QString &assignment : assignments)
            args << QStringLiteral("--set") << assignment;
        const Run r = run(args << QStringLiteral("list"));
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.err, QByteArray());
        QCOMPARE(rows(r.out).size(), 1 + count);
    }

    // A stop signal ends a tidy between two files: every file is whole at its source or at its
    // destination, nothing is lost or left half-written, and the summary says how far it got.
    // The test stops reading the output, so the run soon waits on the full pipe, long before its
    // end, with a row of the file in hand half written: the signals come then, the second one
    // only after the first was delivered.
    void signalStopsAfterTheFileInHand_data()
    {
        QTest::addColumn<bool>("tidy");
        QTest::addColumn<int>("sig");
        QTest::addColumn<bool>("twice");
        QTest::addColumn<int>("status");
        QTest::newRow("SIGTERM") << true << int(SIGTERM) << false << 143;
        QTest::newRow("SIGINT") << true << int(SIGINT) << false << 130;
        QTest::newRow("SIGTERM twice") << true << int(SIGTERM) << true << 143;
        QTest::newRow("SIGINT, then SIGTERM") << true << int(SIGINT) << true << 130;
        QTest::newRow("preview, SIGTERM") << false << int(SIGTERM) << false << 143;
    }

    void signalStopsAfterTheFileInHand()
    {
        QFETCH(bool, tidy);
        QFETCH(int, sig);
        QFETCH(bool, twice);
        QFETCH(int, status);
        const QString many = tmp.filePath(QStringLiteral("many"));
        QVERIFY(QDir().mkpath(many));
        const QString first = many + QStringLiteral("/first.jpg");
        QVERIFY(Fixtures::writeJpeg(first, {ExifDate, {}, {}}));
        QFile firstFile(first);
        QVERIFY(firstFile.open(QIODevice::ReadOnly));
        const QByteArray bytes = firstFile.readAll();
        firstFile.close();
        // Long names make long rows: a few hundred fill the pipe.
        const int files = 300;
        QStringList names;
        for (int i = 0; i < files; ++i) {
            names << QStringLiteral("%1_%2.jpg").arg(i, 3, 10, QLatin1Char('0')).arg(QString(120, QLatin1Char('n')));
            QVERIFY(Fixtures::writeBytes(many + QLatin1Char('/') + names.last(), bytes));
        }
        QVERIFY(QFile::remove(first));

        QProcess process;
        process.setWorkingDirectory(work);
        // Whatever the test runner ignores, the program starts with the signals' defaults.
        process.setChildProcessModifier([] {
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGTERM, SIG_DFL);
        });
        process.start(QStringLiteral(KADRELO_CLI),
                      {QStringLiteral("--set"), QStringLiteral("SrcPath=") + many, QStringLiteral("--set"),
                       QStringLiteral("DstPath=") + dst, QStringLiteral("--set"), QStringLiteral("PathRuleTime=7"),
                       QStringLiteral("--set"), QStringLiteral("KeepSrcFile=false"),
                       tidy ? QStringLiteral("tidy") : QStringLiteral("preview")});
        QVERIFY(process.waitForStarted());
        QVERIFY(process.waitForReadyRead(60000));
        const qint64 pid = process.processId();
        if (!QFile::exists(QStringLiteral("/proc/%1/syscall").arg(pid)))
            QSKIP("the system does not show what a process waits for");
        QDeadlineTimer blocked(60000);
        while (!blockedWritingOutput(pid) && !blocked.hasExpired())
            QThread::msleep(1);
        QVERIFY2(!blocked.hasExpired(), "the run did not wait on its output");
        QCOMPARE(::kill(pid_t(pid), sig), 0);
        if (twice) {
            QDeadlineTimer delivered(30000);
            while (signalPending(pid, sig) && !delivered.hasExpired())
                QThread::msleep(1);
            QVERIFY(!delivered.hasExpired());
            QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
        }
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), status);

        const QList<QStringList> table = rows(process.readAllStandardOutput());
        const int handled = int(table.size()) - 1;
        QVERIFY(handled > 0);
        QVERIFY(handled < files);
        const QString summary = tidy ? QStringLiteral("整理已停止，已处理%1个（共%2个），其中：\n成功%1 \n失败0 \n跳过0\n")
                                     : QStringLiteral("准备已停止，已处理%1个（共%2个）\n");
        QCOMPARE(QString::fromUtf8(process.readAllStandardError()), summary.arg(handled).arg(files));
        if (!tidy) {
            QCOMPARE(QDir(many).entryList(QDir::Files).size(), files);
            QVERIFY(!QFile::exists(dst));
            return;
        }
        // The files handled are the first ones listed, each wholly at its destination; the rest
        // are untouched; no other file appeared on either side.
        const QString day = dst + QStringLiteral("/2021/02/03/");
        for (int i = 0; i < files; ++i) {
            const QString at = i < handled ? day : many + QLatin1Char('/');
            QFile file(at + names.at(i));
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
            QVERIFY2(file.readAll() == bytes, qPrintable(file.fileName()));
            QCOMPARE(table.value(i + 1).value(9), i < handled ? QStringLiteral("成功") : QString());
        }
        QCOMPARE(QDir(day).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).size(),
                 handled);
        QCOMPARE(QDir(many).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).size(),
                 files - handled);
    }
};

QTEST_GUILESS_MAIN(TestCli)
#include "test_cli.moc"
