// The file verbs of an undo declared in undosteps.h: the identity of a file the journal names,
// the old times and permission bits given back, and a file moved back without replacing any.

#include "history/undosteps.h"

#include <QFile>
#include <QSet>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ctime>
#include <sys/xattr.h>

#include "platform/diskpath.h"
#include "platform/errortext.h"
#include "platform/safetransfer.h"
#include "platform/win32types.h"

namespace undo {

/// The file a journal line identifies: the same inode on the same device; or, where the same
/// disk was mounted again under another device number (a loop device, a USB disk on another
/// port), the same inode with the same size and modification time to the nanosecond. Every
/// identity an undo compares goes through here.
bool sameIdentity(const XFileState &s, uint64_t dev, uint64_t ino, int64_t size, int64_t mtime)
{
    return s.uIno == ino && (s.uDev == dev || (s.iSize == size && s.nsModify == mtime));
}

/// The file the pass left, as it left it (its state read without following a link).
bool isPassFile(const XFileState &s, const XJournalEntry &e)
{
    return sameIdentity(s, e.uDev, e.uIno, e.iSize, e.nsNewModify) && s.iSize == e.iSize
        && s.nsModify == e.nsNewModify;
}

/// The entry at path is the file e's completion says the pass left there. Never read through
/// a link: a link the user left under the name is not the file it points at. A journal that
/// did not record a moved link's own identity (before version 3) is not trusted with a link.
bool holdsPassFile(const QByteArray &path, const XJournalEntry &e, XFileState &d)
{
    return readFileState(path, d, false) && isPassFile(d, e) && (!S_ISLNK(d.uMode) || e.bIdentityRecorded);
}

/// A copy the pass staged for the intent e: an identity of its "staged" lines, the copy's time
/// still the source's or already the new one; or a link it made anew on another file system
/// (a link's own identity, which the pass never changes).
bool isStagedCopy(const XFileState &c, const XJournalEntry &e)
{
    if (S_ISLNK(c.uMode)) {
        for (const XFileState &st : e.stagedCopies) {
            if (sameIdentity(c, st.uDev, st.uIno, st.iSize, st.nsModify))
                return true;
        }
        return false;
    }
    if (!S_ISREG(c.uMode) || c.iSize != e.iSize)
        return false;
    for (const XFileState &st : e.stagedCopies) {
        if (sameIdentity(c, st.uDev, st.uIno, st.iSize, st.nsModify) || sameIdentity(c, st.uDev, st.uIno, e.iSize, e.nsModify)
            || sameIdentity(c, st.uDev, st.uIno, e.iSize, e.nsNewModify))
            return true;
    }
    return false;
}

timespec timespecOf(int64_t ns)
{
    int64_t s = ns / 1000000000;
    int64_t r = ns % 1000000000;
    if (r < 0) {
        --s;
        r += 1000000000;
    }
    timespec ts;
    ts.tv_sec = time_t(s);
    ts.tv_nsec = long(r);
    return ts;
}

/// Gives path the times (and with mode, the permission bits) the source had before the pass.
/// A link is given its own times back and is never followed: what it names lies outside the
/// pass. 0, or -1 with the reason.
int restoreState(const QByteArray &path, const XJournalEntry &e, bool mode, QString &why)
{
    XFileState now;
    if (!readFileState(path, now, false)) {
        why = QStringLiteral("无法读取文件状态：") + errorText(errno);
        return -1;
    }
    const bool link = S_ISLNK(now.uMode);
    // A read-only mode does not stop the times that follow: their owner may always set them.
    if (mode && !link && (now.uMode & 07777) != (e.uMode & 07777) && ::chmod(path.constData(), e.uMode & 07777) != 0) {
        why = QStringLiteral("无法恢复权限：") + errorText(errno);
        return -1;
    }
    if (now.nsModify != e.nsModify || now.nsAccess != e.nsAccess) {
        const timespec times[2] = {timespecOf(e.nsAccess), timespecOf(e.nsModify)};
        if (::utimensat(AT_FDCWD, path.constData(), times, link ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
            why = QStringLiteral("无法恢复时间：") + errorText(errno);
            return -1;
        }
    }
    // Only NTFS (through ntfs-3g) lets Linux set a creation time; elsewhere it stays as the
    // move left it, which a rename within one file system does not change.
    if (e.nsCreate != kJournalNoTime && now.nsCreate != kJournalNoTime && now.nsCreate != e.nsCreate) {
        uint64_t ticks = uint64_t(e.nsCreate / 100 + 116444736000000000LL);
        unsigned char value[8];
        for (unsigned char &byte : value) {
            byte = static_cast<unsigned char>(ticks & 0xFF);
            ticks >>= 8;
        }
        if ((link ? ::lsetxattr : ::setxattr)(path.constData(), "system.ntfs_crtime", value, sizeof value, 0) != 0) { }
    }
    return 0;
}

/// Moves from to to, never replacing anything at to; a move between file systems copies, flushes,
/// and only then removes from. 0, or -1 with the reason.
int moveBack(const QByteArray &from, const QByteArray &to, QString &why)
{
    const auto refuse = [&why](int error) {
        why = error == EEXIST ? QStringLiteral("原位置已被另一个文件占用，未覆盖")
                              : QStringLiteral("无法移回：") + errorText(error);
        return -1;
    };
    // Names that survive the trip through QString may also be moved between file systems;
    // others only within one.
    const bool wide = QFile::encodeName(QFile::decodeName(from)) == from && QFile::encodeName(QFile::decodeName(to)) == to;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (platform::moveFile(from, to, wide ? MOVEFILE_COPY_ALLOWED : 0))
            return 0;
        const int error = errno;
        if (!wide && error == EXDEV) {
            why = QStringLiteral("无法跨文件系统移回不是 UTF-8 的文件名");
            return -1;
        }
        if (error != ENOENT || attempt > 0 || !platform::entryExists(from))
            return refuse(error);
        if (!platform::makeFolderTree(platform::parentFolder(to), 0777, platform::Existing::Entry))
            return refuse(errno);
    }
    return refuse(ENOENT);
}

} // namespace undo
