// The journal of a pass: escaping, torn and odd files, and the list of journals, its streaming and retention.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QtTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "history/xjournal.h"
#include "history/xundo.h"
#include "passfixture.h"

using namespace Passes;

class TestJournal : public QObject, public Fixture
{
    Q_OBJECT

private slots:
    void initTestCase() { Fixture::initTestCase(); }
    void init() { Fixture::init(); }
    void cleanup() { Fixture::cleanup(); }
    void cleanupTestCase() { Fixture::cleanupTestCase(); }

    void escaping_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QByteArray>("escaped");
        QTest::newRow("plain") << QByteArray("/photos/IMG 1.jpg") << QByteArray("/photos/IMG 1.jpg");
        QTest::newRow("chinese") << QByteArray("/相片/照片.jpg") << QByteArray("/相片/照片.jpg");
        QTest::newRow("tab newline cr") << QByteArray("/a\tb\nc\rd") << QByteArray("/a\\x09b\\x0ac\\x0dd");
        QTest::newRow("backslash") << QByteArray("/a\\x41\\") << QByteArray("/a\\x5cx41\\x5c");
        QTest::newRow("delete and C1") << QByteArray("/\x7f\xc2\x85") << QByteArray("/\\x7f\\xc2\\x85");
        QTest::newRow("invalid utf-8") << QByteArray("/\xff\xfe\xc3") << QByteArray("/\\xff\\xfe\\xc3");
        QTest::newRow("truncated") << QByteArray("/\xe4\xb8.jpg") << QByteArray("/\\xe4\\xb8.jpg");
        QTest::newRow("overlong") << QByteArray("/\xc0\xaf") << QByteArray("/\\xc0\\xaf");
        QTest::newRow("surrogate") << QByteArray("/\xed\xa0\x80") << QByteArray("/\\xed\\xa0\\x80");
        QTest::newRow("beyond U+10FFFF") << QByteArray("/\xf4\x90\x80\x80") << QByteArray("/\\xf4\\x90\\x80\\x80");
        QTest::newRow("four bytes") << QByteArray("/\xf0\x9f\x93\xb7") << QByteArray("/\xf0\x9f\x93\xb7");
        QByteArray all("/");
        for (int c = 1; c < 256; ++c)
            all += char(c);
        QTest::newRow("every byte but NUL") << all << QByteArray();
    }

    void escaping()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QByteArray, escaped);
        const QByteArray out = XJournal::escape(raw);
        if (!escaped.isEmpty())
            QCOMPARE(out, escaped);
        // A field never holds a control byte, and the journal stays valid UTF-8.
        for (const char c : out)
            QVERIFY((unsigned char)c >= 0x20 && c != 0x7f);
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString text = decoder(out);
        QVERIFY(!decoder.hasError());
        QVERIFY(!text.contains(QChar::ReplacementCharacter));
        QByteArray back;
        QVERIFY(XJournal::unescape(out, back));
        QCOMPARE(back, raw);
    }

    void unescapeRefuses_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("short") << QByteArray("/a\\x4");
        QTest::newRow("other escape") << QByteArray("/a\\n");
        QTest::newRow("upper-case hex") << QByteArray("/a\\x4A");
        QTest::newRow("NUL") << QByteArray("/a\\x00");
        QTest::newRow("raw tab") << QByteArray("/a\tb");
        QTest::newRow("lone backslash") << QByteArray("/a\\");
        // Another spelling of what the writer writes as itself, or a raw byte it escapes.
        QTest::newRow("escaped letter") << QByteArray("/a\\x41");
        QTest::newRow("escaped slash") << QByteArray("/a\\x2fb");
        QTest::newRow("escaped UTF-8") << QByteArray("/\\xe7\\x85\\xa7");
        QTest::newRow("raw DEL") << QByteArray("/a\x7f");
        QTest::newRow("raw invalid UTF-8") << QByteArray("/a\xff");
    }

    void unescapeRefuses()
    {
        QFETCH(QByteArray, text);
        QByteArray out;
        QVERIFY(!XJournal::unescape(text, out));
    }

    void tornLastLine_data()
    {
        QTest::addColumn<int>("cut");
        QTest::addColumn<QByteArray>("garbage");
        // Cut inside the last entry's last number, inside its path, and a tail of zeros as a
        // crashed file system can leave.
        QTest::newRow("inside a number") << 3 << QByteArray();
        QTest::newRow("inside a path") << 200 << QByteArray();
        QTest::newRow("zeros") << 0 << QByteArray(700, '\0');
    }

    void tornLastLine()
    {
        QFETCH(int, cut);
        QFETCH(QByteArray, garbage);
        const QString src = path(QStringLiteral("src"));
        const QByteArray folder = bytes(QStringLiteral("dst/2021"));
        const QList<QByteArray> files = makeSources(src, 4);
        const QStringList before = snapshot(src);
        QString file;
        {
            Pass pass;
            QCOMPARE(pass.open(Move, src, path(QStringLiteral("dst"))), 0);
            for (const QByteArray &f : files)
                QVERIFY(pass.tidy(f, folder));
            file = pass.journal.fileName();
        }
        // The pass died while writing its last line (no end line).
        QFile journal(file);
        QVERIFY(journal.open(QIODevice::ReadWrite));
        QVERIFY(journal.resize(journal.size() - 1 - cut));
        journal.seek(journal.size());
        journal.write(garbage);
        journal.close();

        XJournalInfo info;
        QList<XJournalEntry> entries;
        QCOMPARE(XJournal::read(file, info, &entries), 0);
        QVERIFY(!info.bFinished);
        QVERIFY(!info.bRunning);
        QCOMPARE(info.iMoved, 3);
        QCOMPARE(info.iDamaged, 1);
        QCOMPARE(entries.last().kind, XJournalEntry::Damaged);

        // Everything the journal holds comes back; the torn entry is reported and its file is
        // left where the pass put it.
        Report report;
        QCOMPARE(undo(file, report), 0);
        QCOMPARE(report.steps.first().kind, XJournalEntry::Damaged);
        QCOMPARE(report.steps.first().iCode, 1);
        QCOMPARE(report.count(-1), 0);
        const QByteArray last = folder + '/' + baseName(files.last());
        QVERIFY(present(last));
        const QString rel = QFile::decodeName(files.last()).mid(src.size() + 1);
        QStringList expected = before;
        expected.removeIf([&](const QString &line) { return line.startsWith(rel + QStringLiteral(" mode=")); });
        QCOMPARE(expected.size(), before.size() - 1);
        QCOMPARE(snapshot(src), expected);
    }

    void listAndRetention()
    {
        QCOMPARE(XJournal::list().size(), 0);
        QCOMPARE(XJournal::newestToUndo(), QString());
        const QString src = path(QStringLiteral("src"));
        const QList<QByteArray> files = makeSources(src, 1);

        // A large finished journal is summarised from its ends; the same counts as read whole.
        Pass big;
        QCOMPARE(big.open(Times, src, QString()), 0);
        const XJournalBefore b = XJournal::before(files.first());
        for (int i = 0; i < 3000; ++i)
            QCOMPARE(big.journal.recordTimes(b), 0);
        QCOMPARE(big.journal.finish(3000, 1, 2), 0);
        QVERIFY(QFileInfo(big.journal.fileName()).size() > 256 * 1024);

        // One interrupted, one undone, one empty: listed newest first.
        QString cutFile;
        {
            Pass cut;
            QCOMPARE(cut.open(Move, src, path(QStringLiteral("dst"))), 0);
            QVERIFY(cut.tidy(files.first(), bytes(QStringLiteral("dst"))));
            cutFile = cut.journal.fileName();
        }
        Pass empty;
        QCOMPARE(empty.open(Copy, src, path(QStringLiteral("dst"))), 0);
        QCOMPARE(empty.journal.finish(0, 0, 4), 0);

        QList<XJournalInfo> all = XJournal::list();
        QCOMPARE(all.size(), 3);
        QCOMPARE(all.at(0).strFile, empty.journal.fileName());
        QCOMPARE(all.at(1).strFile, cutFile);
        QCOMPARE(all.at(2).strFile, big.journal.fileName());
        QCOMPARE(all.at(0).strMode, QStringLiteral("copy"));
        QCOMPARE(all.at(0).iIgnore, 4);
        QCOMPARE(all.at(1).strMode, QStringLiteral("move"));
        QVERIFY(!all.at(1).bFinished);
        QCOMPARE(all.at(1).iMoved, 1);
        QCOMPARE(all.at(2).strMode, QStringLiteral("times"));
        QCOMPARE(all.at(2).iTimes, 3000);
        QCOMPARE(all.at(2).iSuccess, 3000);
        QCOMPARE(all.at(2).iFail, 1);
        QCOMPARE(all.at(2).iIgnore, 2);
        QVERIFY(all.at(2).settings.contains(QStringLiteral("source=") + src));
        XJournalInfo whole;
        QList<XJournalEntry> entries;
        QCOMPARE(XJournal::read(big.journal.fileName(), whole, &entries), 0);
        QCOMPARE(whole.iTimes, 3000);
        QCOMPARE(entries.size(), 3000);
        QVERIFY(all.at(0).nsStart >= all.at(1).nsStart && all.at(1).nsStart >= all.at(2).nsStart);
        // Named by the UTC start time, whatever the time zone.
        QVERIFY(QFileInfo(cutFile).fileName().startsWith(all.at(1).strStart.left(23).replace(QLatin1Char(':'), QLatin1Char('-'))));
        QVERIFY(QFileInfo(cutFile).fileName().contains(QStringLiteral("-%1").arg(getpid())));

        // The empty pass has nothing to undo: the newest to undo is the interrupted one.
        QCOMPARE(XJournal::newestToUndo(), cutFile);
        Report report;
        QCOMPARE(undo(cutFile, report), 0);
        QVERIFY(XJournal::list().at(1).bUndone);
        QCOMPARE(XJournal::newestToUndo(), big.journal.fileName());

        // Passes opened in one burst get distinct names; only the newest 50 stay, with their
        // markers, and the oldest go with theirs.
        QStringList opened;
        for (int i = 0; i < 55; ++i) {
            Pass p;
            QCOMPARE(p.open(Copy, src, path(QStringLiteral("dst"))), 0);
            QCOMPARE(p.journal.finish(0, 0, 0), 0);
            QVERIFY(!opened.contains(p.journal.fileName()));
            opened.append(p.journal.fileName());
        }
        const QStringList left = QDir(journalFolder()).entryList(QDir::Files, QDir::Name);
        QCOMPARE(left.filter(QStringLiteral(".kjournal")).size(), 50);
        QCOMPARE(left.filter(QStringLiteral(".undone")).size(), 0);
        for (int i = 5; i < 55; ++i)
            QVERIFY(QFileInfo::exists(opened.at(i)));
        QCOMPARE(QFileInfo(journalFolder()).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    }

    // Whatever stands under a journal's name is looked at before it is read: a FIFO, a device
    // behind a link or a folder is refused at once (a FIFO would block, /dev/zero would fill
    // the memory), and the list and the undo go on without it.
    void oddJournalFiles_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("why");
        QTest::newRow("FIFO") << QStringLiteral("fifo") << QStringLiteral("不是普通文件");
        QTest::newRow("link to /dev/zero") << QStringLiteral("zero") << QStringLiteral("是符号链接，不是整理日志");
        QTest::newRow("link to a journal") << QStringLiteral("link") << QStringLiteral("是符号链接，不是整理日志");
        QTest::newRow("folder") << QStringLiteral("folder") << QStringLiteral("不是普通文件");
        QTest::newRow("1 GiB of zeros") << QStringLiteral("zeros") << QStringLiteral("不是整理日志");
    }

    void oddJournalFiles()
    {
        QFETCH(QString, kind);
        QFETCH(QString, why);
        const QString src = path(QStringLiteral("src"));
        const QList<QByteArray> files = makeSources(src, 1);
        Pass pass;
        QCOMPARE(pass.open(Move, src, path(QStringLiteral("dst"))), 0);
        QVERIFY(pass.tidy(files.first(), bytes(QStringLiteral("dst"))));
        QCOMPARE(pass.journal.finish(1, 0, 0), 0);

        // Named to sort after the real one, so that it would be the newest to undo.
        const QByteArray odd = QFile::encodeName(journalFolder()) + "/9999-odd.kjournal";
        if (kind == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(odd.constData(), 0600), 0);
        } else if (kind == QLatin1String("zero")) {
            QCOMPARE(::symlink("/dev/zero", odd.constData()), 0);
        } else if (kind == QLatin1String("link")) {
            QCOMPARE(::symlink(QFile::encodeName(pass.journal.fileName()).constData(), odd.constData()), 0);
        } else if (kind == QLatin1String("folder")) {
            QCOMPARE(::mkdir(odd.constData(), 0700), 0);
        } else {
            const int fd = ::open(odd.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            QVERIFY(fd >= 0);
            QCOMPARE(::ftruncate(fd, off_t(1) << 30), 0);
            ::close(fd);
        }

        XJournalInfo info;
        QCOMPARE(XJournal::read(QFile::decodeName(odd), info), -1);
        QCOMPARE(info.strError, why);
        XUndo u;
        QCOMPARE(u.open(QFile::decodeName(odd)), -1);
        QCOMPARE(u.info(), QStringLiteral("无法读取整理日志：") + why);
        const QList<XJournalInfo> all = XJournal::list();
        QCOMPARE(all.size(), 1);
        QCOMPARE(all.first().strFile, pass.journal.fileName());
        QCOMPARE(XJournal::newestToUndo(), pass.journal.fileName());
        ::unlink(odd.constData());
        ::rmdir(odd.constData());
    }

    // A pass killed while its journal grew to a gigabyte: the list counts it in one streaming
    // read of bounded memory, and the line that never ended is one damaged line.
    // The identity of a staged copy: read back with its intent's number, never counted as the
    // intent's completion, and a kind that only version 3 writes (damage in an older journal).
    void stagedLines_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<QByteArray>("keys");
        QTest::addColumn<bool>("readable");
        const QByteArray all = "\tsize=12\tmtime=1557126489123456789\tdev=2049\tino=77\tn=1";
        QTest::newRow("version 3") << 3 << all << true;
        QTest::newRow("version 2") << 2 << all << false;
        QTest::newRow("without its intent") << 3 << QByteArray("\tsize=12\tmtime=1\tdev=2049\tino=77") << false;
        QTest::newRow("without an inode") << 3 << QByteArray("\tsize=12\tmtime=1\tdev=2049\tn=1") << false;
    }

    void stagedLines()
    {
        QFETCH(int, version);
        QFETCH(QByteArray, keys);
        QFETCH(bool, readable);
        QVERIFY(QDir().mkpath(journalFolder()));
        const QString file = journalFolder() + QStringLiteral("/2026-12-16T06-30-00.000Z-1.kjournal");
        const QByteArray src = bytes(QStringLiteral("src/a.jpg")), dst = bytes(QStringLiteral("dst/a.jpg"));
        const QByteArray text = "journal\t" + QByteArray::number(version) + "\tstart=2026-12-16T06:30:00.000000000Z\tmode=copy"
            "\tpid=1\tsource=" + bytes(QStringLiteral("src")) + "\tdestination=" + bytes(QStringLiteral("dst")) + "\n"
            "intent\tcopy\t" + src + '\t' + dst + "\tn=1\tmode=100644\tmtime=1\tatime=1\tbtime=-\tsize=12\tdev=2049"
            "\tino=5\tnewmtime=2\n"
            "staged\t" + dst + '\t' + bytes(QStringLiteral("dst/.kadrelo-tmp-1.1-aZ09xY")) + keys + "\n"
            "end\tfinished=2026-12-16T06:30:01.000000000Z\tsuccess=0\tfail=1\tskip=0\n";
        QVERIFY(writeBytes(QFile::encodeName(file), text));
        XJournalInfo info;
        QList<XJournalEntry> entries;
        QCOMPARE(XJournal::read(file, info, &entries), 0);
        QCOMPARE(info.iVersion, version);
        QCOMPARE(entries.size(), 2);
        QCOMPARE(info.iPending, 1);
        const XJournalEntry &e = entries.at(1);
        QCOMPARE(e.kind, readable ? XJournalEntry::Staged : XJournalEntry::Damaged);
        if (readable) {
            QCOMPARE(e.iIntent, 1);
            QCOMPARE(e.baPath, dst);
            QCOMPARE(e.uDev, quint64(2049));
            QCOMPARE(e.uIno, quint64(77));
            QCOMPARE(e.iSize, qint64(12));
        }
        XJournalInfo listed;
        QCOMPARE(XJournal::read(file, listed), 0);
        QCOMPARE(listed.iPending, 1);
    }

    void hugeUnfinishedJournal()
    {
        const QString src = path(QStringLiteral("src"));
        const QList<QByteArray> files = makeSources(src, 2);
        QString file;
        {
            Pass pass;
            QCOMPARE(pass.open(Move, src, path(QStringLiteral("dst"))), 0);
            for (const QByteArray &f : files)
                QVERIFY(pass.tidy(f, bytes(QStringLiteral("dst"))));
            file = pass.journal.fileName();
        }
        const QByteArray name = QFile::encodeName(file);
        struct stat sb;
        QCOMPARE(::stat(name.constData(), &sb), 0);
        QCOMPARE(::truncate(name.constData(), sb.st_size + (off_t(1) << 30)), 0);

        rusage before;
        ::getrusage(RUSAGE_SELF, &before);
        const QList<XJournalInfo> all = XJournal::list();
        rusage after;
        ::getrusage(RUSAGE_SELF, &after);
        QCOMPARE(all.size(), 1);
        QVERIFY(!all.first().bFinished);
        QCOMPARE(all.first().iMoved, 2);
        QCOMPARE(all.first().iDamaged, 1);
        // ru_maxrss is in KiB: far less than the file's size was ever held.
        QVERIFY2(after.ru_maxrss - before.ru_maxrss < 64 * 1024,
                 qPrintable(QString::number(after.ru_maxrss - before.ru_maxrss)));

        // The undo gives both photos back and reports the torn tail.
        Report report;
        QCOMPARE(undo(file, report), 0);
        QCOMPARE(report.steps.first().kind, XJournalEntry::Damaged);
        for (const QByteArray &f : files)
            QVERIFY(present(f));
    }
};

QTEST_GUILESS_MAIN(TestJournal)
#include "test_journal.moc"
