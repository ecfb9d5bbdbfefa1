// One execute pass's shared state: the flush of the file systems it wrote to, copies staged ahead,
// the recovery of a dead pass's left-overs in each folder it enters (the platform's set-aside
// verbs do the work), and the pass's journal and its declared intents.

#include "engine/xtidypass.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/xfilerecord.h"
#include "platform/crashpoint.h"
#include "platform/diskpath.h"
#include "platform/leftovers.h"
#include "platform/safetransfer.h"
#include "platform/win32.h"
#include "rules/xpath.h"

namespace {

/// Stands for a staged copy whose flush failed (no file is left under any name).
const char kUnflushed[] = "\x01unflushed";

/// The file system of folder, or of the nearest folder above it that exists; 0 when none does.
dev_t nearestDevice(const QString &folder)
{
    QByteArray path;
    if (!toLocalPath(folder, path))
        return 0;
    struct stat sb;
    while (stat(path.constData(), &sb) != 0) {
        const qsizetype slash = path.lastIndexOf('/');
        if (slash <= 0)
            return 0;
        path.truncate(slash);
    }
    return sb.st_dev;
}

} // namespace

XTidyPass::XTidyPass() = default;

XTidyPass::~XTidyPass()
{
    // The last resort for copies staged for files the pass never reached (whoever ran it
    // should have abandoned them): a temporary copy never had a name and is never the only copy.
    for (const QByteArray &temporary : std::as_const(m_staged)) {
        if (!temporary.isEmpty() && temporary != kUnflushed)
            unlink(temporary.constData());
    }
    for (const FileSystem &fs : m_fileSystems)
        close(fs.fd);
    if (m_lockFd >= 0)
        close(m_lockFd);
}

int XTidyPass::flush()
{
    // A failure stays a failure for the rest of the pass: the file system reports a write error
    // to one flush only, and what it lost may be any file the pass wrote.
    bool failed = false;
    for (const FileSystem &fs : m_fileSystems) {
        if (syncfs(fs.fd) != 0)
            failed = true;
    }
    m_flushFailed = m_flushFailed || failed;
    if (!failed)
        removeMovedSources();
    return failed ? -1 : 0;
}

void XTidyPass::removeMovedSources()
{
    // The copies have their names on disk: only now may the sources go. A source that its
    // file system or folder will not let go (a read-only card) stays, as on Windows.
    for (const QString &source : std::as_const(m_sourcesToRemove)) {
        journalCrashPoint();
        QByteArray path;
        if (toLocalPath(source, path))
            unlink(path.constData());
    }
    m_sourcesToRemove.clear();
}

void XTidyPass::stage(const QList<XFileRecord *> &records, const QList<XJournalIntent> &intents)
{
    // Copies, and moves to another file system, are written under temporary names first, all
    // of the batch, then flushed together (one syncfs per file system): each then gets its name
    // in its execute step with its data on disk, and no file under a final name is ever partial.
    // Nothing of the batch is made before its intents are on disk; a move within one file
    // system needs nothing made here, and its batch's flush goes on while the pass works.
    bool waited = false;
    const auto intentsOnDisk = [&] {
        if (!waited && m_journal.isOpen() && awaitIntent(intents.constLast().iIntent) != 0)
            return false;
        waited = true;
        return true;
    };
    bool staged = false;
    bool stagedUnrecorded = false;
    // The file system a move into each folder lands on, looked up once per folder and batch: a
    // folder still to be made lies on the file system of the nearest one above it.
    QHash<QByteArray, dev_t> landing;
    for (int i = 0; i < records.size(); ++i) {
        XFileRecord *record = records.at(i);
        const XJournalIntent &intent = intents.at(i);
        if (intent.action == XJournalEntry::Retime || record->bSrcLink || !S_ISREG(record->srcState.uMode))
            continue;
        const int cut = int(intent.baTarget.lastIndexOf('/'));
        if (cut <= 0)
            continue;
        const bool moving = intent.action == XJournalEntry::Move;
        if (moving) {
            const QByteArray key = intent.baTarget.left(cut);
            auto known = landing.constFind(key);
            if (known == landing.constEnd()) {
                const QString folder = QFile::decodeName(key);
                dev_t device = enterFolder(folder);
                if (device == 0 && !QFileInfo::exists(folder))
                    device = nearestDevice(folder);
                known = landing.insert(key, device);
            }
            if (*known != 0 && uint64_t(*known) == record->uSrcDev)
                continue;
        }
        const QString dst = QFile::decodeName(intent.baTarget);
        const int slash = int(dst.lastIndexOf(QLatin1Char('/')));
        if (slash <= 0)
            continue;
        const QString folder = dst.left(slash);
        dev_t device = enterFolder(folder);
        if (device == 0 && !QFileInfo::exists(folder)) {
            if (!intentsOnDisk())
                return;
            if (!m_journal.isOpen() ? !QDir().mkpath(folder) : !m_journal.makeFolders(folder))
                continue;
            folderCreated(folder);
            device = m_folders.value(folder);
        }
        if (moving && (device == 0 || uint64_t(device) == record->uSrcDev))
            continue;
        if (!intentsOnDisk())
            return;
        QByteArray temporary;
        if (copyToTemporary(record->fiSrc.filePath(), dst, moving, temporary) == 0) {
            m_staged.insert(record, temporary);
            staged = true;
            // Which file is the pass's own, for an undo: its identity goes to the journal with
            // the batch's, on disk with the flush below, before any of them is named.
            XFileState state;
            if (m_journal.isOpen()
                && (!readFileState(temporary, state, false)
                    || m_journal.recordStaged(intent.iIntent, intent.baTarget, temporary, state) != 0))
                stagedUnrecorded = true;
        }
    }
    if (staged) {
        journalCrashPoint();
        const bool journalled = !m_journal.isOpen() || (!stagedUnrecorded && m_journal.sync() == 0);
        if (!journalled)
            m_journalFailed = true;
        if (flush() != 0 || !journalled) {
            // Data that may not be on disk never gets a name: these transfers fail.
            for (auto it = m_staged.begin(); it != m_staged.end(); ++it) {
                unlink(it.value().constData());
                it.value() = QByteArray(kUnflushed);
            }
        }
        journalCrashPoint();
    }
}

int XTidyPass::stageNow(const XFileRecord *record, const QString &src, const QString &dst, bool moving,
                        QByteArray &temporary)
{
    temporary.clear();
    QByteArray from;
    if (!toLocalPath(src, from))
        return errno;
    struct stat ls;
    const bool link = moving && lstat(from.constData(), &ls) == 0 && S_ISLNK(ls.st_mode);
    if (const int error = link ? platform::linkToTemporary(from, QFile::encodeName(dst), temporary)
                               : copyToTemporary(src, dst, moving, temporary))
        return error;
    const auto fail = [&](int error) {
        unlink(temporary.constData());
        temporary.clear();
        return error ? error : EIO;
    };
    XFileState state;
    if (!readFileState(temporary, state, false))
        return fail(errno);
    // A link's whole content is its entry, on disk with its file system's flush before the
    // source goes; a file's data is flushed here, before it has a name.
    if (!link) {
        const int fd = open(temporary.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            return fail(errno);
        const bool flushed = fdatasync(fd) == 0;
        const int error = errno;
        close(fd);
        if (!flushed)
            return fail(error);
    }
    if (m_journal.isOpen()
        && (m_journal.recordStaged(m_journal.intent(), QFile::encodeName(dst), temporary, state) != 0
            || m_journal.sync() != 0)) {
        m_journalFailed = true;
        return fail(EIO);
    }
    m_staged.insert(record, temporary);
    return 0;
}

int XTidyPass::transferCompanion(const QString &src, const QString &dst, bool moving)
{
    if (moving) {
        if (MoveFileExW(widePath(src), widePath(dst), 0))
            return 0;
        if (GetLastError() != EXDEV)
            return int(GetLastError());
    }
    QByteArray target;
    struct stat sb;
    if (toLocalPath(dst, target) && lstat(target.constData(), &sb) == 0)
        return EEXIST;
    QByteArray temporary;
    const int error = stageNow(nullptr, src, dst, moving, temporary);
    m_staged.remove(nullptr);
    if (error != 0)
        return error;
    if (!nameTemporary(temporary, dst)) {
        const int nameError = int(GetLastError());
        unlink(temporary.constData());
        return nameError;
    }
    if (moving)
        removeSourceLater(src);
    return 0;
}

void XTidyPass::dropStaged(const XFileRecord *record)
{
    const QByteArray temporary = m_staged.take(record);
    if (!temporary.isEmpty() && temporary != kUnflushed)
        unlink(temporary.constData());
}

void XTidyPass::keepDevice(int dirFd, dev_t device)
{
    for (const FileSystem &fs : m_fileSystems) {
        if (fs.device == device)
            return;
    }
    // A descriptor of its own: the caller closes dirFd, and syncfs reports the write errors
    // that happened after the descriptor was opened.
    const int fd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0)
        m_fileSystems.push_back({device, fd});
}

dev_t XTidyPass::enterFolder(const QString &folder)
{
    const auto known = m_folders.constFind(folder);
    if (known != m_folders.constEnd())
        return *known;
    dev_t &device = m_folders[folder];
    device = 0;
    QByteArray path;
    if (!toLocalPath(folder, path))
        return 0;
    const int fd = open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // Missing: created later (folderCreated). Unreadable: nothing can be recovered, but
        // its file system must still be flushed.
        if (errno != ENOENT)
            device = noteFolder(folder);
        return device;
    }
    struct stat sb;
    if (fstat(fd, &sb) == 0) {
        keepDevice(fd, sb.st_dev);
        device = sb.st_dev;
    }
    XSetAside::recover(fd, path, m_reports);
    close(fd);
    return device;
}

void XTidyPass::folderCreated(const QString &folder)
{
    m_folders.insert(folder, noteFolder(folder));
}

dev_t XTidyPass::noteFolder(const QString &folder)
{
    // The folder, or the nearest folder above it that opens, is on the same file system as the
    // files written below it.
    QByteArray path;
    if (!toLocalPath(folder, path))
        return 0;
    struct stat target;
    if (stat(path.constData(), &target) != 0)
        return 0;
    for (;;) {
        const int fd = open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            struct stat sb;
            if (fstat(fd, &sb) == 0 && sb.st_dev == target.st_dev)
                keepDevice(fd, sb.st_dev);
            close(fd);
            return target.st_dev;
        }
        const qsizetype slash = path.lastIndexOf('/');
        if (slash <= 0)
            return target.st_dev;
        path.truncate(slash);
    }
}

void XTidyPass::noteFileSystem(const QString &folder, dev_t device)
{
    for (const FileSystem &fs : m_fileSystems) {
        if (fs.device == device)
            return;
    }
    noteFolder(folder);
}

int XTidyPass::openJournal(const XPath &settings)
{
    // Two passes into one destination would settle their clashes against each other's half-done
    // work: the second is refused.
    if (m_lockFd < 0) {
        m_lockFd = XJournal::lockDestination(settings.OnlyModFileTime ? settings.SrcPath : settings.DstPath);
        if (m_lockFd < 0 && errno == EWOULDBLOCK) {
            m_destinationBusy = true;
            m_journalFailed = true;
            return -1;
        }
    }
    m_journalFailed = m_journal.open(settings) != 0;
    return m_journalFailed ? -1 : 0;
}

int XTidyPass::declare(const QList<XFileRecord *> &records, const XPath &settings)
{
    // The last batch's moved sources go first, once its names are on disk.
    if (!m_sourcesToRemove.isEmpty())
        flush();
    QList<XJournalIntent> intents;
    QList<XFileRecord *> owners;
    QElapsedTimer clock;
    clock.start();
    qint64 bytes = 0;
    // A move within one file system writes no data: its size does not fill the batch. A file
    // declared on its own fills no batch, and costs no look at the destination.
    const dev_t destination = settings.KeepSrcFile || records.size() < 2 ? 0 : nearestDevice(settings.DstPath);
    int taken = 0;
    for (XFileRecord *record : records) {
        if (taken > 0 && (taken >= kBatchFiles || bytes >= kBatchBytes || clock.elapsed() >= kBatchMilliseconds))
            break;
        ++taken;
        if (!record)
            continue;
        XJournalIntent intent;
        if (!record->plan(settings, intent))
            continue;
        if (intent.action == XJournalEntry::Copy
            || (intent.action == XJournalEntry::Move && (destination == 0 || record->uSrcDev != uint64_t(destination))))
            bytes += intent.state.iSize;
        intents.append(intent);
        owners.append(record);
    }
    if (m_journal.isOpen() && !m_journalFailed) {
        // Each photo's companions right after it, in the same write: a crash at any point then
        // leaves every companion where an undo looks for it, at its source or beside its photo.
        QList<XJournalIntent> all;
        QList<QByteArray> companionPaths;
        QList<int> photoAt;
        QList<QPair<int, const XFileRecord *>> companionAt;
        for (int i = 0; i < intents.size(); ++i) {
            photoAt.append(int(all.size()));
            all.append(intents.at(i));
            const qsizetype before = companionPaths.size();
            declareCompanions(settings, owners.at(i), intents.at(i), all, companionPaths);
            for (qsizetype c = before; c < companionPaths.size(); ++c)
                companionAt.append({int(all.size() - (companionPaths.size() - c)), owners.at(i)});
        }
        if (m_journal.declare(all) != 0) {
            m_journalFailed = true;
            return taken;
        }
        for (int i = 0; i < owners.size(); ++i) {
            intents[i].iIntent = all.at(photoAt.at(i)).iIntent;
            owners.at(i)->iIntent = intents.at(i).iIntent;
        }
        for (int c = 0; c < companionAt.size(); ++c) {
            m_companionIntents.insert(companionPaths.at(c), all.at(companionAt.at(c).first).iIntent);
            m_companionsOf[companionAt.at(c).second].append(companionPaths.at(c));
        }
    }
    stage(owners, intents);
    return taken;
}

void XTidyPass::declareCompanions(const XPath &settings, const XFileRecord *record, const XJournalIntent &intent,
                                  QList<XJournalIntent> &out, QList<QByteArray> &paths)
{
    if (!settings.MoreFileTypes || intent.action == XJournalEntry::Retime || intent.baTarget.isEmpty())
        return;
    XSidecars companions;
    companions.find(record->fiSrc.filePath(), &m_declaredCompanions);
    if (companions.isEmpty())
        return;
    const QString target = QFile::decodeName(intent.baTarget);
    const qsizetype slash = target.lastIndexOf(QLatin1Char('/'));
    const QString prefix = target.left(slash + 1);
    const QString photoName = target.mid(slash + 1);
    for (int i = 0; i < companions.size(); ++i) {
        const QByteArray source = QFile::encodeName(QFileInfo(companions.source(i)).absoluteFilePath());
        XFileState state;
        if (m_companionIntents.contains(source) || !readFileState(source, state, false))
            continue;
        XJournalIntent own;
        own.action = intent.action;
        own.source = XJournal::before(source, state);
        own.state = state;
        own.baTarget = QFile::encodeName(companions.target(i, prefix, photoName));
        // A companion keeps its times, moved or copied.
        own.nsNewModify = state.nsModify;
        out.append(own);
        paths.append(source);
    }
}

int XTidyPass::companionIntent(const QString &source, const QString &target, bool copy)
{
    if (!m_journal.isOpen())
        return 0;
    if (journalFailed())
        return -1;
    const QByteArray path = QFile::encodeName(QFileInfo(source).absoluteFilePath());
    int iIntent = m_companionIntents.take(path);
    if (iIntent <= 0) {
        // Found only now (made since its photo was declared): declared on its own, on disk
        // before it moves.
        XFileState state;
        if (!readFileState(path, state, false))
            return 0;
        XJournalIntent own;
        own.action = copy ? XJournalEntry::Copy : XJournalEntry::Move;
        own.source = XJournal::before(path, state);
        own.state = state;
        own.baTarget = QFile::encodeName(target);
        own.nsNewModify = state.nsModify;
        QList<XJournalIntent> one{own};
        if (m_journal.declare(one) != 0) {
            m_journalFailed = true;
            return -1;
        }
        iIntent = one.constFirst().iIntent;
    }
    return awaitIntent(iIntent) == 0 ? iIntent : -1;
}

void XTidyPass::settleCompanions(const XFileRecord *record)
{
    const QList<QByteArray> paths = m_companionsOf.take(record);
    if (paths.isEmpty())
        return;
    const int current = m_journal.intent();
    for (const QByteArray &path : paths) {
        const int iIntent = m_companionIntents.take(path);
        if (iIntent <= 0)
            continue;
        m_journal.setIntent(iIntent);
        m_journal.recordNothing();
    }
    m_journal.setIntent(current);
}

int XTidyPass::awaitOwnIntent(XFileRecord *record, const XPath &settings)
{
    if (!journalFailed() && m_journal.isOpen() && record->iIntent == 0)
        declare({record}, settings);
    if (!journalFailed())
        awaitIntent(record->iIntent);
    return journalFailed() ? -1 : 0;
}

int XTidyPass::awaitIntent(int iIntent)
{
    if (!m_journal.isOpen() || iIntent <= 0)
        return m_journalFailed ? -1 : 0;
    if (m_journalFailed || m_journal.awaitDeclared(iIntent) != 0) {
        m_journalFailed = true;
        return -1;
    }
    return 0;
}

void XTidyPass::abandon(const QList<XFileRecord *> &records)
{
    for (XFileRecord *record : records) {
        if (!record)
            continue;
        // Its staged copy goes before the pass reports: left, it would lie hidden in the
        // destination until a later pass or undo came by.
        dropStaged(record);
        settleCompanions(record);
        if (record->iPlanned == XFileRecord::kNotPlanned)
            continue;
        if (record->iIntent > 0) {
            m_journal.setIntent(record->iIntent);
            m_journal.recordNothing();
            m_journal.setIntent(0);
        }
        XFileRecord fresh;
        fresh.fiSrc = record->fiSrc;
        *record = fresh;
    }
}
