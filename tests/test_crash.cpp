// A tidy and its undo killed (SIGKILL) at every journalled step, then undone again: every photo
// must be back at its source with its bytes, mode and modification time, and every file that the
// pass replaced back under its name, whatever the moment of the kill. The real program runs, with
// its test hook KADRELO_CRASH_AT=N killing it at its N-th step.

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "history/xjournal.h"
#include "fixtures.h"

namespace {

/// What a test compares of a file: its bytes, permission bits and modification time.
struct Kept {
    QByteArray hash;
    uint mode = 0;
    qint64 mtimeNs = 0;
    bool operator==(const Kept &o) const { return hash == o.hash && mode == o.mode && mtimeNs == o.mtimeNs; }
};

Kept keptOf(const QString &path)
{
    Kept k;
    QFile f(path);
    if (f.open(QIODevice::ReadOnly))
        k.hash = QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex();
    struct stat sb;
    if (::lstat(QFile::encodeName(path).constData(), &sb) == 0) {
        k.mode = sb.st_mode & 07777;
        k.mtimeNs = qint64(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
    }
    return k;
}

/// Every file below root (hidden ones too), by path relative to root.
QMap<QString, Kept> filesBelow(const QString &root)
{
    QMap<QString, Kept> out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        out.insert(QDir(root).relativeFilePath(path), keptOf(path));
    }
    return out;
}

QString differences(const QMap<QString, Kept> &now, const QMap<QString, Kept> &before)
{
    QStringList out;
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (!now.contains(it.key()))
            out << QStringLiteral("missing ") + it.key();
        else if (!(now.value(it.key()) == it.value()))
            out << QStringLiteral("changed ") + it.key();
    }
    for (auto it = now.cbegin(); it != now.cend(); ++it) {
        if (!before.contains(it.key()))
            out << QStringLiteral("extra ") + it.key();
    }
    return out.join(QStringLiteral(", "));
}

struct Run {
    int exitCode = -1;
    bool killed = false;
    QByteArray err;
    QByteArray out;
};

Run runCli(const QStringList &args, int crashAt, const QString &home)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/state"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    env.insert(QStringLiteral("KADRELO_READAHEAD"), QStringLiteral("0"));
    if (crashAt > 0)
        env.insert(QStringLiteral("KADRELO_CRASH_AT"), QString::number(crashAt));
    else
        env.remove(QStringLiteral("KADRELO_CRASH_AT"));
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(home);
    p.start(QStringLiteral(KADRELO_CLI), args);
    Run r;
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.killed = p.exitStatus() == QProcess::CrashExit;
    r.exitCode = p.exitCode();
    r.err = p.readAllStandardError();
    r.out = p.readAllStandardOutput();
    return r;
}

/// A tidy of src into dst by capture day (yyyy/MM/dd), files without one skipped.
QStringList tidyArgs(const QString &src, const QString &dst, int exists, bool keep)
{
    return {QStringLiteral("--set"), QStringLiteral("SrcPath=") + src,
            QStringLiteral("--set"), QStringLiteral("DstPath=") + dst,
            QStringLiteral("--set"), QStringLiteral("PathRuleTimeSrc=0"),
            QStringLiteral("--set"), QStringLiteral("PathRuleTime=14"),
            QStringLiteral("--set"), QStringLiteral("PathRuleTimeStr=yyyy/MM/dd"),
            QStringLiteral("--set"), QStringLiteral("NoOrgTimeOpr=2"),
            QStringLiteral("--set"), QStringLiteral("FileExistsOpt=%1").arg(exists),
            QStringLiteral("--set"), QStringLiteral("KeepSrcFile=") + QLatin1String(keep ? "true" : "false"),
            QStringLiteral("tidy")};
}

bool g_mounted = false;

/// Gives every file below root a status change and nothing else (chmod to its own mode), as a
/// user's file manager, backup tool or new hard link would: its change time moves on.
void touchStatus(const QString &root)
{
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QByteArray path = QFile::encodeName(it.next());
        struct stat sb;
        if (::lstat(path.constData(), &sb) == 0 && S_ISREG(sb.st_mode))
            ::chmod(path.constData(), sb.st_mode & 07777);
    }
}

} // namespace

class TestCrash : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_base;
    QString m_other; ///< a folder on another file system (tmpfs), empty when none can be mounted

    static QString dataTag()
    {
        return QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_')).remove(QLatin1Char(','));
    }

    /// Makes the tree afresh and runs the tidy killed at its 1st, 2nd, ... step until it runs to
    /// its end; after each run the files left below dst get a status change (as a user's tools
    /// give them), and the undo, itself cut once, is run to its end. Each time it must exit 0
    /// and leave src and dst file for file as they were, the folder kept with its own inode, and
    /// nothing in the trash of either volume.
    void everyKillUndone(const QString &tag, const QStringList &args, const QString &src, const QString &dst,
                         const QString &kept, const std::function<void()> &makeTree, const QString &outside = QString())
    {
        const QString home = m_base.filePath(tag + QStringLiteral("-home"));
        QStringList trashes = {home + QStringLiteral("/data/Trash/files")};
        if (!m_other.isEmpty())
            trashes << m_other + QStringLiteral("/.Trash-%1/files").arg(::getuid());
        bool finished = false;
        for (int crashAt = 1; !finished && crashAt < 200; ++crashAt) {
            QDir(src).removeRecursively();
            QDir(dst).removeRecursively();
            QDir(home).removeRecursively();
            if (!outside.isEmpty())
                QDir(outside).removeRecursively();
            QVERIFY(QDir().mkpath(home));
            makeTree();
            if (QTest::currentTestFailed())
                return;
            const QMap<QString, Kept> srcBefore = filesBelow(src);
            const QMap<QString, Kept> dstBefore = filesBelow(dst);
            const QMap<QString, Kept> outsideBefore = filesBelow(outside);
            QList<QMap<QString, Kept>> trashBefore;
            for (const QString &trash : std::as_const(trashes))
                trashBefore << filesBelow(trash);
            struct stat folder;
            QVERIFY(::stat(QFile::encodeName(kept).constData(), &folder) == 0);
            const Run tidy = runCli(args, crashAt, home);
            QVERIFY2(tidy.exitCode >= 0 || tidy.killed, tidy.err.constData());
            finished = !tidy.killed;
            if (finished)
                QVERIFY2(tidy.exitCode == 0, tidy.err.constData());
            touchStatus(dst);
            const Run cut = runCli({QStringLiteral("undo")}, crashAt % 4 + 1, home);
            const Run last = cut.killed ? runCli({QStringLiteral("undo")}, 0, home) : cut;
            const bool nothing = last.exitCode == 2 && last.err.contains("no journal");
            const QString said = QString::fromUtf8(last.out + last.err);
            QVERIFY2(!last.killed && (last.exitCode == 0 || nothing),
                     qPrintable(QStringLiteral("kill at %1: undo exit %2: %3").arg(crashAt).arg(last.exitCode).arg(said)));
            const QString lost = differences(filesBelow(src), srcBefore) + differences(filesBelow(dst), dstBefore)
                + differences(filesBelow(outside), outsideBefore);
            QVERIFY2(lost.isEmpty(), qPrintable(QStringLiteral("kill at %1: %2\n%3").arg(crashAt).arg(lost, said)));
            struct stat after;
            QVERIFY2(::stat(QFile::encodeName(kept).constData(), &after) == 0 && after.st_ino == folder.st_ino,
                     qPrintable(QStringLiteral("kill at %1: the folder %2 was removed\n%3").arg(crashAt).arg(kept, said)));
            for (int i = 0; i < trashes.size(); ++i)
                QVERIFY2(differences(filesBelow(trashes.at(i)), trashBefore.at(i)).isEmpty(),
                         qPrintable(QStringLiteral("kill at %1: left in %2").arg(crashAt).arg(trashes.at(i))));
        }
        QVERIFY(finished);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_base.isValid());
        // A mount namespace of our own, inherited by the programs the test runs: the tmpfs
        // mounted here vanishes with the test.
        const QString other = m_base.filePath(QStringLiteral("other"));
        QVERIFY(QDir().mkpath(other));
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
            && ::mount("kadrelo-crash", QFile::encodeName(other).constData(), "tmpfs", 0, "size=16m") == 0) {
            g_mounted = true;
            m_other = other;
        }
    }

    void cleanupTestCase()
    {
        if (g_mounted)
            ::umount2(QFile::encodeName(m_other).constData(), MNT_DETACH);
    }

    void killedAnywhere_data()
    {
        QTest::addColumn<bool>("keep");
        QTest::addColumn<int>("exists");
        QTest::addColumn<bool>("across");
        QTest::addColumn<bool>("clash");
        // exists: 0 skip, 1 rename, 2 overwrite; clash: the destination holds files of the
        // photos' names before the pass.
        QTest::newRow("move") << false << 0 << false << false;
        QTest::newRow("copy") << true << 0 << false << false;
        QTest::newRow("move, overwrite") << false << 2 << false << true;
        QTest::newRow("copy, overwrite") << true << 2 << false << true;
        QTest::newRow("move, rename") << false << 1 << false << true;
        QTest::newRow("move across") << false << 0 << true << false;
        QTest::newRow("copy across") << true << 0 << true << false;
        QTest::newRow("move across, overwrite") << false << 2 << true << true;
        QTest::newRow("move across, rename") << false << 1 << true << true;
    }

    void killedAnywhere()
    {
        QFETCH(bool, keep);
        QFETCH(int, exists);
        QFETCH(bool, across);
        QFETCH(bool, clash);
        if (across && m_other.isEmpty())
            QSKIP("no tmpfs can be mounted here (needs root and mount namespaces): the moves across file "
                  "systems are not tried");
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_'))
                                .remove(QLatin1Char(','));
        const QString home = m_base.filePath(QStringLiteral("home-") + tag);
        const QString src = m_base.filePath(QStringLiteral("src-") + tag);
        const QString dst = (across ? m_other : m_base.path()) + QStringLiteral("/dst-") + tag;

        const QStringList names = {QStringLiteral("a.jpg"), QStringLiteral("b.jpg"), QStringLiteral("c.jpg")};
        const QString day = QStringLiteral("2021/05/06");
        const auto makeTree = [&] {
            QDir(src).removeRecursively();
            QDir(dst).removeRecursively();
            QDir(home).removeRecursively();
            QVERIFY(QDir().mkpath(src + QStringLiteral("/sub")) && QDir().mkpath(home));
            for (int i = 0; i < names.size(); ++i) {
                const QString path = (i == 2 ? src + QStringLiteral("/sub/") : src + QLatin1Char('/')) + names.at(i);
                QVERIFY(Fixtures::writeJpeg(path, {QStringLiteral("2021:05:06 10:00:0%1").arg(i), {}, {}}, 100 * (i + 1)));
                QFile::setPermissions(path, i == 1 ? QFile::ReadOwner | QFile::WriteOwner
                                                   : QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
            }
            if (clash) {
                QVERIFY(QDir().mkpath(dst + QLatin1Char('/') + day));
                for (const QString &name : names)
                    QVERIFY(Fixtures::writeBytes(dst + QLatin1Char('/') + day + QLatin1Char('/') + name,
                                                 "older file " + name.toUtf8()));
            }
        };
        const QStringList args = tidyArgs(src, dst, exists, keep);

        bool finished = false;
        for (int crashAt = 1; !finished && crashAt < 200; ++crashAt) {
            makeTree();
            const QMap<QString, Kept> srcBefore = filesBelow(src);
            const QMap<QString, Kept> dstBefore = filesBelow(dst);
            const Run tidy = runCli(args, crashAt, home);
            QVERIFY2(tidy.exitCode >= 0 || tidy.killed, tidy.err.constData());
            finished = !tidy.killed;
            if (finished)
                QVERIFY2(tidy.exitCode == 0, tidy.err.constData());
            // The undo is cut too, at a step that moves with the pass's, then run to its end.
            const Run cut = runCli({QStringLiteral("undo")}, crashAt % 4 + 1, home);
            Run last = cut;
            if (cut.killed)
                last = runCli({QStringLiteral("undo")}, 0, home);
            if (last.killed || last.exitCode != 0) {
                // A pass killed before its first change leaves nothing to undo (exit 2).
                const bool nothing = last.exitCode == 2 && last.err.contains("no journal");
                QVERIFY2(nothing, qPrintable(QStringLiteral("kill at %1: undo exit %2: %3")
                                                 .arg(crashAt).arg(last.exitCode).arg(QString::fromUtf8(last.err))));
            }
            const QString lost = differences(filesBelow(src), srcBefore) + differences(filesBelow(dst), dstBefore);
            QVERIFY2(lost.isEmpty(), qPrintable(QStringLiteral("kill at %1: %2").arg(crashAt).arg(lost)));
            const Run again = runCli({QStringLiteral("undo")}, 0, home);
            QVERIFY2(again.exitCode == 2, again.err.constData()); // nothing left to undo
        }
        QVERIFY(finished);
    }

    // The same photo twice in one dump (a/img.jpg, b/img.jpg), and a photo the library holds
    // already under its name, in a day folder the user made just before the pass: killed at
    // every step of the tidy (and of its undo), with the library's files given a status change
    // in between, the undo takes back only what the journal proves the pass's own. Both twins,
    // the library's file and every replaced file come back; the trash keeps none of them. The
    // kill-free run at the end is a whole tidy and a whole undo, back to the very start.
    void twinsAndLibraryFileSurvive_data()
    {
        QTest::addColumn<bool>("keep");
        QTest::addColumn<int>("exists");
        QTest::addColumn<bool>("across");
        for (int exists = 0; exists <= 3; ++exists) {
            QTest::addRow("move, option %d", exists) << false << exists << false;
            QTest::addRow("copy, option %d", exists) << true << exists << false;
        }
        QTest::newRow("move across, option 0") << false << 0 << true;
        QTest::newRow("move across, option 2") << false << 2 << true;
        QTest::newRow("copy across, option 2") << true << 2 << true;
    }

    void twinsAndLibraryFileSurvive()
    {
        QFETCH(bool, keep);
        QFETCH(int, exists);
        QFETCH(bool, across);
        if (across && m_other.isEmpty())
            QSKIP("no tmpfs can be mounted here (needs root and mount namespaces)");
        const QString tag = QStringLiteral("twins-") + dataTag();
        const QString src = m_base.filePath(tag + QStringLiteral("-src"));
        const QString dst = (across ? m_other : m_base.path()) + QLatin1Char('/') + tag + QStringLiteral("-dst");
        const QString day = dst + QStringLiteral("/2021/05/06");
        const QString outside = m_base.filePath(tag + QStringLiteral("-outside"));
        everyKillUndone(tag, tidyArgs(src, dst, exists, keep), src, dst, day, [&] {
            QVERIFY(QDir().mkpath(src + QStringLiteral("/a")) && QDir().mkpath(src + QStringLiteral("/b")));
            QVERIFY(Fixtures::writeJpeg(src + QStringLiteral("/a/img.jpg"), {QStringLiteral("2021:05:06 10:00:00"), {}, {}}, 300));
            QVERIFY(QFile::copy(src + QStringLiteral("/a/img.jpg"), src + QStringLiteral("/b/img.jpg")));
            QVERIFY(Fixtures::writeJpeg(src + QStringLiteral("/c.jpg"), {QStringLiteral("2021:05:06 10:00:01"), {}, {}}, 500));
            // A link in the dump to a photo kept elsewhere: a copy copies the photo, a move
            // moves the link (made anew on another file system); neither is staged ahead.
            QVERIFY(QDir().mkpath(outside));
            QVERIFY(Fixtures::writeJpeg(outside + QStringLiteral("/d.jpg"), {QStringLiteral("2021:05:06 10:00:02"), {}, {}}, 900));
            QVERIFY(QFile::link(outside + QStringLiteral("/d.jpg"), src + QStringLiteral("/d.jpg")));
            // The library's own copies of c.jpg and d.jpg, in a folder made less than a second
            // before the pass.
            QVERIFY(QDir().mkpath(day));
            QVERIFY(QFile::copy(src + QStringLiteral("/c.jpg"), day + QStringLiteral("/c.jpg")));
            QVERIFY(QFile::copy(outside + QStringLiteral("/d.jpg"), day + QStringLiteral("/d.jpg")));
        }, outside);
    }

    // Two photos to one name, where the library holds a file of that name already, in a day
    // folder made just before the pass (on the same or another file system): overwrite
    // replaces the user's file and then the first photo, rename numbers both. Killed anywhere
    // (and not at all), the undo gives back every file, the user's from the trash, and leaves
    // the user's folder itself in place.
    void twoPhotosOneName_data()
    {
        QTest::addColumn<bool>("keep");
        QTest::addColumn<int>("exists");
        QTest::addColumn<bool>("across");
        QTest::newRow("copy, overwrite") << true << 2 << false;
        QTest::newRow("move, overwrite") << false << 2 << false;
        QTest::newRow("copy, rename") << true << 1 << false;
        QTest::newRow("move, rename") << false << 1 << false;
        QTest::newRow("copy across, overwrite") << true << 2 << true;
        QTest::newRow("move across, overwrite") << false << 2 << true;
        QTest::newRow("move across, rename") << false << 1 << true;
    }

    void twoPhotosOneName()
    {
        QFETCH(bool, keep);
        QFETCH(int, exists);
        QFETCH(bool, across);
        if (across && m_other.isEmpty())
            QSKIP("no tmpfs can be mounted here (needs root and mount namespaces)");
        const QString tag = QStringLiteral("pair-") + dataTag();
        const QString src = m_base.filePath(tag + QStringLiteral("-src"));
        const QString dst = (across ? m_other : m_base.path()) + QLatin1Char('/') + tag + QStringLiteral("-dst");
        const QString day = dst + QStringLiteral("/2021/05/06");
        everyKillUndone(tag, tidyArgs(src, dst, exists, keep), src, dst, day, [&] {
            QVERIFY(QDir().mkpath(src + QStringLiteral("/a")) && QDir().mkpath(src + QStringLiteral("/b")));
            QVERIFY(Fixtures::writeJpeg(src + QStringLiteral("/a/img.jpg"), {QStringLiteral("2021:05:06 10:00:00"), {}, {}}, 300));
            QVERIFY(Fixtures::writeJpeg(src + QStringLiteral("/b/img.jpg"), {QStringLiteral("2021:05:06 11:00:00"), {}, {}}, 700));
            QVERIFY(QDir().mkpath(day));
            QVERIFY(Fixtures::writeBytes(day + QStringLiteral("/img.jpg"), "the user's own img.jpg"));
        });
    }

    // A power cut, simulated: the pass (and its journal) runs on an ext4 file system in an image
    // (loop device, journal commit every second); after a kill at a chosen step, the image is
    // copied as it stands (only what reached the "disk"), repaired by e2fsck as a reboot would,
    // and mounted in place of the original. Nothing may be lost, no file under a final name may
    // be partial, and undo must bring every photo back.
    void powerCut_data()
    {
        QTest::addColumn<bool>("keep");
        QTest::addColumn<int>("exists");
        QTest::addColumn<int>("crashAt");
        for (const int at : {2, 4, 7, 11}) {
            QTest::addRow("copy, cut at %d", at) << true << 0 << at;
            QTest::addRow("move, cut at %d", at) << false << 0 << at;
            QTest::addRow("move, overwrite, cut at %d", at) << false << 2 << at;
        }
    }

    void powerCut()
    {
        QFETCH(bool, keep);
        QFETCH(int, exists);
        QFETCH(int, crashAt);
        if (!g_mounted)
            QSKIP("no file system can be mounted here (needs root and mount namespaces): power cuts are not simulated");
        const auto run = [](const QString &program, const QStringList &args) {
            QProcess p;
            p.start(program, args);
            return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        };
        const QString image = m_base.filePath(QStringLiteral("disk.img"));
        const QString cut = m_base.filePath(QStringLiteral("cut.img"));
        const QString disk = m_base.filePath(QStringLiteral("disk"));
        QVERIFY(QDir().mkpath(disk));
        QFile::remove(image);
        QFile sparse(image);
        QVERIFY(sparse.open(QIODevice::WriteOnly) && sparse.resize(32 << 20));
        sparse.close();
        if (!run(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-F"), image})
            || !run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop,commit=1"), image, disk}))
            QSKIP("cannot make and mount a loop file system here: power cuts are not simulated");
        bool mounted = true;
        const auto unmount = qScopeGuard([&] {
            if (mounted)
                run(QStringLiteral("umount"), {disk});
        });
        const QString home = disk + QStringLiteral("/home");
        const QString src = disk + QStringLiteral("/card");
        const QString dst = disk + QStringLiteral("/library");
        const QString day = dst + QStringLiteral("/2021/05/06");
        QVERIFY(QDir().mkpath(src) && QDir().mkpath(home) && QDir().mkpath(day));
        const QStringList names = {QStringLiteral("a.jpg"), QStringLiteral("b.jpg"), QStringLiteral("c.jpg"),
                                   QStringLiteral("d.jpg")};
        for (int i = 0; i < names.size(); ++i) {
            QVERIFY(Fixtures::writeJpeg(src + QLatin1Char('/') + names.at(i),
                                        {QStringLiteral("2021:05:06 10:00:0%1").arg(i), {}, {}}, 20000 * (i + 1)));
            if (exists == 2)
                QVERIFY(Fixtures::writeBytes(day + QLatin1Char('/') + names.at(i), "older " + names.at(i).toUtf8()));
        }
        ::sync();
        const QMap<QString, Kept> srcBefore = filesBelow(src);
        const QMap<QString, Kept> dstBefore = filesBelow(dst);
        const QStringList args = tidyArgs(src, dst, exists, keep);
        runCli(args, crashAt, home);
        // The power goes: what the file system had not written to its disk is lost.
        QFile::remove(cut);
        QVERIFY(QFile::copy(image, cut));
        QVERIFY(run(QStringLiteral("umount"), {disk}));
        mounted = false;
        QProcess fsck;
        fsck.start(QStringLiteral("e2fsck"), {QStringLiteral("-p"), cut});
        QVERIFY(fsck.waitForFinished(60000) && fsck.exitCode() <= 1);
        QVERIFY(run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), cut, disk}));
        mounted = true;

        // Nothing under a final name is partial: every photo there is whole.
        QSet<QByteArray> photos;
        for (const Kept &k : srcBefore)
            photos.insert(k.hash);
        const QMap<QString, Kept> found = filesBelow(dst);
        for (auto it = found.cbegin(); it != found.cend(); ++it) {
            if (!it.key().section(QLatin1Char('/'), -1).startsWith(QLatin1Char('.')) && !dstBefore.contains(it.key()))
                QVERIFY2(photos.contains(it.value().hash), qPrintable(QStringLiteral("partial file ") + it.key()));
        }
        const Run undo = runCli({QStringLiteral("undo")}, 0, home);
        QVERIFY2(undo.exitCode == 0 || (undo.exitCode == 2 && undo.err.contains("no journal")),
                 (undo.out + undo.err).constData());
        const QString lost = differences(filesBelow(src), srcBefore) + differences(filesBelow(dst), dstBefore);
        QVERIFY2(lost.isEmpty(), qPrintable(lost));
    }

    // While one pass writes into a destination, a second tidy into it and an undo of an earlier
    // pass into it are refused, with nothing changed; once the first has gone, both run. The lock
    // is the one a pass takes (here held by the test itself).
    // More files than one batch holds: the next batch is declared while the files of the one
    // before are still moving, and completions wait in memory for the next write. A kill in the
    // first batch, around the second declaration, and in the second batch leaves every photo
    // where undo can find it.
    void killedAcrossBatches_data()
    {
        QTest::addColumn<int>("crashAt");
        for (const int at : {300, 515, 560, 1030, 1090, 0})
            QTest::addRow("kill at %d", at) << at;
    }

    void killedAcrossBatches()
    {
        QFETCH(int, crashAt);
        const QString home = m_base.filePath(QStringLiteral("home-batches"));
        const QString src = m_base.filePath(QStringLiteral("src-batches"));
        const QString dst = m_base.filePath(QStringLiteral("dst-batches"));
        QDir(src).removeRecursively();
        QDir(dst).removeRecursively();
        QDir(home).removeRecursively();
        QVERIFY(QDir().mkpath(src + QStringLiteral("/b")) && QDir().mkpath(home));
        const QString model = home + QStringLiteral("/model.jpg");
        QVERIFY(Fixtures::writeJpeg(model, {QStringLiteral("2021:05:06 10:00:00"), {}, {}}));
        QVERIFY(Fixtures::writeJpeg(home + QStringLiteral("/other.jpg"), {QStringLiteral("2022:07:08 10:00:00"), {}, {}}));
        for (int i = 0; i < 1100; ++i) {
            const QString name = QStringLiteral("%1/IMG_%2.jpg").arg(i % 2 ? src + QStringLiteral("/b") : src).arg(i, 4, 10, QLatin1Char('0'));
            QVERIFY(QFile::copy(i % 3 ? model : home + QStringLiteral("/other.jpg"), name));
        }
        const QMap<QString, Kept> srcBefore = filesBelow(src);
        const QStringList args = {QStringLiteral("--set"), QStringLiteral("SrcPath=") + src,
                                  QStringLiteral("--set"), QStringLiteral("DstPath=") + dst,
                                  QStringLiteral("--set"), QStringLiteral("PathRuleTimeStr=yyyy/MM/dd"),
                                  QStringLiteral("tidy")};
        const Run tidy = runCli(args, crashAt, home);
        QCOMPARE(tidy.killed, crashAt > 0);
        if (crashAt == 0) {
            QVERIFY2(tidy.exitCode == 0, tidy.err.constData());
            QCOMPARE(filesBelow(dst).size(), 1100);
        }
        const Run undo = runCli({QStringLiteral("undo")}, 0, home);
        QVERIFY2(undo.exitCode == 0, undo.err.constData());
        const QString lost = differences(filesBelow(src), srcBefore);
        QVERIFY2(lost.isEmpty(), qPrintable(QStringLiteral("kill at %1: %2").arg(crashAt).arg(lost.left(2000))));
        QVERIFY(filesBelow(dst).isEmpty());
    }

    // A copy tidy stopped (SIGTERM) while the copies of its next batch are staged: the stopped
    // pass removes them before it ends, and its undo brings the destination back to empty.
    void stoppedWithCopiesStaged()
    {
        const QString home = m_base.filePath(QStringLiteral("home-stopped"));
        const QString src = m_base.filePath(QStringLiteral("src-stopped"));
        const QString dst = m_base.filePath(QStringLiteral("dst-stopped"));
        QVERIFY(QDir().mkpath(src + QStringLiteral("/b")) && QDir().mkpath(home));
        const QString model = home + QStringLiteral("/model.jpg");
        QVERIFY(Fixtures::writeJpeg(model, {QStringLiteral("2021:05:06 10:00:00"), {}, {}}));
        QVERIFY(Fixtures::writeJpeg(home + QStringLiteral("/other.jpg"), {QStringLiteral("2022:07:08 10:00:00"), {}, {}}));
        for (int i = 0; i < 4000; ++i) {
            const QString name = QStringLiteral("%1/IMG_%2.jpg").arg(i % 2 ? src + QStringLiteral("/b") : src).arg(i, 4, 10, QLatin1Char('0'));
            QVERIFY(QFile::copy(i % 3 ? model : home + QStringLiteral("/other.jpg"), name));
        }
        const QMap<QString, Kept> srcBefore = filesBelow(src);
        const QStringList args = tidyArgs(src, dst, 0, true);
        // After 600 files the second batch (files 1,025 to 2,048) is declared and staged.
        qputenv("KADRELO_STOP_AFTER", "600");
        const Run tidy = runCli(args, 0, home);
        qunsetenv("KADRELO_STOP_AFTER");
        QVERIFY2(tidy.exitCode == 143, tidy.err.constData());
        QVERIFY2(tidy.err.contains("整理已停止"), tidy.err.constData());
        QStringList left;
        QDirIterator it(dst, {QStringLiteral(".kadrelo-*")}, QDir::Files | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            left << it.next();
        QVERIFY2(left.isEmpty(), qPrintable(QStringLiteral("%1 left, first %2").arg(left.size()).arg(left.value(0))));
        QCOMPARE(filesBelow(dst).size(), 600);
        const Run undo = runCli({QStringLiteral("undo")}, 0, home);
        QVERIFY2(undo.exitCode == 0, undo.err.constData());
        QVERIFY(differences(filesBelow(src), srcBefore).isEmpty());
        QVERIFY(!QFileInfo::exists(dst) || QDir(dst).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
    }

    // A copy tidy killed with copies staged, into a destination that then turns read-only: the
    // undo cannot remove them, says so, exits 1 and leaves the journal to be undone; once the
    // destination is writable again the next undo removes them and completes.
    void deadCopiesInReadOnlyDestination()
    {
        if (!g_mounted)
            QSKIP("no file system can be mounted here (needs root and mount namespaces)");
        const QString home = m_base.filePath(QStringLiteral("home-readonly"));
        const QString src = m_base.filePath(QStringLiteral("src-readonly"));
        const QString dst = m_base.filePath(QStringLiteral("dst-readonly"));
        const auto temporaries = [&] {
            QStringList found;
            QDirIterator it(dst, {QStringLiteral(".kadrelo-tmp-*")}, QDir::Files | QDir::Hidden | QDir::System,
                            QDirIterator::Subdirectories);
            while (it.hasNext())
                found << it.next();
            return found;
        };
        QMap<QString, Kept> srcBefore;
        bool staged = false;
        for (int crashAt = 1; !staged && crashAt < 40; ++crashAt) {
            QDir(src).removeRecursively();
            QDir(dst).removeRecursively();
            QDir(home).removeRecursively();
            QVERIFY(QDir().mkpath(src) && QDir().mkpath(home));
            for (int i = 0; i < 5; ++i)
                QVERIFY(Fixtures::writeJpeg(src + QStringLiteral("/p%1.jpg").arg(i), {QStringLiteral("2021:05:06 10:00:00"), {}, {}}));
            srcBefore = filesBelow(src);
            const Run tidy = runCli(tidyArgs(src, dst, 0, true), crashAt, home);
            staged = tidy.killed && temporaries().size() == 5;
        }
        QVERIFY(staged);
        const QByteArray mountPoint = QFile::encodeName(dst);
        QVERIFY(::mount(mountPoint.constData(), mountPoint.constData(), nullptr, MS_BIND, nullptr) == 0);
        QVERIFY(::mount(nullptr, mountPoint.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0);
        const auto unmount = qScopeGuard([&] { ::umount2(mountPoint.constData(), MNT_DETACH); });
        const Run undo = runCli({QStringLiteral("undo")}, 0, home);
        QVERIFY2(undo.exitCode == 1, (undo.out + undo.err).constData());
        QVERIFY2(undo.out.contains("未能删除中断的整理留下的临时文件"), undo.out.constData());
        QCOMPARE(temporaries().size(), 5);
        const Run list = runCli({QStringLiteral("journals")}, 0, home);
        QVERIFY2(list.out.trimmed().endsWith("\tno"), list.out.constData());
        QVERIFY(::umount2(mountPoint.constData(), 0) == 0);
        const Run again = runCli({QStringLiteral("undo")}, 0, home);
        QVERIFY2(again.exitCode == 0, (again.out + again.err).constData());
        QVERIFY(temporaries().isEmpty());
        QVERIFY(differences(filesBelow(src), srcBefore).isEmpty());
        QVERIFY(filesBelow(dst).isEmpty());
    }

    // Two photos of one name into one folder under overwrite, over a file already there, killed
    // at every step: the undo brings every photo and the older file back, reports no failure
    // that is none, and exits 0.
    void pairOfOneNameKilled()
    {
        const QString home = m_base.filePath(QStringLiteral("home-pair"));
        const QString src = m_base.filePath(QStringLiteral("src-pair"));
        const QString dst = m_base.filePath(QStringLiteral("dst-pair"));
        const QString day = dst + QStringLiteral("/2021/05/06");
        bool finished = false;
        for (int crashAt = 1; !finished && crashAt < 200; ++crashAt) {
            QDir(src).removeRecursively();
            QDir(dst).removeRecursively();
            QDir(home).removeRecursively();
            QVERIFY(QDir().mkpath(src + QStringLiteral("/a")) && QDir().mkpath(src + QStringLiteral("/b"))
                    && QDir().mkpath(day) && QDir().mkpath(home));
            QVERIFY(Fixtures::writeJpeg(src + QStringLiteral("/a/x.jpg"), {QStringLiteral("2021:05:06 10:00:00"), {}, {}}, 100));
            QVERIFY(Fixtures::writeJpeg(src + QStringLiteral("/b/x.jpg"), {QStringLiteral("2021:05:06 11:00:00"), {}, {}}, 300));
            QVERIFY(Fixtures::writeBytes(day + QStringLiteral("/x.jpg"), "older x"));
            const QMap<QString, Kept> srcBefore = filesBelow(src);
            const QMap<QString, Kept> dstBefore = filesBelow(dst);
            const Run tidy = runCli(tidyArgs(src, dst, 2, false), crashAt, home);
            finished = !tidy.killed;
            const Run undo = runCli({QStringLiteral("undo")}, 0, home);
            if (!(undo.exitCode == 2 && undo.err.contains("no journal")))
                QVERIFY2(undo.exitCode == 0, qPrintable(QStringLiteral("kill at %1: undo exit %2: %3%4").arg(crashAt)
                             .arg(undo.exitCode).arg(QString::fromUtf8(undo.out), QString::fromUtf8(undo.err))));
            QVERIFY2(!undo.out.contains("未能放回原名"), qPrintable(QStringLiteral("kill at %1: %2").arg(crashAt).arg(QString::fromUtf8(undo.out))));
            const QString lost = differences(filesBelow(src), srcBefore) + differences(filesBelow(dst), dstBefore);
            QVERIFY2(lost.isEmpty(), qPrintable(QStringLiteral("kill at %1: %2").arg(crashAt).arg(lost)));
        }
        QVERIFY(finished);
    }

    // Photos with companions (.xmp after the stem and after the whole name, .aae), killed at
    // every step, the undo cut too and then run to its end: every companion is back beside its
    // photo at the source, and nothing of the pass is left in the destination.
    void companionsKilledAnywhere_data()
    {
        QTest::addColumn<bool>("keep");
        QTest::addColumn<int>("exists");
        QTest::newRow("move, rename") << false << 1;
        QTest::newRow("copy, rename") << true << 1;
        QTest::newRow("move, overwrite") << false << 2;
    }

    void companionsKilledAnywhere()
    {
        QFETCH(bool, keep);
        QFETCH(int, exists);
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).remove(QLatin1Char(' ')).remove(QLatin1Char(','));
        const QString home = m_base.filePath(QStringLiteral("home-side-") + tag);
        const QString src = m_base.filePath(QStringLiteral("src-side-") + tag);
        const QString dst = m_base.filePath(QStringLiteral("dst-side-") + tag);
        const QString day = dst + QStringLiteral("/2021/05/06");
        QStringList args = tidyArgs(src, dst, exists, keep);
        args.insert(args.size() - 1, QStringLiteral("--set"));
        args.insert(args.size() - 1, QStringLiteral("MoreFileTypes=true"));
        bool finished = false;
        for (int crashAt = 1; !finished && crashAt < 300; ++crashAt) {
            QDir(src).removeRecursively();
            QDir(dst).removeRecursively();
            QDir(home).removeRecursively();
            QVERIFY(QDir().mkpath(src) && QDir().mkpath(day) && QDir().mkpath(home));
            for (int i = 1; i <= 2; ++i) {
                const QString stem = src + QStringLiteral("/IMG_%1").arg(i);
                QVERIFY(Fixtures::writeJpeg(stem + QStringLiteral(".jpg"), {QStringLiteral("2021:05:06 10:00:0%1").arg(i), {}, {}}, 100 * i));
                QVERIFY(Fixtures::writeBytes(stem + QStringLiteral(".xmp"), "stem xmp " + QByteArray::number(i)));
                QVERIFY(Fixtures::writeBytes(stem + QStringLiteral(".jpg.xmp"), "name xmp " + QByteArray::number(i)));
                QVERIFY(Fixtures::writeBytes(stem + QStringLiteral(".aae"), "aae " + QByteArray::number(i)));
            }
            // The first photo's name is taken in the destination, and so is a companion's of the second.
            QVERIFY(Fixtures::writeBytes(day + QStringLiteral("/IMG_1.jpg"), "older photo"));
            QVERIFY(Fixtures::writeBytes(day + QStringLiteral("/IMG_2.xmp"), "older xmp"));
            const QMap<QString, Kept> srcBefore = filesBelow(src);
            const QMap<QString, Kept> dstBefore = filesBelow(dst);
            const Run tidy = runCli(args, crashAt, home);
            QVERIFY2(tidy.exitCode >= 0 || tidy.killed, tidy.err.constData());
            finished = !tidy.killed;
            if (finished)
                QVERIFY2(tidy.exitCode == 0 && filesBelow(src).size() == (keep ? 8 : 0), (tidy.out + tidy.err).constData());
            const Run cut = runCli({QStringLiteral("undo")}, crashAt % 5 + 1, home);
            Run last = cut;
            if (cut.killed)
                last = runCli({QStringLiteral("undo")}, 0, home);
            if (!(last.exitCode == 2 && last.err.contains("no journal")))
                QVERIFY2(last.exitCode == 0, qPrintable(QStringLiteral("kill at %1: undo exit %2: %3%4").arg(crashAt)
                             .arg(last.exitCode).arg(QString::fromUtf8(last.out), QString::fromUtf8(last.err))));
            const QString lost = differences(filesBelow(src), srcBefore) + differences(filesBelow(dst), dstBefore);
            QVERIFY2(lost.isEmpty(), qPrintable(QStringLiteral("kill at %1: %2").arg(crashAt).arg(lost)));
        }
        QVERIFY(finished);
    }

    // A tidy under overwrite killed at every step, the moves of the replaced files into the
    // trash included (its record, then the file): after the undo, nothing of the pass is left
    // in the trash, neither a record without its file nor a temporary one.
    void trashKilledAnywhere_data()
    {
        QTest::addColumn<bool>("keep");
        QTest::newRow("move") << false;
        QTest::newRow("copy") << true;
    }

    void trashKilledAnywhere()
    {
        QFETCH(bool, keep);
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        const QString home = m_base.filePath(QStringLiteral("home-trash-") + tag);
        const QString src = m_base.filePath(QStringLiteral("src-trash-") + tag);
        const QString dst = m_base.filePath(QStringLiteral("dst-trash-") + tag);
        const QString day = dst + QStringLiteral("/2021/05/06");
        const QString trash = home + QStringLiteral("/data/Trash");
        bool finished = false;
        for (int crashAt = 1; !finished && crashAt < 200; ++crashAt) {
            QDir(src).removeRecursively();
            QDir(dst).removeRecursively();
            QDir(home).removeRecursively();
            QVERIFY(QDir().mkpath(src) && QDir().mkpath(day) && QDir().mkpath(home));
            for (const QString &name : {QStringLiteral("a.jpg"), QStringLiteral("b.jpg")}) {
                QVERIFY(Fixtures::writeJpeg(src + QLatin1Char('/') + name, {QStringLiteral("2021:05:06 10:00:00"), {}, {}}, name.size() * 50));
                QVERIFY(Fixtures::writeBytes(day + QLatin1Char('/') + name, "older " + name.toUtf8()));
            }
            const QMap<QString, Kept> srcBefore = filesBelow(src);
            const QMap<QString, Kept> dstBefore = filesBelow(dst);
            const Run tidy = runCli(tidyArgs(src, dst, 2, keep), crashAt, home);
            finished = !tidy.killed;
            if (finished)
                QCOMPARE(filesBelow(trash).size(), 4); // two files, two records
            const Run cut = runCli({QStringLiteral("undo")}, crashAt % 3 + 1, home);
            const Run last = cut.killed ? runCli({QStringLiteral("undo")}, 0, home) : cut;
            if (!(last.exitCode == 2 && last.err.contains("no journal")))
                QVERIFY2(last.exitCode == 0, qPrintable(QStringLiteral("kill at %1: undo exit %2: %3").arg(crashAt)
                             .arg(last.exitCode).arg(QString::fromUtf8(last.out + last.err))));
            const QString lost = differences(filesBelow(src), srcBefore) + differences(filesBelow(dst), dstBefore);
            QVERIFY2(lost.isEmpty(), qPrintable(QStringLiteral("kill at %1: %2").arg(crashAt).arg(lost)));
            const QStringList left = filesBelow(trash).keys();
            QVERIFY2(left.isEmpty(), qPrintable(QStringLiteral("kill at %1: left in the trash: %2").arg(crashAt).arg(left.join(QLatin1Char(' ')))));
        }
        QVERIFY(finished);
    }

    void secondPassRefused()
    {
        const QString home = m_base.filePath(QStringLiteral("home-lock"));
        const QString src = m_base.filePath(QStringLiteral("src-lock"));
        const QString dst = m_base.filePath(QStringLiteral("dst-lock"));
        QVERIFY(QDir().mkpath(src) && QDir().mkpath(dst) && QDir().mkpath(home));
        QVERIFY(Fixtures::writeJpeg(src + QStringLiteral("/a.jpg"), {QStringLiteral("2021:05:06 10:00:00"), {}, {}}));
        QVERIFY(Fixtures::writeJpeg(src + QStringLiteral("/b.jpg"), {QStringLiteral("2021:05:07 10:00:00"), {}, {}}));
        const QStringList tidy = {QStringLiteral("--set"), QStringLiteral("SrcPath=") + src,
                                  QStringLiteral("--set"), QStringLiteral("DstPath=") + dst,
                                  QStringLiteral("--set"), QStringLiteral("KeepSrcFile=true"), QStringLiteral("tidy")};
        QCOMPARE(runCli(tidy, 0, home).exitCode, 0);
        const QMap<QString, Kept> dstAfter = filesBelow(dst);
        QCOMPARE(dstAfter.size(), 2);

        qputenv("XDG_STATE_HOME", QFile::encodeName(home + QStringLiteral("/state")));
        const int held = XJournal::lockDestination(dst);
        QVERIFY(held >= 0);
        const Run second = runCli(tidy, 0, home);
        QCOMPARE(second.exitCode, 1);
        QVERIFY2(second.err.contains("另一个整理或撤销正在写入目标文件夹"), second.err.constData());
        const Run undo = runCli({QStringLiteral("undo")}, 0, home);
        QVERIFY(undo.exitCode != 0);
        QVERIFY2(undo.err.contains("另一个整理或撤销正在写入目标文件夹"), undo.err.constData());
        QVERIFY(differences(filesBelow(dst), dstAfter).isEmpty());
        ::close(held);

        const Run later = runCli({QStringLiteral("undo")}, 0, home);
        QVERIFY2(later.exitCode == 0, later.err.constData());
        QVERIFY(filesBelow(dst).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestCrash)
#include "test_crash.moc"
