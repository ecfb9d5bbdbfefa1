// The undo of a pass from its journal: each entry, newest first, put back only while the disk
// still holds what the pass left, the changes a crash cut short found by their identity.

#include "history/xundo.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QScopeGuard>
#include <QSet>

#include <algorithm>
#include <dirent.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "history/undoscope.h"
#include "history/undosteps.h"
#include "index/xlibraryindex.h"
#include "platform/crashpoint.h"
#include "platform/diskpath.h"
#include "platform/safetransfer.h"
#include "platform/setaside.h"
#include "platform/trash.h"

using namespace undo;

namespace {

QByteArray isoNow()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    gmtime_r(&ts.tv_sec, &t);
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09ldZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec);
    return QByteArray(text);
}

} // namespace

QString XUndoStep::path() const
{
    return QFile::decodeName(baPath);
}

QString XUndoStep::from() const
{
    return QFile::decodeName(baFrom);
}

int XUndo::open(const QString &file)
{
    m_strFile = file;
    m_strInfo.clear();
    m_entries.clear();
    iUndone = iRefused = iFailed = iFolders = iOutside = 0;
    m_bRefused = false;
    if (XJournal::read(file, m_info, &m_entries) != 0) {
        m_strInfo = unreadableJournalText(m_info.strError);
        return -1;
    }
    if (m_info.bUndone) {
        m_strInfo = alreadyUndoneText();
        return 1;
    }
    dropTornTail(m_entries, m_info.bFinished);
    attachIdentities(m_entries, m_info.iVersion);
    orderForUndo(m_entries);
    return 0;
}

int XUndo::count() const
{
    return int(m_entries.size());
}

QString XUndo::fileName() const
{
    return m_strFile;
}

const XJournalInfo &XUndo::journal() const
{
    return m_info;
}

QString XUndo::info() const
{
    return m_strInfo;
}

bool XUndo::refused() const
{
    return m_bRefused;
}

bool XUndo::stopped() const
{
    return m_bStopped;
}

/// What the walk of one run keeps across its steps.
struct XUndo::Walk {
    Scope scope;
    /// The earlier transfers and replacements of each name, for replacement chains.
    QHash<QByteArray, QList<int>> transfersTo, replacedAt;
    /// A replaced file can only come back once the file that took its name has gone: the code
    /// of the undo of the last transfer to each name, as the reverse walk meets them.
    QHash<QByteArray, int> transferCode;
    QSet<QByteArray> cleared;
    /// Folders where a dead pass may have set a file aside: looked at once more at the end.
    QSet<QByteArray> swept;
    /// The names the pass replaced (or, under overwrite, may have): their trash records.
    QSet<QByteArray> trashNames;
    bool overwrite = false;
    /// The files this pass replaced, by name: what an earlier undo may have put back already.
    QMultiHash<QByteArray, const XJournalEntry *> replacedIds;
    QSet<QByteArray> foldersBefore;
    QByteArray root;

    Walk(const QList<XJournalEntry> &entries, const XJournalInfo &info);
    bool holdsReplaced(const QByteArray &path) const;
};

XUndo::Walk::Walk(const QList<XJournalEntry> &entries, const XJournalInfo &info)
{
    scope.open(info);
    for (int i = 0; i < int(entries.size()); ++i) {
        const XJournalEntry &e = entries.at(i);
        if (e.kind == XJournalEntry::Moved || e.kind == XJournalEntry::Copied)
            transfersTo[e.baTarget].append(i);
        else if (e.kind == XJournalEntry::Replaced && !e.baTarget.isEmpty())
            replacedAt[e.baPath].append(i);
    }
    overwrite = info.settings.contains(QStringLiteral("exists=overwrite"));
    for (const XJournalEntry &e : entries) {
        if ((e.kind == XJournalEntry::Replaced && !e.baTarget.isEmpty()) || e.kind == XJournalEntry::Aside)
            replacedIds.insert(e.baPath, &e);
    }
    for (const XJournalEntry &e : entries) {
        if ((e.kind == XJournalEntry::Aside || e.kind == XJournalEntry::Replaced) && !earlierTransferOf(entries, e)) {
            // Every folder on the way down to it was there too.
            for (QByteArray up = platform::parentFolder(e.baPath); up.size() > 1 && !foldersBefore.contains(up);
                 up = platform::parentFolder(up))
                foldersBefore.insert(up);
        }
    }
    for (const QString &setting : info.settings) {
        if (setting.startsWith(QLatin1String("destination=")))
            root = QFile::encodeName(QDir::cleanPath(QDir::current().absoluteFilePath(setting.mid(12))));
    }
}

bool XUndo::Walk::holdsReplaced(const QByteArray &path) const
{
    XFileState s;
    if (!replacedIds.contains(path) || !readFileState(path, s, false))
        return false;
    for (const XJournalEntry *r : replacedIds.values(path)) {
        if (sameIdentity(s, r->uDev, r->uIno, r->iSize, r->nsNewModify))
            return true;
    }
    return false;
}

int XUndo::openAndLock(int &fd, int &lockFd)
{
    // The pass holds this lock until it has closed its journal, and so does an undo: a journal
    // still growing is not undone, nor one journal by two undos at once.
    QString why;
    fd = XJournal::openForReading(m_strFile, &why);
    if (fd < 0) {
        m_strInfo = unreadableJournalText(why);
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        m_strInfo = journalBusyText();
        return -1;
    }
    if (QFile::exists(XJournal::undoneMarker(m_strFile))) {
        ::close(fd);
        m_strInfo = alreadyUndoneText();
        return 1;
    }
    // Nor while another pass writes into the folder this one wrote to.
    QString lockedFolder;
    for (const QString &setting : std::as_const(m_info.settings)) {
        if (setting.startsWith(m_info.strMode == QLatin1String("times") ? QLatin1String("source=")
                                                                         : QLatin1String("destination=")))
            lockedFolder = setting.mid(setting.indexOf(QLatin1Char('=')) + 1);
    }
    lockFd = lockedFolder.isEmpty() ? -1 : XJournal::lockDestination(lockedFolder);
    if (lockFd < 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        m_strInfo = destinationBusyText();
        return -1;
    }
    return 0;
}

int XUndo::checkLines(int fd)
{
    // Read again now that it is held: what open() read may have been a pass's journal still
    // growing, or a file since replaced.
    if (XJournal::read(fd, m_strFile, m_info, &m_entries) != 0) {
        m_strInfo = unreadableJournalText(m_info.strError);
        return -1;
    }
    dropTornTail(m_entries, m_info.bFinished);
    // Every line is checked before the first change. The one damaged line a crash can leave
    // is the last: torn by the end of the file, or cut short by a full disk before the end line.
    const int lines = int(m_entries.size());
    for (int i = 0; i < lines; ++i) {
        const XJournalEntry &e = m_entries.at(i);
        const bool tail = i == lines - 1
            && (e.bTorn || (m_info.bFinished && !e.strProblem.contains(QLatin1String("CRLF"))));
        if (e.kind == XJournalEntry::Damaged && !tail) {
            m_strInfo = damagedLineText(e.iLine, e.strProblem);
            return -1;
        }
    }
    return 0;
}

QString XUndo::clearFolders(Walk &w, const XJournalEntry &e)
{
    // A dead pass's or undo's temporary copies in the folders of the step go first; one that
    // cannot go (a folder turned read-only) is out of place: the step fails.
    QString leftover;
    for (const QByteArray &folder : foldersOf(e)) {
        const QString why = clearDeadTemporaries(folder, w.cleared);
        if (leftover.isEmpty())
            leftover = why;
    }
    if ((e.kind == XJournalEntry::Intent && e.action != XJournalEntry::Retime) || e.kind == XJournalEntry::Aside
        || e.kind == XJournalEntry::Replaced) {
        const QByteArray &name = e.kind == XJournalEntry::Intent ? e.baTarget : e.baPath;
        w.swept.insert(platform::parentFolder(name));
        if (e.kind != XJournalEntry::Intent || w.overwrite)
            w.trashNames.insert(name);
    }
    return leftover;
}

bool XUndo::undoEntry(Walk &w, int i, const QString &outside, XUndoStep &step, Outcome &out)
{
    const XJournalEntry &e = m_entries.at(i);
    XFileState copyState;
    switch (e.kind) {
    case XJournalEntry::Moved:
        step.baFrom = e.baTarget;
        out = outside.isEmpty() ? undoMoved(e) : Outcome{1, outside};
        w.transferCode.insert(e.baTarget, out.iCode);
        break;
    case XJournalEntry::Copied:
        step.baPath = e.baTarget;
        step.baFrom = e.baPath;
        // The copy's own identity comes first: a copy that a later copy replaced is also a
        // replaced file, and once back from the trash it is this step's to remove. Another
        // replaced file under the name is one an earlier undo of the pass put back already.
        out = !outside.isEmpty() ? Outcome{1, outside}
            : w.holdsReplaced(e.baTarget) && !holdsPassFile(e.baTarget, e, copyState)
            ? Outcome{0, QStringLiteral("副本已不存在")}
            : undoCopied(e);
        w.transferCode.insert(e.baTarget, out.iCode);
        break;
    case XJournalEntry::Times:
        out = outside.isEmpty() ? undoTimes(e) : Outcome{1, outside};
        break;
    case XJournalEntry::Replaced:
        step.baFrom = e.baTarget;
        out = undoReplacedStep(w, i, outside);
        break;
    case XJournalEntry::Folder:
        out = outside.isEmpty() ? undoFolder(e) : Outcome{1, outside};
        break;
    case XJournalEntry::Damaged:
        out = {1, QStringLiteral("日志第%1行不完整或已损坏，无法撤销").arg(e.iLine)};
        break;
    case XJournalEntry::Intent:
        if (e.action != XJournalEntry::Retime) {
            step.baFrom = e.baTarget;
            if (e.action == XJournalEntry::Copy) {
                step.baPath = e.baTarget;
                step.baFrom = e.baPath;
            }
        }
        out = outside.isEmpty() ? resolveIntent(e, m_info.nsStart, w.cleared, w.root) : Outcome{1, outside};
        if (e.action != XJournalEntry::Retime)
            w.transferCode.insert(e.baTarget, out.iCode);
        break;
    case XJournalEntry::Aside:
        step.baFrom = e.baTarget;
        out = outside.isEmpty() ? resolveAside(e, earlierTransferOf(m_entries, e)) : Outcome{1, outside};
        break;
    case XJournalEntry::None:
    case XJournalEntry::Staged:
        return false;
    }
    return true;
}

Outcome XUndo::undoReplacedStep(Walk &w, int i, const QString &outside)
{
    const XJournalEntry &e = m_entries.at(i);
    const int before = w.transferCode.take(e.baPath);
    if (!outside.isEmpty())
        return {1, outside};
    if (before != 0 && !e.baTarget.isEmpty() && !w.holdsReplaced(e.baPath))
        return {before, QStringLiteral("替换它的文件未撤销，被替换的文件留在回收站")};
    Chain chain;
    for (const int j : w.transfersTo.value(e.baPath)) {
        const XJournalEntry &t = m_entries.at(j);
        chain.bTakenOn = chain.bTakenOn
            || (j < i && t.uDev == e.uDev && t.uIno == e.uIno && t.iSize == e.iSize && t.nsNewModify == e.nsNewModify);
    }
    for (const int j : w.replacedAt.value(e.baPath)) {
        if (j < i)
            chain.earlier.append(&m_entries.at(j));
    }
    return undoReplaced(e, chain);
}

void XUndo::walkBack(Walk &w, const Reporter &report, const std::function<bool()> &stop)
{
    t_foldersBeforePass = &w.foldersBefore;
    const auto forget = qScopeGuard([] { t_foldersBeforePass = nullptr; });
    const int total = int(m_entries.size());
    for (int i = total - 1; i >= 0; --i) {
        if (stop && stop()) {
            m_bStopped = true;
            break;
        }
        const XJournalEntry &e = m_entries.at(i);
        Outcome out{1, QString()};
        XUndoStep step;
        step.kind = e.kind;
        step.iIndex = total - i;
        step.iCount = total;
        step.iLine = e.iLine;
        step.strWhat = whatOf(e);
        journalCrashPoint();
        step.baPath = e.baPath;
        const QString outside = scopeProblem(w.scope, e);
        const QString leftover = outside.isEmpty() ? clearFolders(w, e) : QString();
        if (!undoEntry(w, i, outside, step, out))
            continue;
        if (!leftover.isEmpty())
            out = {-1, out.iCode == 0 || out.strInfo.isEmpty() ? leftover : out.strInfo + QStringLiteral("；") + leftover};
        step.iCode = out.iCode;
        step.strInfo = out.strInfo;
        if (!outside.isEmpty())
            ++iOutside;
        tally(step, report);
    }
}

void XUndo::tally(const XUndoStep &step, const Reporter &report)
{
    if (step.iCode == 0)
        ++(step.kind == XJournalEntry::Folder ? iFolders : iUndone);
    else if (step.iCode > 0)
        ++iRefused;
    else
        ++iFailed;
    if (report)
        report(step);
}

void XUndo::reportLeftovers(const Walk &w, const Reporter &report)
{
    const int total = int(m_entries.size());
    // One failed step for what is out of place at the end, named by where it lies.
    const auto fail = [&](XJournalEntry::Kind kind, const QByteArray &where, const QString &problem) {
        XUndoStep step;
        step.kind = kind;
        step.iIndex = step.iCount = total;
        step.strWhat = whatOf(XJournalEntry::Replaced);
        step.baPath = where;
        step.iCode = -1;
        step.strInfo = problem;
        tally(step, report);
    };
    // What dead passes set aside in the folders of the pass and could not be put back (its
    // name is still taken) is out of place: each one fails, and the journal stays to be undone.
    // So is a record the pass left half done in a trash (a kill while the replaced file went
    // there): those naming the pass's files, or under its own temporary names, are removed.
    if (!w.trashNames.isEmpty()) {
        QSet<QByteArray> trashes;
        for (const QByteArray &name : std::as_const(w.trashNames)) {
            for (const QByteArray &trash : trashesFor(name))
                trashes.insert(trash);
        }
        for (const QByteArray &trash : std::as_const(trashes)) {
            const QString problem = clearHalfWrittenRecords(trash, w.trashNames);
            if (!problem.isEmpty())
                fail(XJournalEntry::Replaced, trash, problem);
        }
    }
    for (const QByteArray &folder : std::as_const(w.swept)) {
        for (const QString &problem : XSetAside::recoverFolder(folder))
            fail(XJournalEntry::Aside, folder, problem);
    }
}

void XUndo::updateLibraryIndex(const Walk &w)
{
    // The library's index, when it has one, takes out the rows of what the undo took away (and
    // reads again what it put back), so that it matches the disk.
    if (w.root.isEmpty())
        return;
    QList<QByteArray> libraryPaths;
    for (const XJournalEntry &e : std::as_const(m_entries)) {
        if (e.kind == XJournalEntry::Moved || e.kind == XJournalEntry::Copied || e.kind == XJournalEntry::Intent)
            libraryPaths.append(e.baTarget);
        else if (e.kind == XJournalEntry::Replaced)
            libraryPaths.append(e.baPath);
    }
    XLibraryIndex::recheckPaths(QFile::decodeName(w.root), libraryPaths);
}

int XUndo::finish()
{
    if (m_bStopped) {
        m_strInfo = stoppedText();
        return -1;
    }
    if (iFailed != 0 || iOutside != 0) {
        if (iOutside > 0)
            m_strInfo = outsideText(iOutside);
        return -1;
    }
    // Written only now: an undo cut short leaves the journal to be undone again, and every
    // step above finds what the earlier run already did.
    const QByteArray marker = QFile::encodeName(XJournal::undoneMarker(m_strFile));
    const int out = ::open(marker.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0) {
        const QByteArray line = "undone\tfinished=" + isoNow() + "\tundone=" + QByteArray::number(iUndone)
            + "\trefused=" + QByteArray::number(iRefused) + '\n';
        const bool ok = ::write(out, line.constData(), size_t(line.size())) == line.size() && ::fdatasync(out) == 0;
        ::close(out);
        if (ok) {
            platform::syncFolder(platform::parentFolder(marker));
            return 0;
        }
    }
    m_strInfo = unmarkedText();
    return -1;
}

int XUndo::run(const Reporter &report, const std::function<bool()> &stop)
{
    iUndone = iRefused = iFailed = iFolders = iOutside = 0;
    m_bRefused = true;
    m_bStopped = false;
    int fd = -1;
    int lockFd = -1;
    const auto unlock = qScopeGuard([&lockFd] {
        if (lockFd >= 0)
            ::close(lockFd);
    });
    const int held = openAndLock(fd, lockFd);
    if (held != 0)
        return held;
    if (checkLines(fd) != 0) {
        ::close(fd);
        return -1;
    }
    attachIdentities(m_entries, m_info.iVersion);
    orderForUndo(m_entries);
    m_bRefused = false;
    m_strInfo.clear();

    Walk walk(m_entries, m_info);
    walkBack(walk, report, stop);
    if (!m_bStopped)
        reportLeftovers(walk, report);
    updateLibraryIndex(walk);
    const int code = finish();
    ::close(fd);
    return code;
}
