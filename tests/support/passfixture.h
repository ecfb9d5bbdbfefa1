#pragma once
// The history tests' fixture: a pass driven file by file, its undo's report, a fake home and work folders.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "engine/xfilerecord.h"
#include "fixtures.h"
#include "history/xjournal.h"
#include "history/xundo.h"
#include "platform/filetimecalendar.h"
#include "platform/trash.h"
#include "rules/xpath.h"

namespace Passes {

enum Op { Move, Copy, Times };

constexpr int64_t kSecond = 1000000000;
/// 2019-05-06 07:08:09.123456789 UTC and a later access: the sources' times, to the nanosecond.
constexpr int64_t kOldModify = 1557126489LL * kSecond + 123456789;
constexpr int64_t kOldAccess = 1557130000LL * kSecond + 987654321;
/// What the pass gives the new files: 2021-02-03 04:05:06 UTC.
constexpr uint64_t kNewTicks = (1612325106ULL + 11644473600ULL) * 10000000ULL;

bool roundTrips(const QByteArray &path);
LPCWSTR wide(const QString &s);
bool present(const QByteArray &path);
QByteArray baseName(const QByteArray &path);
/// Reads without touching the access time, so that a snapshot does not change what it checks.
QByteArray readBytes(const QByteArray &path);
bool writeBytes(const QByteArray &path, const QByteArray &bytes);
bool setNs(const QByteArray &path, int64_t modify, int64_t access);
/// Every entry below root, hidden ones included: path, permission bits, and for files the
/// modification and access times to the nanosecond and a hash of the bytes.
QStringList snapshot(const QString &root);
/// Removes a tree whatever bytes its names hold (QDir cannot name every one of them).
void removeTree(const QByteArray &root);
/// The snapshot line of one file.
QString lineOf(const QByteArray &file);

/// Drives a journal file by file as the execute step does: folders, the no-replace transfer,
/// the overwrite's set-aside and trash, the new file's read-only attribute and times, and the
/// journal line after each change.
struct Pass {
    XJournal journal;
    Op op = Move;
    bool overwrite = false;
    bool trash = true;

    int open(Op o, const QString &src, const QString &dst)
    {
        op = o;
        XPath settings;
        settings.SrcPath = src;
        settings.DstPath = dst;
        settings.KeepSrcFile = o == Copy;
        settings.OnlyModFileTime = o == Times;
        settings.FileExistsOpt = overwrite ? FileExistsOverwrite : FileExistsSkip;
        return journal.open(settings);
    }

    static bool move(const QByteArray &from, const QByteArray &to)
    {
        if (roundTrips(from) && roundTrips(to))
            return MoveFileExW(wide(QFile::decodeName(from)), wide(QFile::decodeName(to)), MOVEFILE_COPY_ALLOWED);
        return ::syscall(SYS_renameat2, AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), 1u) == 0;
    }

    static void giveNewState(const QByteArray &path)
    {
        if (roundTrips(path)) {
            const QString p = QFile::decodeName(path);
            SetFileAttributesW(wide(p), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
            const FILETIME ft = fileTimeFromTicks(kNewTicks);
            XFileRecord().applyFileTimes(p, &ft, &ft, &ft);
        } else {
            ::chmod(path.constData(), 0444);
            setNs(path, 1612325106LL * kSecond, 1612325106LL * kSecond);
        }
    }

    /// One file; the destination folder is dstFolder. False when it failed (nothing journalled).
    bool tidy(const QByteArray &src, const QByteArray &dstFolder, void (*afterTransfer)() = nullptr)
    {
        const XJournalBefore before = XJournal::before(src);
        if (op == Times) {
            giveNewState(src);
            return journal.recordTimes(before) == 0;
        }
        if (!journal.makeFolders(dstFolder))
            return false;
        const QByteArray dst = dstFolder + '/' + baseName(src);
        QByteArray spare;
        if (overwrite && present(dst)) {
            spare = dstFolder + "/." + baseName(src) + ".kadrelo-old";
            if (!move(dst, spare))
                return false;
        }
        const bool ok = op == Move ? move(src, dst)
                                   : CopyFileW(wide(QFile::decodeName(src)), wide(QFile::decodeName(dst)), TRUE);
        if (!spare.isEmpty()) {
            if (!ok) {
                move(spare, dst);
                return false;
            }
            const QString trashed =
                    trash ? moveToTrashAs(QFile::decodeName(spare), QFile::decodeName(dst)) : QString();
            if (trashed.isEmpty())
                ::unlink(spare.constData());
            journal.recordReplaced(dst, QFile::encodeName(trashed));
        }
        if (!ok)
            return false;
        if (afterTransfer)
            afterTransfer();
        giveNewState(dst);
        return (op == Move ? journal.recordMoved(before, dst) : journal.recordCopied(before, dst)) == 0;
    }
};

struct Report {
    QList<XUndoStep> steps;
    XUndo::Reporter reporter()
    {
        return [this](const XUndoStep &s) { steps.append(s); };
    }
    const XUndoStep *find(const QByteArray &path, XJournalEntry::Kind kind) const
    {
        for (const XUndoStep &s : steps) {
            if (s.baPath == path && s.kind == kind)
                return &s;
        }
        return nullptr;
    }
    int count(int code) const
    {
        int n = 0;
        for (const XUndoStep &s : steps)
            n += s.iCode == code;
        return n;
    }
};

/// A fake home for the journals and the trash, a work folder on its volume and one on /dev/shm.
/// The test classes inherit it after QObject and call its steps from their slots of the same names.
struct Fixture {
    QTemporaryDir m_home;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QTemporaryDir> m_other;
    bool m_haveOtherFs = false;

    QString path(const QString &rel) const { return m_dir->filePath(rel); }
    QByteArray bytes(const QString &rel) const { return QFile::encodeName(path(rel)); }

    /// A source tree of real images with distinct bytes, permission bits and nanosecond times.
    QList<QByteArray> makeSources(const QString &root, int count)
    {
        QList<QByteArray> out;
        const QStringList names = {QStringLiteral("IMG_0001.jpg"), QStringLiteral("照片 二.jpeg"),
                                   QStringLiteral("sub/深/a b.JPG"), QStringLiteral("sub/c.jpg"),
                                   QStringLiteral("sub/深/.hidden.jpg"), QStringLiteral("d.png")};
        for (int i = 0; i < count; ++i) {
            QString rel = names.at(i % names.size());
            if (i >= names.size())
                rel = QStringLiteral("more/%1-").arg(i) + rel.section(QLatin1Char('/'), -1);
            const QString file = root + QLatin1Char('/') + rel;
            QDir().mkpath(QFileInfo(file).path());
            const Fixtures::ExifDates dates{QStringLiteral("2021:02:03 04:05:%1").arg(i % 60, 2, 10, QLatin1Char('0')),
                                            QString(), QString()};
            const bool ok = file.endsWith(QLatin1String(".png")) ? Fixtures::writePng(file, dates)
                                                                 : Fixtures::writeJpeg(file, dates, i * 7);
            if (!ok)
                return {};
            const QByteArray b = QFile::encodeName(file);
            ::chmod(b.constData(), i % 3 == 0 ? 0644 : (i % 3 == 1 ? 0600 : 0444));
            setNs(b, kOldModify + i * 1001, kOldAccess + i * 7);
            out.append(b);
        }
        return out;
    }

    QString journalFolder() const { return XJournal::folder(); }

    int undo(const QString &file, Report &report, int *openCode = nullptr)
    {
        XUndo u;
        const int o = u.open(file);
        if (openCode)
            *openCode = o;
        if (o != 0)
            return o + 100;
        return u.run(report.reporter());
    }

    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        // Never the real home: the journals, the trash and the state folder all live here. The
        // photos of the tests live on the same volume, so the trash is the home trash below.
        qputenv("HOME", QFile::encodeName(m_home.path()));
        qputenv("XDG_STATE_HOME", QFile::encodeName(m_home.filePath(QStringLiteral("state"))));
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.filePath(QStringLiteral("data"))));
        QVERIFY(journalFolder().startsWith(m_home.path()));
    }

    void init()
    {
        QDir(m_home.filePath(QStringLiteral("state"))).removeRecursively();
        QDir(m_home.filePath(QStringLiteral("data"))).removeRecursively();
        m_dir = std::make_unique<QTemporaryDir>(m_home.filePath(QStringLiteral("work-XXXXXX")));
        QVERIFY(m_dir->isValid());
        m_other = std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/kadrelo-journal-XXXXXX"));
        struct stat a, b;
        m_haveOtherFs = m_other->isValid() && ::stat(QFile::encodeName(m_other->path()).constData(), &a) == 0
            && ::stat(bytes(QString()).constData(), &b) == 0 && a.st_dev != b.st_dev;
    }

    void cleanup()
    {
        removeTree(QFile::encodeName(m_dir->path()));
        m_dir.reset();
        m_other.reset();
    }

    void cleanupTestCase()
    {
        removeTree(QFile::encodeName(m_home.path()));
    }
};

} // namespace Passes
