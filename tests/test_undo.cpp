// The undo of a pass on real folders: each mode undone, changed or forged files refused, kill -9 midway.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixtures.h"
#include "history/xjournal.h"
#include "history/xundo.h"
#include "passfixture.h"

using namespace Passes;

class TestUndo : public QObject, public Fixture
{
    Q_OBJECT

private slots:
    void initTestCase() { Fixture::initTestCase(); }
    void init() { Fixture::init(); }
    void cleanup() { Fixture::cleanup(); }
    void cleanupTestCase() { Fixture::cleanupTestCase(); }

    void moveThenUndo_data()
    {
        QTest::addColumn<bool>("across");
        QTest::newRow("same file system") << false;
        QTest::newRow("across file systems") << true;
    }

    void moveThenUndo()
    {
        QFETCH(bool, across);
        if (across && !m_haveOtherFs)
            QSKIP("/dev/shm is not a second file system here");
        const QString src = path(QStringLiteral("src"));
        const QString dst = across ? m_other->path() : path(QStringLiteral("dst"));
        QDir().mkpath(dst);
        const QList<QByteArray> files = makeSources(src, 9);
        QCOMPARE(files.size(), 9);
        const QStringList before = snapshot(src);
        const QStringList dstBefore = snapshot(dst);

        Pass pass;
        QCOMPARE(pass.open(Move, src, dst), 0);
        for (int i = 0; i < files.size(); ++i) {
            const QByteArray folder = QFile::encodeName(dst) + (i % 2 ? "/2021/02/03" : "/2021/02/04");
            QVERIFY(pass.tidy(files.at(i), folder));
        }
        QCOMPARE(pass.journal.finish(files.size(), 0, 0), 0);
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("src/IMG_0001.jpg"))));
        QVERIFY(snapshot(dst) != dstBefore);

        XJournalInfo info;
        QList<XJournalEntry> entries;
        QCOMPARE(XJournal::read(pass.journal.fileName(), info, &entries), 0);
        QCOMPARE(info.strMode, QStringLiteral("move"));
        QVERIFY(info.bFinished);
        QCOMPARE(info.iMoved, 9);
        QCOMPARE(info.iFolders, 4); // 2021, 2021/02, 2021/02/04, 2021/02/03
        QCOMPARE(info.iSuccess, 9);
        QCOMPARE(XJournal::newestToUndo(), pass.journal.fileName());

        Report report;
        QCOMPARE(undo(pass.journal.fileName(), report), 0);
        QCOMPARE(report.count(0), 13);
        QCOMPARE(report.steps.first().iIndex, 1);
        QCOMPARE(report.steps.first().iCount, 13);
        // Paths, bytes, modification and access times to the nanosecond, permission bits; the
        // folders the pass created are gone, the destination root it found stays.
        QCOMPARE(snapshot(src), before);
        QCOMPARE(snapshot(dst), dstBefore);

        // Marked: not offered again, and refused when asked for by name.
        QVERIFY(QFileInfo::exists(XJournal::undoneMarker(pass.journal.fileName())));
        QCOMPARE(XJournal::newestToUndo(), QString());
        XUndo again;
        QCOMPARE(again.open(pass.journal.fileName()), 1);
        QCOMPARE(again.info(), QStringLiteral("这次整理已撤销"));
    }

    void copyThenUndo()
    {
        const QString src = path(QStringLiteral("src"));
        const QString dst = path(QStringLiteral("dst"));
        const QList<QByteArray> files = makeSources(src, 6);
        QCOMPARE(files.size(), 6);
        const QStringList before = snapshot(src);

        Pass pass;
        QCOMPARE(pass.open(Copy, src, dst), 0);
        for (const QByteArray &f : files)
            QVERIFY(pass.tidy(f, QFile::encodeName(dst) + "/2021年/02月03日"));
        QCOMPARE(pass.journal.finish(6, 0, 0), 0);
        QCOMPARE(QDir(dst + QStringLiteral("/2021年/02月03日")).entryList(QDir::Files | QDir::Hidden).size(), 6);

        Report report;
        QCOMPARE(undo(pass.journal.fileName(), report), 0);
        QCOMPARE(report.count(0), 6 + 3);
        QCOMPARE(snapshot(src), before);
        QVERIFY(!QFileInfo::exists(dst));
    }

    void overwriteThenUndo_data()
    {
        QTest::addColumn<int>("op");
        QTest::addColumn<bool>("trash");
        QTest::newRow("move, trash") << int(Move) << true;
        QTest::newRow("copy, trash") << int(Copy) << true;
        QTest::newRow("move, no trash") << int(Move) << false;
    }

    void overwriteThenUndo()
    {
        QFETCH(int, op);
        QFETCH(bool, trash);
        const QString src = path(QStringLiteral("src"));
        const QString dst = path(QStringLiteral("dst/2021"));
        const QList<QByteArray> files = makeSources(src, 2);
        QDir().mkpath(dst);
        const QByteArray old = QFile::encodeName(dst) + "/IMG_0001.jpg";
        QVERIFY(Fixtures::writeJpeg(QFile::decodeName(old), {QStringLiteral("2001:01:01 00:00:00"), {}, {}}, 999));
        setNs(old, kOldModify - 5, kOldAccess - 5);
        const QByteArray oldBytes = readBytes(old);
        const QStringList before = snapshot(src);
        const QStringList dstBefore = snapshot(path(QStringLiteral("dst")));

        Pass pass;
        pass.overwrite = true;
        pass.trash = trash;
        QCOMPARE(pass.open(Op(op), src, path(QStringLiteral("dst"))), 0);
        for (const QByteArray &f : files)
            QVERIFY(pass.tidy(f, QFile::encodeName(dst)));
        QCOMPARE(pass.journal.finish(2, 0, 0), 0);
        QVERIFY(readBytes(old) != oldBytes);
        const QString trashFiles = m_home.filePath(QStringLiteral("data/Trash/files"));
        const QString trashInfo = m_home.filePath(QStringLiteral("data/Trash/info"));
        if (trash) {
            // The replaced file waits in the trash, recorded under the name it had.
            const QStringList infos = QDir(trashInfo).entryList(QDir::Files | QDir::Hidden);
            QCOMPARE(infos.size(), 1);
            QFile record(trashInfo + QLatin1Char('/') + infos.first());
            QVERIFY(record.open(QIODevice::ReadOnly));
            const QByteArray text = record.readAll();
            QVERIFY2(text.contains("\nPath=" + QUrl::toPercentEncoding(QFile::decodeName(old), "/") + '\n'),
                     text.constData());
        } else {
            QVERIFY(!QFileInfo::exists(trashFiles));
        }

        Report report;
        QCOMPARE(undo(pass.journal.fileName(), report), 0);
        QCOMPARE(snapshot(src), before);
        const XUndoStep *replaced = report.find(old, XJournalEntry::Replaced);
        QVERIFY(replaced);
        if (trash) {
            QCOMPARE(replaced->iCode, 0);
            QCOMPARE(snapshot(path(QStringLiteral("dst"))), dstBefore);
            QCOMPARE(readBytes(old), oldBytes);
            QCOMPARE(QDir(trashFiles).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
            QCOMPARE(QDir(trashInfo).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        } else {
            // Gone for good without a trash: said so, and the rest is undone.
            QCOMPARE(replaced->iCode, 1);
            QVERIFY(!present(old));
            QVERIFY(QFileInfo::exists(XJournal::undoneMarker(pass.journal.fileName())));
        }
    }

    void timesOnlyThenUndo()
    {
        const QString src = path(QStringLiteral("src"));
        const QList<QByteArray> files = makeSources(src, 6);
        const QStringList before = snapshot(src);
        Pass pass;
        QCOMPARE(pass.open(Times, src, QString()), 0);
        for (const QByteArray &f : files)
            QVERIFY(pass.tidy(f, QByteArray()));
        QCOMPARE(pass.journal.finish(6, 0, 0), 0);
        QVERIFY(snapshot(src) != before);

        Report report;
        QCOMPARE(undo(pass.journal.fileName(), report), 0);
        QCOMPARE(report.count(0), 6);
        // The pass also made them read-only; an undo of times gives back times only.
        QStringList expected = before;
        QStringList now = snapshot(src);
        for (QString &line : expected)
            line.remove(QRegularExpression(QStringLiteral(" mode=\\d+")));
        for (QString &line : now)
            line.remove(QRegularExpression(QStringLiteral(" mode=\\d+")));
        QCOMPARE(now, expected);
    }

    void changedFileRefused_data()
    {
        QTest::addColumn<int>("op");
        QTest::addColumn<QString>("change");
        QTest::newRow("move, rewritten") << int(Move) << QStringLiteral("rewrite");
        QTest::newRow("move, replaced by another file") << int(Move) << QStringLiteral("recreate");
        QTest::newRow("move, times changed") << int(Move) << QStringLiteral("touch");
        QTest::newRow("copy, rewritten") << int(Copy) << QStringLiteral("rewrite");
        QTest::newRow("copy, source removed") << int(Copy) << QStringLiteral("remove source");
        QTest::newRow("copy, source rewritten") << int(Copy) << QStringLiteral("rewrite source");
        QTest::newRow("times, rewritten") << int(Times) << QStringLiteral("rewrite");
        QTest::newRow("times, touched") << int(Times) << QStringLiteral("touch");
    }

    void changedFileRefused()
    {
        QFETCH(int, op);
        QFETCH(QString, change);
        const QString src = path(QStringLiteral("src"));
        const QByteArray folder = bytes(QStringLiteral("dst/2021"));
        const QList<QByteArray> files = makeSources(src, 3);
        Pass pass;
        QCOMPARE(pass.open(Op(op), src, path(QStringLiteral("dst"))), 0);
        for (const QByteArray &f : files)
            QVERIFY(pass.tidy(f, folder));
        QCOMPARE(pass.journal.finish(3, 0, 0), 0);

        // The first file is changed after the pass.
        const QByteArray source = files.first();
        const QByteArray changed = op == Times ? source : folder + '/' + baseName(source);
        QByteArray target = changed;
        if (change == QLatin1String("remove source")) {
            QVERIFY(::unlink(source.constData()) == 0);
        } else if (change == QLatin1String("rewrite source")) {
            target = source;
            ::chmod(source.constData(), 0644);
            QVERIFY(writeBytes(source, "edited"));
        } else {
            ::chmod(changed.constData(), 0644);
            if (change == QLatin1String("rewrite")) {
                const QByteArray now = readBytes(changed);
                QVERIFY(writeBytes(changed, now + "x"));
            } else if (change == QLatin1String("recreate")) {
                // Same bytes and times, another file: made before the old one goes, so that
                // its inode number cannot be the old one's again.
                const QByteArray spare = changed + ".new";
                QVERIFY(writeBytes(spare, readBytes(changed)));
                struct stat sb;
                QVERIFY(::stat(changed.constData(), &sb) == 0);
                QVERIFY(::chmod(spare.constData(), sb.st_mode & 07777) == 0);
                QVERIFY(setNs(spare, int64_t(sb.st_mtim.tv_sec) * kSecond + sb.st_mtim.tv_nsec, kOldAccess));
                QVERIFY(::rename(spare.constData(), changed.constData()) == 0);
            } else {
                QVERIFY(setNs(changed, kOldModify + 5 * kSecond, kOldAccess));
            }
        }
        // Bytes, times and permission bits of the changed file as the undo finds it.
        const QByteArray probe = change == QLatin1String("remove source") ? changed : target;
        const QString found = lineOf(probe);
        QVERIFY(!found.isEmpty());

        Report report;
        QCOMPARE(undo(pass.journal.fileName(), report), 0);
        const XJournalEntry::Kind kind =
                op == Move ? XJournalEntry::Moved : (op == Copy ? XJournalEntry::Copied : XJournalEntry::Times);
        const XUndoStep *step = report.find(op == Copy ? changed : source, kind);
        QVERIFY(step);
        QCOMPARE(step->iCode, 1);
        QVERIFY(!step->strInfo.isEmpty());
        // Left exactly as it was found.
        QCOMPARE(lineOf(probe), found);
        if (change == QLatin1String("rewrite source"))
            QVERIFY(present(changed));
        if (change == QLatin1String("remove source"))
            QVERIFY(!present(source));
        if (op == Move)
            QVERIFY(!present(source));
        // The other files are undone; a folder that still holds the changed file stays.
        QCOMPARE(report.count(-1), 0);
        QCOMPARE(report.count(0) + report.count(1), int(report.steps.size()));
        for (int i = 1; i < files.size(); ++i)
            QVERIFY(present(files.at(i)));
        if (op != Times)
            QVERIFY(present(folder));
        QVERIFY(QFileInfo::exists(XJournal::undoneMarker(pass.journal.fileName())));
    }

    void hostileNames()
    {
        // Names with every byte but NUL and "/", invalid UTF-8 included: created, moved and
        // journalled through their bytes, and given back by the undo.
        const QByteArray src = bytes(QStringLiteral("src"));
        const QByteArray dst = bytes(QStringLiteral("dst"));
        QVERIFY(::mkdir(src.constData(), 0755) == 0);
        QVERIFY(Fixtures::writeJpeg(path(QStringLiteral("model.jpg")), {QStringLiteral("2021:02:03 04:05:06"), {}, {}}));
        const QByteArray image = readBytes(bytes(QStringLiteral("model.jpg")));
        QList<QByteArray> names = {"tab\there", "new\nline", "back\\slash", "\\x41", "\xff\xfe.jpg",
                                   "\xe4\xb8.jpg", "\xc0\xaf", "\xed\xa0\x80", "\x7f\xc2\x85", " lead and trail ",
                                   "照片\x01.jpg"};
        for (int c = 1; c < 256; ++c) {
            if (c != '/' && c != '.')
                names.append(QByteArray("b") + char(c));
        }
        QList<QByteArray> files;
        for (const QByteArray &n : names) {
            files.append(src + '/' + n);
            QVERIFY(writeBytes(files.last(), image + n));
            setNs(files.last(), kOldModify, kOldAccess);
        }
        const QByteArray odd = dst + "/\xff\tfolder\n";
        const QStringList before = snapshot(QFile::decodeName(src));

        Pass pass;
        QCOMPARE(pass.open(Move, QFile::decodeName(src), QFile::decodeName(dst)), 0);
        for (const QByteArray &f : files)
            QVERIFY2(pass.tidy(f, odd), f.toHex().constData());
        QCOMPARE(pass.journal.finish(int(files.size()), 0, 0), 0);

        // One line per entry, valid UTF-8, no control byte but the field separators.
        QFile journal(pass.journal.fileName());
        QVERIFY(journal.open(QIODevice::ReadOnly));
        const QByteArray text = journal.readAll();
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString decoded = decoder(text);
        QVERIFY(!decoder.hasError());
        QCOMPARE(text.count('\n'), int(files.size()) + 2 + 2); // header, 2 folders, entries, end
        for (const char c : text)
            QVERIFY((unsigned char)c >= 0x20 || c == '\t' || c == '\n');
        XJournalInfo info;
        QList<XJournalEntry> entries;
        QCOMPARE(XJournal::read(pass.journal.fileName(), info, &entries), 0);
        QCOMPARE(info.iDamaged, 0);
        QCOMPARE(entries.at(0).baPath, dst);
        QCOMPARE(entries.at(1).baPath, odd);
        for (int i = 0; i < files.size(); ++i) {
            QCOMPARE(entries.at(i + 2).baPath, files.at(i));
            QCOMPARE(entries.at(i + 2).baTarget, odd + '/' + baseName(files.at(i)));
        }

        Report report;
        QCOMPARE(undo(pass.journal.fileName(), report), 0);
        QCOMPARE(report.count(0), int(files.size()) + 2);
        QCOMPARE(snapshot(QFile::decodeName(src)), before);
        QVERIFY(!present(dst));
    }

    void interruptedUndoResumes_data()
    {
        QTest::addColumn<QString>("state");
        // What an undo killed inside the undo of one moved file leaves behind.
        QTest::newRow("moved back, times not yet restored") << QStringLiteral("renamed");
        QTest::newRow("linked back, destination not yet unlinked") << QStringLiteral("linked");
        QTest::newRow("copied back, destination not yet removed") << QStringLiteral("copied");
    }

    void interruptedUndoResumes()
    {
        QFETCH(QString, state);
        const QString src = path(QStringLiteral("src"));
        const QByteArray folder = bytes(QStringLiteral("dst/x"));
        const QList<QByteArray> files = makeSources(src, 2);
        const QStringList before = snapshot(src);
        Pass pass;
        QCOMPARE(pass.open(Move, src, path(QStringLiteral("dst"))), 0);
        for (const QByteArray &f : files)
            QVERIFY(pass.tidy(f, folder));
        QCOMPARE(pass.journal.finish(2, 0, 0), 0);

        const QByteArray from = folder + '/' + baseName(files.first());
        const QByteArray to = files.first();
        if (state == QLatin1String("renamed")) {
            QVERIFY(::rename(from.constData(), to.constData()) == 0);
        } else if (state == QLatin1String("linked")) {
            QVERIFY(::link(from.constData(), to.constData()) == 0);
        } else {
            QVERIFY(writeBytes(to, readBytes(from)));
            struct stat sb;
            ::stat(from.constData(), &sb);
            setNs(to, int64_t(sb.st_mtim.tv_sec) * kSecond + sb.st_mtim.tv_nsec, kOldAccess);
        }
        Report report;
        QCOMPARE(undo(pass.journal.fileName(), report), 0);
        QCOMPARE(report.count(0), int(report.steps.size()));
        QCOMPARE(snapshot(src), before);
        QVERIFY(!present(bytes(QStringLiteral("dst/x"))));
    }

    void occupiedSourceIsNotReplaced()
    {
        const QString src = path(QStringLiteral("src"));
        const QByteArray folder = bytes(QStringLiteral("dst"));
        const QList<QByteArray> files = makeSources(src, 1);
        Pass pass;
        QCOMPARE(pass.open(Move, src, QFile::decodeName(folder)), 0);
        QVERIFY(pass.tidy(files.first(), folder));
        QCOMPARE(pass.journal.finish(1, 0, 0), 0);
        QVERIFY(writeBytes(files.first(), "a new file under the old name"));

        // Failed, not refused: once the name is free, the same journal is undone.
        Report report;
        QCOMPARE(undo(pass.journal.fileName(), report), -1);
        QCOMPARE(report.steps.first().iCode, -1);
        QCOMPARE(readBytes(files.first()), QByteArray("a new file under the old name"));
        QVERIFY(!QFileInfo::exists(XJournal::undoneMarker(pass.journal.fileName())));
        QCOMPARE(XJournal::newestToUndo(), pass.journal.fileName());
        QVERIFY(::unlink(files.first().constData()) == 0);
        Report again;
        QCOMPARE(undo(pass.journal.fileName(), again), 0);
        QCOMPARE(again.count(0), 2);
        QVERIFY(present(files.first()));
    }

    void runningPassIsNotUndone()
    {
        const QString src = path(QStringLiteral("src"));
        const QList<QByteArray> files = makeSources(src, 1);
        Pass pass;
        QCOMPARE(pass.open(Move, src, path(QStringLiteral("dst"))), 0);
        QVERIFY(pass.tidy(files.first(), bytes(QStringLiteral("dst"))));
        XJournalInfo info;
        QCOMPARE(XJournal::read(pass.journal.fileName(), info), 0);
        QVERIFY(info.bRunning);

        XUndo u;
        QCOMPARE(u.open(pass.journal.fileName()), 0);
        QCOMPARE(u.run(), -1);
        QCOMPARE(u.info(), QStringLiteral("整理或撤销仍在进行"));
        QVERIFY(!present(files.first()));

        QCOMPARE(pass.journal.finish(1, 0, 0), 0);
        QCOMPARE(u.run(), 0);
        QVERIFY(present(files.first()));
    }

    // A line the writer could not have written stops the undo before its first change, with
    // the line named; the journal is not marked undone.
    void damagedJournalChangesNothing_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("expected");
        QTest::newRow("escape of a plain byte") << QStringLiteral("escape") << QStringLiteral("第%1行已损坏（第1个路径的转义无效）");
        QTest::newRow("unknown kind") << QStringLiteral("kind") << QStringLiteral("第%1行已损坏（未知的条目类型“renamed”）");
        QTest::newRow("missing key") << QStringLiteral("missing") << QStringLiteral("第%1行已损坏（缺少“ino”）");
        QTest::newRow("key twice") << QStringLiteral("twice") << QStringLiteral("第%1行已损坏（“size”出现多次）");
        QTest::newRow("CR in an entry") << QStringLiteral("cr") << QStringLiteral("第%1行已损坏（行尾有回车符（CRLF））");
        QTest::newRow("CRLF throughout") << QStringLiteral("crlf") << QStringLiteral("整理日志第1行已损坏：行尾有回车符（CRLF）");
    }

    void damagedJournalChangesNothing()
    {
        QFETCH(QString, damage);
        QFETCH(QString, expected);
        const QString src = path(QStringLiteral("src"));
        const QList<QByteArray> files = makeSources(src, 3);
        Pass pass;
        QCOMPARE(pass.open(Move, src, path(QStringLiteral("dst"))), 0);
        for (const QByteArray &f : files)
            QVERIFY(pass.tidy(f, bytes(QStringLiteral("dst/2021"))));
        QCOMPARE(pass.journal.finish(3, 0, 0), 0);
        const QString file = pass.journal.fileName();
        const QStringList dstBefore = snapshot(path(QStringLiteral("dst")));

        // The first moved line, damaged in place; the later lines are sound.
        QList<QByteArray> lines = readBytes(QFile::encodeName(file)).split('\n');
        int at = -1;
        for (int i = 0; i < lines.size() && at < 0; ++i)
            at = lines.at(i).startsWith("moved\t") ? i : -1;
        QVERIFY(at > 0);
        QByteArray &line = lines[at];
        if (damage == QLatin1String("escape")) {
            // "/" spelled as an escape: it decodes, but no writer writes it so.
            const int slash = line.indexOf('/', 8);
            line.replace(slash, 1, "\\x2f");
        } else if (damage == QLatin1String("kind")) {
            line.replace(0, 5, "renamed");
        } else if (damage == QLatin1String("missing")) {
            line.truncate(line.lastIndexOf("\tino="));
        } else if (damage == QLatin1String("twice")) {
            line += "\tsize=1";
        } else if (damage == QLatin1String("cr")) {
            line += '\r';
        }
        QByteArray text = lines.join('\n');
        if (damage == QLatin1String("crlf"))
            text = lines.join("\r\n");
        QVERIFY(writeBytes(QFile::encodeName(file), text));

        XUndo u;
        Report report;
        if (damage == QLatin1String("crlf")) {
            QCOMPARE(u.open(file), -1);
            QCOMPARE(u.info(), QStringLiteral("无法读取整理日志：") + expected);
        } else {
            QCOMPARE(u.open(file), 0);
            QCOMPARE(u.run(report.reporter()), -1);
            QVERIFY(u.refused());
            QCOMPARE(u.info(), QStringLiteral("整理日志") + expected.arg(at + 1) + QStringLiteral("，未做任何更改"));
            QCOMPARE(report.steps.size(), 0);
        }
        QCOMPARE(snapshot(path(QStringLiteral("dst"))), dstBefore);
        for (const QByteArray &f : files)
            QVERIFY(!present(f));
        QVERIFY(!QFileInfo::exists(XJournal::undoneMarker(file)));
    }

    // A forged journal names paths outside its pass: each such step is refused with its
    // reason, the file outside stays as it is, and the journal is not marked undone. The
    // first row is the same kind of line inside the pass, undone: the forged lines are read.
    void forgedJournalStaysInsideItsPass_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("victim");  // relative to the work folder
        QTest::addColumn<QString>("named");   // how the line names it, relative to the work folder
        QTest::addColumn<bool>("inside");
        QTest::newRow("inside: copy removed") << QStringLiteral("copied") << QStringLiteral("dst/v.jpg")
                                             << QStringLiteral("dst/v.jpg") << true;
        QTest::newRow("copy outside") << QStringLiteral("copied") << QStringLiteral("outside/v.jpg")
                                      << QStringLiteral("outside/v.jpg") << false;
        QTest::newRow("copy through ..") << QStringLiteral("copied") << QStringLiteral("outside/v.jpg")
                                         << QStringLiteral("dst/../outside/v.jpg") << false;
        QTest::newRow("copy through a linked folder") << QStringLiteral("copied") << QStringLiteral("outside/v.jpg")
                                                      << QStringLiteral("dst/link/v.jpg") << false;
        QTest::newRow("move back from outside") << QStringLiteral("moved") << QStringLiteral("outside/v.jpg")
                                                << QStringLiteral("outside/v.jpg") << false;
        QTest::newRow("times outside") << QStringLiteral("times") << QStringLiteral("outside/v.jpg")
                                       << QStringLiteral("outside/v.jpg") << false;
        QTest::newRow("folder outside") << QStringLiteral("folder") << QStringLiteral("outside/empty")
                                        << QStringLiteral("outside/empty") << false;
        QTest::newRow("replaced from a fake trash") << QStringLiteral("replaced") << QStringLiteral("outside/files/v.jpg")
                                                    << QStringLiteral("outside/files/v.jpg") << false;
        QTest::newRow("prefix of a name") << QStringLiteral("copied") << QStringLiteral("dst-other/v.jpg")
                                          << QStringLiteral("dst-other/v.jpg") << false;
    }

    void forgedJournalStaysInsideItsPass()
    {
        QFETCH(QString, kind);
        QFETCH(QString, victim);
        QFETCH(QString, named);
        QFETCH(bool, inside);
        const QString src = path(QStringLiteral("src"));
        const QString dst = path(QStringLiteral("dst"));
        const QList<QByteArray> files = makeSources(src, 1);
        QVERIFY(QDir().mkpath(dst));
        QVERIFY(QDir().mkpath(path(QStringLiteral("outside"))));
        QCOMPARE(::symlink(bytes(QStringLiteral("outside")).constData(), bytes(QStringLiteral("dst/link")).constData()), 0);
        const QByteArray target = bytes(victim);
        QVERIFY(QDir().mkpath(QFileInfo(path(victim)).path()));
        // The very bytes of the pass's photo, so that only where it lies decides.
        if (kind == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(path(victim)));
        else
            QVERIFY(writeBytes(target, readBytes(files.first())));
        XFileState state;
        QVERIFY(readFileState(target, state, false));
        const QByteArray identity = "\tsize=" + QByteArray::number(qlonglong(state.iSize)) + "\tdev="
            + QByteArray::number(qulonglong(state.uDev)) + "\tino=" + QByteArray::number(qulonglong(state.uIno));
        const QByteArray times = "\tmode=100644\tmtime=" + QByteArray::number(qlonglong(state.nsModify))
            + "\tatime=" + QByteArray::number(qlonglong(state.nsAccess)) + "\tbtime=-";
        const QByteArray newModify = "\tnewmtime=" + QByteArray::number(qlonglong(state.nsModify));
        const QByteArray name = XJournal::escape(bytes(named));
        QByteArray line;
        if (kind == QLatin1String("copied")) // the source is a photo of the pass, unchanged
            line = "copied\t" + XJournal::escape(files.first()) + '\t' + name + "\tmode=100644";
        else if (kind == QLatin1String("moved"))
            line = "moved\t" + XJournal::escape(bytes(QStringLiteral("src/gone.jpg"))) + '\t' + name + times;
        else if (kind == QLatin1String("times"))
            line = "times\t" + name + times;
        else if (kind == QLatin1String("folder"))
            line = "folder\t" + name + "\tdev=" + QByteArray::number(qulonglong(state.uDev)) + "\tino="
                + QByteArray::number(qulonglong(state.uIno));
        else
            line = "replaced\t" + XJournal::escape(bytes(QStringLiteral("dst/v.jpg"))) + '\t' + name + "\tmtime="
                + QByteArray::number(qlonglong(state.nsModify)) + identity;
        if (kind == QLatin1String("copied")) {
            // The source's own times, so that only the place of the copy decides.
            XFileState s;
            QVERIFY(readFileState(files.first(), s));
            line += "\tmtime=" + QByteArray::number(qlonglong(s.nsModify)) + "\tatime="
                + QByteArray::number(qlonglong(s.nsAccess)) + "\tbtime=-" + newModify + identity;
        } else if (kind == QLatin1String("moved") || kind == QLatin1String("times")) {
            line += newModify + identity;
        }
        const QByteArray header = "journal\t1\tstart=2026-12-16T06:30:00.000000000Z\tmode=move\tpid=1\tsource="
            + XJournal::escape(QFile::encodeName(src)) + "\tdestination=" + XJournal::escape(QFile::encodeName(dst))
            + "\tformat=yyyy\texists=skip\tattributes=0\n";
        QVERIFY(QDir().mkpath(journalFolder()));
        const QString file = journalFolder() + QStringLiteral("/2026-12-16T06-30-00.000Z-1.kjournal");
        QVERIFY(writeBytes(QFile::encodeName(file), header + line + '\n'));
        const QStringList outsideBefore = snapshot(path(QStringLiteral("outside")));

        Report report;
        const int code = undo(file, report);
        QCOMPARE(report.steps.size(), 1);
        const XUndoStep &step = report.steps.first();
        if (inside) {
            QCOMPARE(code, 0);
            QCOMPARE(step.iCode, 0);
            QVERIFY(!present(target));
            return;
        }
        QCOMPARE(code, -1);
        QCOMPARE(step.iCode, 1);
        QVERIFY2(step.strInfo.startsWith(QStringLiteral("路径不在这次整理的源文件夹或目标文件夹内")), qPrintable(step.strInfo));
        QVERIFY(present(target));
        QCOMPARE(snapshot(path(QStringLiteral("outside"))), outsideBefore);
        QVERIFY(!QFileInfo::exists(XJournal::undoneMarker(file)));
    }

    // An undo asked to stop ends before its next step, unmarked; the next undo does the rest.
    void stoppedUndoResumes()
    {
        const QString src = path(QStringLiteral("src"));
        const QList<QByteArray> files = makeSources(src, 4);
        const QStringList before = snapshot(src);
        Pass pass;
        QCOMPARE(pass.open(Move, src, path(QStringLiteral("dst"))), 0);
        for (const QByteArray &f : files)
            QVERIFY(pass.tidy(f, bytes(QStringLiteral("dst/2021"))));
        QCOMPARE(pass.journal.finish(4, 0, 0), 0);

        XUndo u;
        QCOMPARE(u.open(pass.journal.fileName()), 0);
        Report report;
        QCOMPARE(u.run(report.reporter(), [&report] { return report.steps.size() == 2; }), -1);
        QVERIFY(u.stopped());
        QVERIFY(!u.refused());
        QCOMPARE(report.steps.size(), 2);
        QCOMPARE(u.iUndone, 2);
        QVERIFY(!QFileInfo::exists(XJournal::undoneMarker(pass.journal.fileName())));

        Report rest;
        QCOMPARE(undo(pass.journal.fileName(), rest), 0);
        QCOMPARE(snapshot(src), before);
        QVERIFY(!present(bytes(QStringLiteral("dst"))));
    }

    // One name replaced twice in a pass: the undo puts the first replacement back from the
    // trash for the earlier step to take on. A rerun after an undo cut short, or after one that
    // finished but could not mark the journal, recognises what is done and completes.
    void overwriteChainRerun_data()
    {
        QTest::addColumn<bool>("cut");
        QTest::newRow("rerun after a complete undo") << false;
        QTest::newRow("rerun of an undo cut before the oldest file came back") << true;
    }

    void overwriteChainRerun()
    {
        QFETCH(bool, cut);
        const QString src = path(QStringLiteral("src"));
        const QByteArray folder = bytes(QStringLiteral("dst/2021"));
        QVERIFY(QDir().mkpath(QFile::decodeName(folder)));
        QList<QByteArray> files;
        for (const char *sub : {"a", "b"}) {
            const QString file = src + QLatin1Char('/') + QLatin1String(sub) + QStringLiteral("/IMG.jpg");
            QVERIFY(QDir().mkpath(QFileInfo(file).path()));
            QVERIFY(Fixtures::writeJpeg(file, {QStringLiteral("2021:02:03 04:05:06"), {}, {}}, sub[0]));
            files.append(QFile::encodeName(file));
        }
        const QByteArray name = folder + "/IMG.jpg";
        QVERIFY(writeBytes(name, "the photo that was there first"));
        const QStringList srcBefore = snapshot(src);
        const QStringList dstBefore = snapshot(path(QStringLiteral("dst")));

        Pass pass;
        pass.overwrite = true;
        QCOMPARE(pass.open(Move, src, path(QStringLiteral("dst"))), 0);
        for (const QByteArray &f : files)
            QVERIFY(pass.tidy(f, folder));
        QCOMPARE(pass.journal.finish(2, 0, 0), 0);
        const QString file = pass.journal.fileName();
        XJournalInfo info;
        QList<XJournalEntry> entries;
        QCOMPARE(XJournal::read(file, info, &entries), 0);
        QCOMPARE(info.iReplaced, 2);

        Report first;
        QCOMPARE(undo(file, first), 0);
        QCOMPARE(snapshot(src), srcBefore);
        QCOMPARE(readBytes(name), QByteArray("the photo that was there first"));
        // As an undo leaves it when killed before its end, or before the oldest file came back
        // from the trash.
        QVERIFY(QFile::remove(XJournal::undoneMarker(file)));
        if (cut) {
            QByteArray trashed;
            for (const XJournalEntry &e : entries) {
                if (e.kind == XJournalEntry::Replaced && trashed.isEmpty())
                    trashed = e.baTarget;
            }
            QCOMPARE(::rename(name.constData(), trashed.constData()), 0);
        }

        Report again;
        QCOMPARE(undo(file, again), 0);
        QCOMPARE(again.count(-1), 0);
        QCOMPARE(again.count(1), 0);
        QVERIFY(QFileInfo::exists(XJournal::undoneMarker(file)));
        QCOMPARE(snapshot(src), srcBefore);
        QCOMPARE(snapshot(path(QStringLiteral("dst"))), dstBefore);
    }

    // The same disk mounted again under another device number (a loop device, a USB disk on
    // another port): every file keeps its inode, size and times, only st_dev differs. No remount
    // can be made in the suite, so the journal's dev= fields are moved on by one instead, which
    // is what the undo then sees of every file and folder of the pass.
    void remountedDisk_data()
    {
        QTest::addColumn<int>("op");
        QTest::addColumn<bool>("overwrite");
        QTest::newRow("move") << int(Move) << false;
        QTest::newRow("copy") << int(Copy) << false;
        QTest::newRow("times") << int(Times) << false;
        QTest::newRow("move, overwrite") << int(Move) << true;
    }

    void remountedDisk()
    {
        QFETCH(int, op);
        QFETCH(bool, overwrite);
        const QString src = path(QStringLiteral("src"));
        const QString dst = path(QStringLiteral("dst"));
        const QList<QByteArray> files = makeSources(src, 3);
        QCOMPARE(files.size(), 3);
        QVERIFY(QDir().mkpath(dst));
        if (overwrite) {
            QVERIFY(QDir().mkpath(dst + QStringLiteral("/0")));
            QVERIFY(writeBytes(QFile::encodeName(dst) + "/0/" + baseName(files.first()), "the library's older file"));
        }
        const QStringList before = snapshot(src);
        const QStringList dstBefore = snapshot(dst);
        Pass pass;
        pass.overwrite = overwrite;
        QCOMPARE(pass.open(Op(op), src, dst), 0);
        for (const QByteArray &f : files)
            QVERIFY(pass.tidy(f, QFile::encodeName(dst) + "/0"));
        QCOMPARE(pass.journal.finish(int(files.size()), 0, 0), 0);

        QFile journal(pass.journal.fileName());
        QVERIFY(journal.open(QIODevice::ReadOnly));
        QByteArray text = journal.readAll();
        journal.close();
        int moved = 0;
        const QRegularExpression dev(QStringLiteral("\\tdev=(\\d+)"));
        QString edited = QString::fromUtf8(text);
        for (qsizetype at = 0;;) {
            const QRegularExpressionMatch m = dev.match(edited, at);
            if (!m.hasMatch())
                break;
            const QString next = QStringLiteral("\tdev=%1").arg(m.captured(1).toULongLong() + 1);
            edited.replace(m.capturedStart(), m.capturedLength(), next);
            at = m.capturedStart() + next.size();
            ++moved;
        }
        QVERIFY(moved >= int(files.size()));
        QVERIFY(journal.open(QIODevice::WriteOnly | QIODevice::Truncate));
        journal.write(edited.toUtf8());
        journal.close();

        Report report;
        XUndo u;
        QCOMPARE(u.open(pass.journal.fileName()), 0);
        QVERIFY2(u.run(report.reporter()) == 0, qPrintable(u.info()));
        for (const XUndoStep &step : std::as_const(report.steps))
            QVERIFY2(step.iCode == 0, qPrintable(step.path() + QLatin1Char(' ') + step.strInfo));
        // An undo of times gives back times only (the pass also made the files read-only).
        const auto shown = [op](QStringList lines) {
            for (QString &line : lines) {
                if (op == Times)
                    line.remove(QRegularExpression(QStringLiteral(" mode=\\d+")));
            }
            return lines;
        };
        QCOMPARE(shown(snapshot(src)), shown(before));
        QCOMPARE(snapshot(dst), dstBefore);
    }

    // The user moved the pass's file out of the library and left a symbolic link to it under
    // its name: the undo looks at the entry itself, leaves the link (the pass did not make it)
    // and the file it points at alone, and says so.
    void linkAtDestinationIsLeftAlone_data()
    {
        QTest::addColumn<int>("op");
        QTest::newRow("move") << int(Move);
        QTest::newRow("copy") << int(Copy);
    }

    void linkAtDestinationIsLeftAlone()
    {
        QFETCH(int, op);
        const QString src = path(QStringLiteral("src"));
        const QString dst = path(QStringLiteral("dst"));
        const QList<QByteArray> files = makeSources(src, 1);
        QCOMPARE(files.size(), 1);
        const QByteArray sourceBytes = readBytes(files.first());
        Pass pass;
        QCOMPARE(pass.open(Op(op), src, dst), 0);
        const QByteArray placed = QFile::encodeName(dst) + "/0/" + baseName(files.first());
        QVERIFY(pass.tidy(files.first(), QFile::encodeName(dst) + "/0"));
        QCOMPARE(pass.journal.finish(1, 0, 0), 0);

        QVERIFY(QDir().mkpath(path(QStringLiteral("elsewhere"))));
        const QByteArray elsewhere = bytes(QStringLiteral("elsewhere/")) + baseName(files.first());
        QCOMPARE(::rename(placed.constData(), elsewhere.constData()), 0);
        QCOMPARE(::symlink(elsewhere.constData(), placed.constData()), 0);
        const QString elsewhereBefore = lineOf(elsewhere);

        Report report;
        undo(pass.journal.fileName(), report);
        const XUndoStep *step = op == Move ? report.find(files.first(), XJournalEntry::Moved)
                                           : report.find(placed, XJournalEntry::Copied);
        QVERIFY(step);
        QCOMPARE(step->iCode, 1);
        struct stat sb;
        QVERIFY(::lstat(placed.constData(), &sb) == 0 && S_ISLNK(sb.st_mode));
        QCOMPARE(lineOf(elsewhere), elsewhereBefore);
        if (op == Move)
            QVERIFY(!present(files.first()));
        else
            QCOMPARE(readBytes(files.first()), sourceBytes);
    }

    // A link the pass itself moved (as the link) goes back as the link, naming what it named.
    void movedLinkGoesBack()
    {
        const QString src = path(QStringLiteral("src"));
        const QString dst = path(QStringLiteral("dst"));
        const QList<QByteArray> files = makeSources(path(QStringLiteral("photos")), 1);
        QCOMPARE(files.size(), 1);
        QVERIFY(QDir().mkpath(src));
        const QByteArray link = QFile::encodeName(src) + "/link.jpg";
        QCOMPARE(::symlink(files.first().constData(), link.constData()), 0);
        const QString photoBefore = lineOf(files.first());
        Pass pass;
        QCOMPARE(pass.open(Move, src, dst), 0);
        QVERIFY(pass.tidy(link, QFile::encodeName(dst) + "/0"));
        QCOMPARE(pass.journal.finish(1, 0, 0), 0);
        Report report;
        QCOMPARE(undo(pass.journal.fileName(), report), 0);
        QCOMPARE(report.count(1) + report.count(-1), 0);
        struct stat sb;
        QVERIFY(::lstat(link.constData(), &sb) == 0 && S_ISLNK(sb.st_mode));
        QCOMPARE(QFile::symLinkTarget(QFile::decodeName(link)), QFile::decodeName(files.first()));
        // The fixture makes the new file read-only through the link (the pass never sets a
        // link's attributes); the undo, which never reaches through a link, leaves that alone.
        const auto withoutMode = [](QString line) { return line.remove(QRegularExpression(QStringLiteral(" mode=\\d+"))); };
        QCOMPARE(withoutMode(lineOf(files.first())), withoutMode(photoBefore));
    }

    void killDuringTidy_data()
    {
        QTest::addColumn<QString>("point");
        QTest::addColumn<int>("at");
        // The child kills itself right after a move and before its line, or right after the
        // line; or the parent kills it wherever it is after some files.
        QTest::newRow("after a move, before its line") << QStringLiteral("move") << 7;
        QTest::newRow("after a line") << QStringLiteral("line") << 7;
        QTest::newRow("from outside") << QStringLiteral("outside") << 11;
    }

    void killDuringTidy()
    {
        QFETCH(QString, point);
        QFETCH(int, at);
        const QString src = path(QStringLiteral("src"));
        const QString dst = path(QStringLiteral("dst"));
        const QList<QByteArray> files = makeSources(src, 30);
        QCOMPARE(files.size(), 30);
        const QStringList before = snapshot(src);
        QHash<QByteArray, QByteArray> content;
        for (const QByteArray &f : files)
            content.insert(baseName(f), readBytes(f));

        int pipefd[2];
        QVERIFY(::pipe(pipefd) == 0);
        const pid_t pid = ::fork();
        QVERIFY(pid >= 0);
        if (pid == 0) {
            ::close(pipefd[0]);
            Pass pass;
            if (pass.open(Move, src, dst) != 0)
                _exit(3);
            for (int i = 0; i < files.size(); ++i) {
                static bool killAfterMove = false;
                killAfterMove = point == QLatin1String("move") && i == at;
                const QByteArray folder = QFile::encodeName(dst) + "/" + QByteArray::number(i % 4);
                pass.tidy(files.at(i), folder, [] {
                    if (killAfterMove)
                        ::raise(SIGKILL);
                });
                if (point == QLatin1String("line") && i == at)
                    ::raise(SIGKILL);
                // Still alive when the parent's kill comes, wherever in the next files it lands.
                if (point == QLatin1String("outside") && i == at + 4)
                    ::pause();
                if (::write(pipefd[1], "x", 1) != 1)
                    _exit(4);
            }
            pass.journal.finish(int(files.size()), 0, 0);
            _exit(0);
        }
        ::close(pipefd[1]);
        char c;
        for (int i = 0; i < at && ::read(pipefd[0], &c, 1) == 1; ++i) { }
        if (point == QLatin1String("outside"))
            ::kill(pid, SIGKILL);
        int status = 0;
        QCOMPARE(::waitpid(pid, &status, 0), pid);
        ::close(pipefd[0]);
        QVERIFY(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        const QList<XJournalInfo> all = XJournal::list();
        QCOMPARE(all.size(), 1);
        QVERIFY(!all.first().bFinished);
        QVERIFY(!all.first().bRunning);
        const QString file = all.first().strFile;
        XJournalInfo info;
        QList<XJournalEntry> entries;
        QCOMPARE(XJournal::read(file, info, &entries), 0);
        QVERIFY(info.iMoved >= at);
        if (point != QLatin1String("outside"))
            QCOMPARE(info.iMoved, point == QLatin1String("line") ? at + 1 : at);

        Report report;
        QCOMPARE(undo(file, report), 0);
        // Everything the journal holds is back as it was; a file moved but not yet journalled
        // is whole at its destination; every other file never left.
        int stray = 0;
        QStringList now = snapshot(src);
        for (int i = 0; i < files.size(); ++i) {
            if (present(files.at(i)))
                continue;
            ++stray;
            const QByteArray moved = QFile::encodeName(dst) + '/' + QByteArray::number(i % 4) + '/' + baseName(files.at(i));
            QCOMPARE(readBytes(moved), content.value(baseName(files.at(i))));
        }
        QCOMPARE(stray, point == QLatin1String("move") ? 1 : (point == QLatin1String("line") ? 0 : stray));
        QVERIFY(stray <= 1);
        if (stray == 0) {
            QCOMPARE(now, before);
            QVERIFY(!present(QFile::encodeName(dst)));
        } else {
            QCOMPARE(now.size(), before.size() - 1);
            for (const QString &line : now)
                QVERIFY2(before.contains(line), qPrintable(line));
        }
    }

    void killDuringUndo_data()
    {
        QTest::addColumn<bool>("outside");
        QTest::addColumn<int>("at");
        QTest::newRow("after a step") << false << 9;
        QTest::newRow("from outside") << true << 6;
    }

    void killDuringUndo()
    {
        QFETCH(bool, outside);
        QFETCH(int, at);
        const QString src = path(QStringLiteral("src"));
        const QString dst = path(QStringLiteral("dst"));
        const QList<QByteArray> files = makeSources(src, 24);
        const QStringList before = snapshot(src);
        // Two files the pass replaces, to come back from the trash.
        for (int i : {0, 7}) {
            const QString clash = dst + QLatin1Char('/') + QString::number(i % 3) + QLatin1Char('/')
                + QFile::decodeName(baseName(files.at(i)));
            QDir().mkpath(QFileInfo(clash).path());
            QVERIFY(Fixtures::writeJpeg(clash, {QStringLiteral("2001:01:01 00:00:00"), {}, {}}, 100 + i));
        }
        const QStringList dstBefore = snapshot(dst);
        Pass pass;
        pass.overwrite = true;
        QCOMPARE(pass.open(Move, src, dst), 0);
        for (int i = 0; i < files.size(); ++i)
            QVERIFY(pass.tidy(files.at(i), QFile::encodeName(dst) + '/' + QByteArray::number(i % 3)));
        QCOMPARE(pass.journal.finish(int(files.size()), 0, 0), 0);

        int pipefd[2];
        QVERIFY(::pipe(pipefd) == 0);
        const pid_t pid = ::fork();
        QVERIFY(pid >= 0);
        if (pid == 0) {
            ::close(pipefd[0]);
            XUndo u;
            if (u.open(pass.journal.fileName()) != 0)
                _exit(3);
            u.run([&](const XUndoStep &step) {
                if (!outside && step.iIndex == at)
                    ::raise(SIGKILL);
                if (::write(pipefd[1], "x", 1) != 1)
                    _exit(4);
                if (outside && step.iIndex == at + 3)
                    ::pause();
            });
            _exit(0);
        }
        ::close(pipefd[1]);
        char c;
        for (int i = 0; i < at && ::read(pipefd[0], &c, 1) == 1; ++i) { }
        if (outside)
            ::kill(pid, SIGKILL);
        int status = 0;
        QCOMPARE(::waitpid(pid, &status, 0), pid);
        ::close(pipefd[0]);
        QVERIFY(WIFSIGNALED(status));
        QVERIFY(!QFileInfo::exists(XJournal::undoneMarker(pass.journal.fileName())));

        Report report;
        QCOMPARE(undo(pass.journal.fileName(), report), 0);
        QCOMPARE(report.count(-1), 0);
        QCOMPARE(report.count(1), 0);
        QCOMPARE(snapshot(src), before);
        QCOMPARE(snapshot(dst), dstBefore);
    }
};

QTEST_GUILESS_MAIN(TestUndo)
#include "test_undo.moc"
