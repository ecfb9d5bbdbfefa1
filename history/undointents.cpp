// The resolution of what a crash left open, declared in undosteps.h: an intent without a
// completion and a file set aside without its "replaced" line, found on the disk by identity;
// and the temporary copies of dead passes cleared from the folders a step handles.

#include "history/undosteps.h"

#include <QFile>
#include <QSet>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QList>

#include <algorithm>
#include <climits>
#include <dirent.h>

#include "platform/contents.h"
#include "platform/diskpath.h"
#include "platform/errortext.h"
#include "platform/leftovers.h"
#include "platform/setaside.h"
#include "platform/trash.h"

namespace undo {

/// The entries of folder (names only, "." and ".." left out); empty when it cannot be read.
QList<QByteArray> folderEntries(const QByteArray &folder)
{
    QList<QByteArray> names;
    DIR *dir = ::opendir(folder.constData());
    if (!dir)
        return names;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    ::closedir(dir);
    return names;
}

/// Whether entry is name or a numbered form of it ("photo-3.jpg" for "photo.jpg", "scan-2" for
/// "scan"): where the rename option may have put a file planned under name.
bool isNameOrNumbered(const QByteArray &entry, const QByteArray &name)
{
    if (entry == name)
        return true;
    const auto numbered = [&entry](const QByteArray &stem, const QByteArray &ext) {
        if (!entry.startsWith(stem + '-') || !entry.endsWith(ext))
            return false;
        const QByteArray number = entry.mid(stem.size() + 1, entry.size() - stem.size() - 1 - ext.size());
        return !number.isEmpty()
            && std::all_of(number.cbegin(), number.cend(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const int dot = name.lastIndexOf('.');
    if (dot <= 0)
        return numbered(name, QByteArray());
    if (numbered(name.left(dot), name.mid(dot)))
        return true;
    // A companion named after its photo's whole name (IMG_1.CR2.xmp) follows the photo's number
    // (IMG_1-2.CR2.xmp): the number may stand before an earlier suffix.
    for (int at = name.indexOf('.', 1); at > 0 && at < dot; at = name.indexOf('.', at + 1)) {
        if (numbered(name.left(at), name.mid(at)))
            return true;
    }
    return false;
}

/// Removes the temporary copies that dead passes or undos left in folder (a copy staged for a
/// file the pass never reached, a move between file systems cut short), once per folder and
/// run: they are never the only copy of a photo, whose source goes only once the copy has its
/// name. Returns why one of them could not be removed (the first), or an empty text; on later
/// calls for the folder always an empty text.
QString clearDeadTemporaries(const QByteArray &folder, QSet<QByteArray> &cleared)
{
    if (cleared.contains(folder))
        return QString();
    cleared.insert(folder);
    QString why;
    for (const QByteArray &name : folderEntries(folder)) {
        QByteArray mark;
        if (isTemporaryName(name, &mark) && !processMarkAlive(mark)
            && ::unlink((folder + '/' + name).constData()) != 0 && errno != ENOENT && why.isEmpty())
            why = QStringLiteral("未能删除中断的整理留下的临时文件 %1（%2）")
                      .arg(QFile::decodeName(folder + '/' + name), reasonText(errno));
    }
    return why;
}

/// The folders a step of e puts files back into or takes them from, where a dead pass or
/// undo may have left temporary copies.
QList<QByteArray> foldersOf(const XJournalEntry &e)
{
    switch (e.kind) {
    case XJournalEntry::Moved:
        return {platform::parentFolder(e.baPath), platform::parentFolder(e.baTarget)};
    case XJournalEntry::Copied:
        return {platform::parentFolder(e.baTarget)};
    case XJournalEntry::Intent:
        if (e.action == XJournalEntry::Retime)
            return {};
        return {platform::parentFolder(e.baPath), platform::parentFolder(e.baTarget)};
    case XJournalEntry::Folder:
        return {e.baPath};
    case XJournalEntry::Replaced:
    case XJournalEntry::Aside:
        return {platform::parentFolder(e.baPath)};
    case XJournalEntry::Times:
    case XJournalEntry::Staged:
    case XJournalEntry::Damaged:
    case XJournalEntry::None:
        break;
    }
    return {};
}

/// File-system times come from a coarser clock than the journal's start time.
constexpr int64_t kClockSlack = 1000000000;
/// How far behind the journal's start a folder the pass made may be born: the kernel stamps
/// files from a clock that lags the precise one by at most a tick (10 ms at the slowest), and
/// FAT keeps creation times to 10 ms. A second, as above, would take a folder the user made
/// just before the pass for one of the pass's.
constexpr int64_t kBirthSlack = 50000000;

int64_t changeTimeNs(const QByteArray &path)
{
    struct stat sb;
    if (::lstat(path.constData(), &sb) != 0)
        return INT64_MIN;
    return int64_t(sb.st_ctim.tv_sec) * 1000000000 + sb.st_ctim.tv_nsec;
}

/// The folders the journal proves were there before the pass, for the undo running on this
/// thread: those holding a file the pass replaced that it had not put there itself (the pass
/// cannot have replaced a user's file in a folder of its own making). Set by XUndo::run.
thread_local const QSet<QByteArray> *t_foldersBeforePass = nullptr;

/// Removes the empty folders the pass created on the way to a file it never completed (their
/// lines may be missing): from the file's folder up, only folders born after the pass began,
/// never the destination root or above.
void removeFoldersOfPass(const QByteArray &folder, const QByteArray &root, int64_t nsStart)
{
    QByteArray path = folder;
    while (path.size() > root.size() && path.startsWith(root + '/')) {
        if (t_foldersBeforePass && t_foldersBeforePass->contains(path))
            return;
        XFileState s;
        if (readFileState(path, s, false)
            && (!S_ISDIR(s.uMode) || s.nsCreate == kJournalNoTime || s.nsCreate < nsStart - kBirthSlack
                || ::rmdir(path.constData()) != 0))
            return;
        path = platform::parentFolder(path);
    }
}

Outcome resolveIntentFile(const XJournalEntry &e, int64_t nsStart, QSet<QByteArray> &cleared);

Outcome resolveIntent(const XJournalEntry &e, int64_t nsStart, QSet<QByteArray> &cleared, const QByteArray &root)
{
    Outcome out = resolveIntentFile(e, nsStart, cleared);
    if (out.iCode == 0 && e.action != XJournalEntry::Retime) {
        // A file the pass set aside before it died, whose line never made it to the journal:
        // back under its name, now that the photo has left it. A pass entering the folder
        // does just that with a dead pass's left-overs.
        // Only a spare of this file's own name, and only once the name is free: while another
        // file of the pass holds it (two photos of one name under overwrite), that file's own
        // step frees it later. What is still set aside when the undo ends is reported then.
        XSetAside::putBackSetAsides(platform::parentFolder(e.baTarget), platform::fileName(e.baTarget));
    }
    if (out.iCode == 0 && e.action != XJournalEntry::Retime && !root.isEmpty())
        removeFoldersOfPass(platform::parentFolder(e.baTarget), root, nsStart);
    return out;
}

/// An intent without a completion: the pass died (or the power went) somewhere around the change.
/// Where the file is, the disk tells: at its source (same file), at its planned name or a
/// numbered form of it (a rename keeps the inode; a copy across file systems is recognised by
/// size, time, bytes and by having been made during the pass), never under a temporary name.
Outcome resolveIntentFile(const XJournalEntry &e, int64_t nsStart, QSet<QByteArray> &cleared)
{
    const QByteArray &src = e.baPath;
    XFileState s;
    const bool srcThere = readFileState(src, s, false);
    // The source's own inode (a retimed file may carry its new time already).
    const auto isSource = [&e](const XFileState &x) {
        return sameIdentity(x, e.uDev, e.uIno, e.iSize, e.nsModify) || sameIdentity(x, e.uDev, e.uIno, e.iSize, e.nsNewModify);
    };
    const bool sameSource = srcThere && (s.uDev == e.uDev ? s.uIno == e.uIno : isSource(s));
    QString why;
    if (e.action == XJournalEntry::Retime) {
        if (!srcThere)
            return {1, QStringLiteral("文件已不存在")};
        if (!sameSource)
            return {1, QStringLiteral("文件在整理后已改变，未恢复时间")};
        if (restoreState(src, e, false, why) != 0)
            return {-1, why};
        return {0, QStringLiteral("已恢复原时间")};
    }
    const QByteArray folder = platform::parentFolder(e.baTarget);
    const QByteArray name = platform::fileName(e.baTarget);
    clearDeadTemporaries(platform::parentFolder(src), cleared);
    QList<QByteArray> candidates;
    for (const QByteArray &entry : folderEntries(folder)) {
        if (isNameOrNumbered(entry, name))
            candidates.append(folder + '/' + entry);
    }
    // A copy this pass made of the source: what a copy, or a move across file systems cut short
    // before the source went, left. Only the journal proves a file the pass's own: the identity
    // of each copy it staged is on disk before that copy has a name. A file of the same bytes
    // that the journal does not know (the library's own, a second photo of the same bytes moved
    // there) is kept. A journal from before those records (version 2) is settled as it always
    // was: by the bytes and a status change since the pass began.
    const auto isCopyOfSource = [&](const QByteArray &path) {
        XFileState c;
        if (!readFileState(path, c, false) || (c.uDev == s.uDev && c.uIno == s.uIno))
            return false;
        // A link moved to another file system is made anew there: while the old one stands at
        // the source, the new one is only a second link to the same file.
        if (S_ISLNK(c.uMode))
            return e.bIdentityRecorded && S_ISLNK(s.uMode) && isStagedCopy(c, e);
        if (!S_ISREG(c.uMode) || c.iSize != e.iSize)
            return false;
        if (e.bIdentityRecorded ? !isStagedCopy(c, e) : changeTimeNs(path) < nsStart - kClockSlack)
            return false;
        return platform::sameBytes(src, path, true);
    };
    // Whether the planned name holds a file the undo leaves alone, for the step's report.
    const auto keptNote = [&]() {
        XFileState c;
        return readFileState(e.baTarget, c, false) ? QStringLiteral("；目标处的文件不是这次整理写的，保留") : QString();
    };
    // A move back between file systems gives the source a new inode: a regular file of the
    // source's size and time at the source is the photo back (its bytes are compared before
    // any copy of it goes).
    const bool looksBack = srcThere && S_ISREG(s.uMode) && s.iSize == e.iSize
        && (s.nsModify == e.nsModify || s.nsModify == e.nsNewModify);
    if (e.action == XJournalEntry::Copy || sameSource || looksBack) {
        if (srcThere && !sameSource && !looksBack)
            return {1, QStringLiteral("原文件已不在或已改变，保留副本")};
        if (!srcThere)
            return {1, QStringLiteral("原文件已不在，保留可能的副本")};
        clearDeadTemporaries(folder, cleared);
        int removed = 0;
        for (const QByteArray &path : std::as_const(candidates)) {
            if (!isCopyOfSource(path))
                continue;
            if (::unlink(path.constData()) != 0)
                return {-1, QStringLiteral("无法删除副本：") + errorText(errno)};
            ++removed;
        }
        if (e.action == XJournalEntry::Move && restoreState(src, e, true, why) != 0)
            return {-1, QStringLiteral("已在原位置，但") + why};
        if (e.action == XJournalEntry::Copy)
            return {0, (removed ? QStringLiteral("已删除中断的整理留下的副本") : QStringLiteral("副本未曾写成")) + keptNote()};
        return {0, QStringLiteral("已在原位置") + keptNote()};
    }
    if (srcThere)
        return {-1, QStringLiteral("原位置已被另一个文件占用，未覆盖")};
    // The source is gone: the file went to the destination folder.
    for (const QByteArray &path : std::as_const(candidates)) {
        XFileState c;
        if (!readFileState(path, c, false))
            continue;
        // The source itself, renamed within its file system; or a copy the journal proves the
        // pass's (before version 3: a file of the source's size and time made during the pass).
        const bool found = c.uDev == e.uDev ? c.uIno == e.uIno
            : isSource(c) || (e.bIdentityRecorded
                                  ? isStagedCopy(c, e)
                                  : S_ISREG(c.uMode) && c.iSize == e.iSize
                                      && (c.nsModify == e.nsModify || c.nsModify == e.nsNewModify)
                                      && changeTimeNs(path) >= nsStart - kClockSlack);
        if (!found)
            continue;
        if (moveBack(path, src, why) != 0)
            return {-1, why};
        if (restoreState(src, e, true, why) != 0)
            return {-1, QStringLiteral("已移回，但") + why};
        return {0, QStringLiteral("已移回原位置")};
    }
    return {1, QStringLiteral("整理后的文件已不在，无法移回") + keptNote()};
}

/// A file set aside to be replaced, when the pass died before it recorded where it went: still
/// under its hidden name, back under its own, or in the trash (found by its identity).
Outcome resolveAside(const XJournalEntry &e, const XJournalEntry *takenOn)
{
    const QByteArray &dst = e.baPath;
    const QByteArray &spare = e.baTarget;
    XFileState t, d;
    QString why;
    const auto isIt = [&e](const XFileState &x) { return sameIdentity(x, e.uDev, e.uIno, e.iSize, e.nsNewModify); };
    if (readFileState(dst, d, false) && isIt(d))
        return {0, QStringLiteral("已在原位置")};
    QByteArray from;
    if (readFileState(spare, t, false) && isIt(t)) {
        from = spare;
    } else {
        // The trashes it may be in: the home trash, and those of its volume's top folder (any
        // folder above it on the same file system, as the freedesktop rules place them). The
        // volume is the one the name's folder is on now: that folder may be gone (an undo
        // removes the empty folders of a pass) and the device number may have changed since.
        QList<QByteArray> trashes;
        for (const QByteArray &trash : trashesFor(dst, true))
            trashes << trash + "/files";
        for (const QByteArray &files : std::as_const(trashes)) {
            for (const QByteArray &name : folderEntries(files)) {
                XFileState c;
                if (readFileState(files + '/' + name, c, false) && isIt(c)) {
                    from = files + '/' + name;
                    break;
                }
            }
            if (!from.isEmpty())
                break;
        }
    }
    if (from.isEmpty()) {
        // The file set aside was one the pass had put under this name itself (a second photo
        // of the name replaced the first): an undo cut short put it back, and the earlier
        // step has taken it on already, back to its source or removed as a copy.
        XFileState back;
        if (takenOn
            && (takenOn->kind == XJournalEntry::Copied
                || (takenOn->kind == XJournalEntry::Intent && takenOn->action == XJournalEntry::Copy)
                || (readFileState(takenOn->baPath, back, false)
                    && (sameIdentity(back, e.uDev, e.uIno, e.iSize, e.nsNewModify)
                        || sameIdentity(back, e.uDev, e.uIno, e.iSize, takenOn->nsModify)
                        // a move to another file system: the file set aside was its copy, and
                        // the photo itself stands at its source
                        || (S_ISREG(back.uMode) && back.iSize == e.iSize)))))
            return {0, QStringLiteral("已恢复，之后由更早的一步接着撤销")};
        return {1, QStringLiteral("被替换的文件已不在，无法恢复")};
    }
    if (platform::entryExists(dst))
        return {-1, QStringLiteral("原位置已被另一个文件占用，未覆盖")};
    if (moveBack(from, dst, why) != 0)
        return {-1, why};
    if (from == spare)
        ::unlink((spare + ".name").constData());
    else
        ::unlink(trashInfoOf(from).constData());
    return {0, from == spare ? QStringLiteral("已放回原名") : QStringLiteral("已从回收站恢复")};
}

} // namespace undo
