// The undo of completed steps declared in undosteps.h: a moved file taken back, a copy removed,
// times set back, a replaced file back from the trash, a created folder removed.

#include "history/undosteps.h"

#include <QFile>
#include <QSet>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/contents.h"
#include "platform/diskpath.h"
#include "platform/errortext.h"
#include "platform/trash.h"

namespace undo {

Outcome undoMoved(const XJournalEntry &e)
{
    const QByteArray &src = e.baPath;
    const QByteArray &dst = e.baTarget;
    XFileState d, s;
    const bool dstThere = platform::entryExists(dst);
    const bool dstOurs = dstThere && holdsPassFile(dst, e, d);
    QString why;
    XFileState own;
    if (dstOurs && S_ISLNK(d.uMode) && readFileState(src, own, false) && S_ISLNK(own.uMode)) {
        // A link moved to another file system is made anew there, and the old one goes once the
        // new one is on disk: cut short in between, the two name the same file.
        struct stat a, b;
        if (::stat(src.constData(), &a) != 0 || ::stat(dst.constData(), &b) != 0 || a.st_dev != b.st_dev
            || a.st_ino != b.st_ino)
            return {-1, QStringLiteral("原位置已被另一个文件占用，未覆盖")};
        if (::unlink(dst.constData()) != 0)
            return {-1, QStringLiteral("无法移回：") + errorText(errno)};
        if (restoreState(src, e, true, why) != 0)
            return {-1, QStringLiteral("已在原位置，但") + why};
        return {0, QStringLiteral("已在原位置")};
    }
    if (platform::entryExists(src)) {
        const bool readable = readFileState(src, s);
        const bool sameAsLeft = readable && s.uDev == e.uDev && s.uIno == e.uIno;
        const bool looksBack = readable && S_ISREG(s.uMode) && s.iSize == e.iSize
            && (s.nsModify == e.nsNewModify || s.nsModify == e.nsModify);
        if (dstOurs && sameAsLeft) {
            // One file under both names: a move by link and unlink was cut short.
            if (::unlink(dst.constData()) != 0)
                return {-1, QStringLiteral("无法移回：") + errorText(errno)};
        } else if (dstOurs && looksBack && !platform::sameBytes(src, dst, true)) {
            return {-1, QStringLiteral("原位置已被另一个文件占用，未覆盖")};
        } else if (dstOurs && looksBack) {
            // A move back between file systems was cut short after its copy was in place.
            if (::unlink(dst.constData()) != 0)
                return {-1, QStringLiteral("无法移回：") + errorText(errno)};
        } else if (!(sameAsLeft || looksBack)) {
            return {-1, QStringLiteral("原位置已被另一个文件占用，未覆盖")};
        }
        if (restoreState(src, e, true, why) != 0)
            return {-1, QStringLiteral("已在原位置，但") + why};
        return {0, QStringLiteral("已在原位置")};
    }
    if (!dstThere)
        return {1, QStringLiteral("整理后的文件已不在，无法移回")};
    if (!dstOurs)
        return {1, QStringLiteral("文件在整理后已改变，未移回")};
    if (moveBack(dst, src, why) != 0)
        return {-1, why};
    if (restoreState(src, e, true, why) != 0)
        return {-1, QStringLiteral("已移回，但") + why};
    return {0, QStringLiteral("已移回原位置")};
}

Outcome undoCopied(const XJournalEntry &e)
{
    const QByteArray &dst = e.baTarget;
    if (!platform::entryExists(dst))
        return {0, QStringLiteral("副本已不存在")};
    XFileState d, s;
    if (!holdsPassFile(dst, e, d) || !S_ISREG(d.uMode))
        return {1, QStringLiteral("副本在整理后已改变，未删除")};
    // Where the source went or changed, the copy may be the only one left of the photo.
    if (!readFileState(e.baPath, s) || !S_ISREG(s.uMode) || s.iSize != e.iSize || s.nsModify != e.nsModify
        || (s.uDev == d.uDev && s.uIno == d.uIno))
        return {1, QStringLiteral("原文件已不在或已改变，保留副本")};
    if (::unlink(dst.constData()) != 0)
        return {-1, QStringLiteral("无法删除副本：") + errorText(errno)};
    // Reading the source for the copy may have moved its access time on; it goes back too.
    if (s.nsAccess != e.nsAccess) {
        const timespec times[2] = {timespecOf(e.nsAccess), {0, UTIME_OMIT}};
        ::utimensat(AT_FDCWD, e.baPath.constData(), times, 0);
    }
    return {0, QStringLiteral("已删除副本")};
}

Outcome undoTimes(const XJournalEntry &e)
{
    XFileState s;
    if (!readFileState(e.baPath, s))
        return {1, QStringLiteral("文件已不存在")};
    if (!sameIdentity(s, e.uDev, e.uIno, e.iSize, e.nsNewModify) && !sameIdentity(s, e.uDev, e.uIno, e.iSize, e.nsModify))
        return {1, QStringLiteral("文件在整理后已改变，未恢复时间")};
    if (s.iSize != e.iSize || (s.nsModify != e.nsNewModify && s.nsModify != e.nsModify))
        return {1, QStringLiteral("文件在整理后已改变，未恢复时间")};
    QString why;
    if (restoreState(e.baPath, e, false, why) != 0)
        return {-1, why};
    return {0, QStringLiteral("已恢复原时间")};
}

bool sameFile(const XFileState &s, const XJournalEntry &e)
{
    return sameIdentity(s, e.uDev, e.uIno, e.iSize, e.nsNewModify);
}

Outcome undoReplaced(const XJournalEntry &e, const Chain &chain)
{
    const QByteArray &dst = e.baPath;
    const QByteArray &trashed = e.baTarget;
    if (trashed.isEmpty())
        return {1, QStringLiteral("被替换的文件已删除（该卷没有回收站），无法恢复")};
    XFileState d, t;
    const bool inTrash = readFileState(trashed, t, false);
    if (platform::entryExists(dst)) {
        if (readFileState(dst, d, false) && sameFile(d, e)) {
            // Restored by an earlier undo cut short before it removed the trash's record.
            if (!platform::entryExists(trashed))
                ::unlink(trashInfoOf(trashed).constData());
            return {0, QStringLiteral("已在原位置")};
        }
        if (chain.bTakenOn && !inTrash) {
            bool earlierFile = false;
            for (const XJournalEntry *before : chain.earlier)
                earlierFile = earlierFile || (isPassFile(d, *before) && sameFile(d, *before));
            if (earlierFile) {
                ::unlink(trashInfoOf(trashed).constData());
                return {0, QStringLiteral("已恢复，之后由更早的一步接着撤销")};
            }
        }
        return {-1, QStringLiteral("原位置已被另一个文件占用，未覆盖")};
    }
    if (!inTrash) {
        if (chain.bTakenOn) {
            // Put back by an undo cut short, and taken on already by the earlier step.
            ::unlink(trashInfoOf(trashed).constData());
            return {0, QStringLiteral("已恢复，之后由更早的一步接着撤销")};
        }
        return {1, QStringLiteral("回收站中已没有被替换的文件")};
    }
    if (!isPassFile(t, e))
        return {1, QStringLiteral("回收站中的文件已不是被替换的那个")};
    QString why;
    if (moveBack(trashed, dst, why) != 0)
        return {-1, why};
    ::unlink(trashInfoOf(trashed).constData());
    return {0, QStringLiteral("已从回收站恢复")};
}

Outcome undoFolder(const XJournalEntry &e)
{
    XFileState s;
    if (!readFileState(e.baPath, s, false))
        return {0, QStringLiteral("文件夹已不存在")};
    // A folder line carries no size or time to prove a remounted disk by; only an empty folder
    // is ever removed, so its inode is enough where the device number changed.
    if (!S_ISDIR(s.uMode) || s.uIno != e.uIno)
        return {1, QStringLiteral("已不是整理时创建的文件夹，保留")};
    if (::rmdir(e.baPath.constData()) == 0)
        return {0, QStringLiteral("已删除整理时创建的空文件夹")};
    if (errno == ENOTEMPTY || errno == EEXIST)
        return {1, QStringLiteral("文件夹不为空，保留")};
    return {-1, QStringLiteral("无法删除文件夹：") + errorText(errno)};
}

} // namespace undo
