// The undo of a pass from its journal: each entry, newest first, put back only while the disk
// still holds what the pass left, the changes a crash cut short found by their identity.

#include "history/xundo.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QScopeGuard>
#include <QSet>
#include <QStandardPaths>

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
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "engine/xtidypass.h"
#include "index/xlibraryindex.h"
#include "platform/trash.h"
#include "platform/win32.h"

namespace {

QString errorText(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}

bool present(const QByteArray &path)
{
    struct stat sb;
    return ::lstat(path.constData(), &sb) == 0;
}

QByteArray parentOf(const QByteArray &path)
{
    const int slash = path.lastIndexOf('/');
    return slash <= 0 ? QByteArrayLiteral("/") : path.left(slash);
}

QByteArray baseName(const QByteArray &path)
{
    return path.mid(path.lastIndexOf('/') + 1);
}

/// The folder again with its missing parents, as a restored file needs it: a user may have
/// removed the emptied source folder after the tidy.
bool makeFolderTree(const QByteArray &path)
{
    if (::mkdir(path.constData(), 0777) == 0)
        return true;
    if (errno == EEXIST)
        return true;
    if (errno != ENOENT)
        return false;
    const QByteArray parent = parentOf(path);
    if (parent == path || !makeFolderTree(parent))
        return false;
    return ::mkdir(path.constData(), 0777) == 0 || errno == EEXIST;
}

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
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Names that survive the trip through QString take the platform's move, which also
        // covers file systems without renameat2 and moves between file systems.
        const QString wideFrom = QFile::decodeName(from);
        const QString wideTo = QFile::decodeName(to);
        int error = 0;
        if (QFile::encodeName(wideFrom) == from && QFile::encodeName(wideTo) == to) {
            if (MoveFileExW(reinterpret_cast<LPCWSTR>(wideFrom.utf16()), reinterpret_cast<LPCWSTR>(wideTo.utf16()),
                            MOVEFILE_COPY_ALLOWED))
                return 0;
            error = int(GetLastError());
        } else {
            if (::syscall(SYS_renameat2, AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), 1u /* NOREPLACE */)
                == 0)
                return 0;
            error = errno;
            if (error == EINVAL || error == ENOSYS || error == ENOTSUP) {
                // No exchange-safe rename here: a hard link never replaces either.
                if (::link(from.constData(), to.constData()) == 0) {
                    ::unlink(from.constData());
                    return 0;
                }
                error = errno;
            } else if (error == EXDEV) {
                why = QStringLiteral("无法跨文件系统移回不是 UTF-8 的文件名");
                return -1;
            }
        }
        if (error != ENOENT || attempt > 0 || !present(from))
            return refuse(error);
        if (!makeFolderTree(parentOf(to)))
            return refuse(errno);
    }
    return refuse(ENOENT);
}

/// Same bytes in both files (for settling a move back that was interrupted after its copy).
bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    QFile fa(QFile::decodeName(a));
    QFile fb(QFile::decodeName(b));
    if (QFile::encodeName(fa.fileName()) != a || QFile::encodeName(fb.fileName()) != b)
        return false;
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.size() != fb.size())
        return false;
    while (!fa.atEnd()) {
        if (fa.read(1 << 20) != fb.read(1 << 20))
            return false;
    }
    return true;
}

/// The record of a trashed file: files/NAME has info/NAME.trashinfo beside its folder.
QByteArray trashInfoOf(const QByteArray &trashed)
{
    return parentOf(parentOf(trashed)) + "/info/" + baseName(trashed) + ".trashinfo";
}

/// The physical path of path: its folders resolved through their links as far as they exist,
/// the rest taken as written. With keepLast the last component is not resolved (an undo renames,
/// removes or inspects that entry itself, not what a link there points at). Empty when it cannot
/// be resolved soundly: a relative path, a "." or ".." that does not exist to be resolved, a
/// folder that cannot be looked at.
QByteArray resolvedPath(const QByteArray &path, bool keepLast)
{
    if (!path.startsWith('/'))
        return QByteArray();
    QList<QByteArray> parts;
    for (const QByteArray &part : path.split('/')) {
        if (!part.isEmpty())
            parts.append(part);
    }
    QByteArray last;
    if (keepLast) {
        if (parts.isEmpty())
            return QByteArray();
        last = parts.takeLast();
        if (last == "." || last == "..")
            return QByteArray();
    }
    // The longest leading part that exists, resolved by the kernel's own rules.
    QByteArray base;
    int known = int(parts.size());
    for (; known >= 0; --known) {
        QByteArray prefix = "/" + parts.mid(0, known).join('/');
        char *real = ::realpath(prefix.constData(), nullptr);
        if (real) {
            base = real;
            ::free(real);
            break;
        }
        if (errno != ENOENT)
            return QByteArray();
    }
    if (known < 0)
        return QByteArray();
    for (int i = known; i < parts.size(); ++i) {
        if (parts.at(i) == ".")
            continue;
        if (parts.at(i) == "..")
            return QByteArray();
        base += (base.endsWith('/') ? "" : "/") + parts.at(i);
    }
    if (keepLast)
        base += (base.endsWith('/') ? "" : "/") + last;
    return base;
}

/// path lies strictly below folder, component by component.
bool below(const QByteArray &path, const QByteArray &folder)
{
    if (folder.isEmpty() || path.size() <= folder.size())
        return false;
    if (folder == "/")
        return path.startsWith('/');
    return path.startsWith(folder) && path.at(folder.size()) == '/';
}

/// What an undo may touch: below the pass's source or destination folder, a folder on the way
/// to its destination (the pass creates a missing destination with its parents), or an entry
/// in the trash of the volume of the name it was replaced at.
class Scope
{
public:
    void open(const XJournalInfo &info)
    {
        m_source = resolvedFolder(info.baSource);
        m_destination = resolvedFolder(info.baDestination);
        m_trash = resolvedPath(
            QFile::encodeName(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                              + QStringLiteral("/Trash")),
            false);
        m_relative = (!info.baSource.isEmpty() && !info.baSource.startsWith('/'))
            || (!info.baDestination.isEmpty() && !info.baDestination.startsWith('/'));
    }

    /// Why path may not be touched, or an empty text.
    QString file(const QByteArray &path) const
    {
        if (m_relative)
            return QStringLiteral("整理日志中记录的文件夹不是绝对路径，无法确认范围，未撤销");
        const QByteArray real = resolvedPath(path, true);
        if (real.isEmpty() || !(below(real, m_source) || below(real, m_destination)))
            return outside(path);
        return QString();
    }

    QString folder(const QByteArray &path) const
    {
        const QByteArray real = resolvedPath(path, true);
        if (!m_relative && !real.isEmpty()
            && (real == m_destination || below(m_destination, real) || below(real, m_destination)))
            return QString();
        return file(path);
    }

    /// trashed: files/NAME in a trash; name: where the file was replaced.
    QString trashEntry(const QByteArray &trashed, const QByteArray &name) const
    {
        const QByteArray real = resolvedPath(trashed, true);
        const QByteArray files = parentOf(real);
        const QByteArray trash = parentOf(files);
        const QByteArray uid = QByteArray::number(qulonglong(::getuid()));
        bool ok = !real.isEmpty() && baseName(files) == "files";
        if (ok && trash != m_trash) {
            // $topdir/.Trash-$uid or $topdir/.Trash/$uid, on the volume of the replaced name.
            const bool perUser = baseName(trash) == ".Trash-" + uid;
            const bool shared = baseName(trash) == uid && baseName(parentOf(trash)) == ".Trash";
            struct stat t, n;
            ok = (perUser || shared)
                && (::stat(trash.constData(), &t) != 0 || ::stat(parentOf(name).constData(), &n) != 0
                    || t.st_dev == n.st_dev);
        }
        return ok ? QString()
                  : QStringLiteral("路径不在这次整理的源文件夹或目标文件夹内，也不是它放入回收站的文件，拒绝操作：")
                + QFile::decodeName(trashed);
    }

private:
    static QByteArray resolvedFolder(const QByteArray &folder)
    {
        return folder.isEmpty() || !folder.startsWith('/') ? QByteArray() : resolvedPath(folder, false);
    }

    static QString outside(const QByteArray &path)
    {
        return QStringLiteral("路径不在这次整理的源文件夹或目标文件夹内，拒绝操作：") + QFile::decodeName(path);
    }

    QByteArray m_source;
    QByteArray m_destination;
    QByteArray m_trash;
    bool m_relative = false;
};

/// Why the undo of e may not touch its paths, or an empty text.
QString scopeProblem(const Scope &scope, const XJournalEntry &e)
{
    QString why;
    switch (e.kind) {
    case XJournalEntry::Moved:
    case XJournalEntry::Copied:
        why = scope.file(e.baPath);
        return why.isEmpty() ? scope.file(e.baTarget) : why;
    case XJournalEntry::Times:
        return scope.file(e.baPath);
    case XJournalEntry::Replaced:
        why = scope.file(e.baPath);
        return why.isEmpty() && !e.baTarget.isEmpty() ? scope.trashEntry(e.baTarget, e.baPath) : why;
    case XJournalEntry::Folder:
        return scope.folder(e.baPath);
    case XJournalEntry::Intent:
    case XJournalEntry::Aside:
        why = scope.file(e.baPath);
        return why.isEmpty() && !e.baTarget.isEmpty() ? scope.file(e.baTarget) : why;
    case XJournalEntry::Damaged:
    case XJournalEntry::None:
    case XJournalEntry::Staged:
        break;
    }
    return QString();
}

struct Outcome {
    int iCode;
    QString strInfo;
};

Outcome undoMoved(const XJournalEntry &e)
{
    const QByteArray &src = e.baPath;
    const QByteArray &dst = e.baTarget;
    XFileState d, s;
    const bool dstThere = present(dst);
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
    if (present(src)) {
        const bool readable = readFileState(src, s);
        const bool sameAsLeft = readable && s.uDev == e.uDev && s.uIno == e.uIno;
        const bool looksBack = readable && S_ISREG(s.uMode) && s.iSize == e.iSize
            && (s.nsModify == e.nsNewModify || s.nsModify == e.nsModify);
        if (dstOurs && sameAsLeft) {
            // One file under both names: a move by link and unlink was cut short.
            if (::unlink(dst.constData()) != 0)
                return {-1, QStringLiteral("无法移回：") + errorText(errno)};
        } else if (dstOurs && looksBack && !sameBytes(src, dst)) {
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
    if (!present(dst))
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

/// Where one name was replaced more than once in a pass, the undo of a later replacement puts
/// back a file that an earlier step then takes on (to its source, or removes as a copy). That
/// step is done once its file has left the trash and the name holds what came before it there.
struct Chain {
    bool bTakenOn = false;          ///< an earlier transfer to the name left the very file trashed here
    QList<const XJournalEntry *> earlier;  ///< the earlier replacements of the name
};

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
    if (present(dst)) {
        if (readFileState(dst, d, false) && sameFile(d, e)) {
            // Restored by an earlier undo cut short before it removed the trash's record.
            if (!present(trashed))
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

QString whatOf(XJournalEntry::Kind kind);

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
        return {parentOf(e.baPath), parentOf(e.baTarget)};
    case XJournalEntry::Copied:
        return {parentOf(e.baTarget)};
    case XJournalEntry::Intent:
        if (e.action == XJournalEntry::Retime)
            return {};
        return {parentOf(e.baPath), parentOf(e.baTarget)};
    case XJournalEntry::Folder:
        return {e.baPath};
    case XJournalEntry::Replaced:
    case XJournalEntry::Aside:
        return {parentOf(e.baPath)};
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

/// An intent without a completion: the pass died (or the power went) somewhere around the change.
/// Where the file is, the disk tells: at its source (same file), at its planned name or a
/// numbered form of it (a rename keeps the inode; a copy across file systems is recognised by
/// size, time, bytes and by having been made during the pass), never under a temporary name.
/// Removes the empty folders the pass created on the way to a file it never completed (their
/// lines may be missing): from the file's folder up, only folders born after the pass began,
/// never the destination root or above.
/// The folders the journal proves were there before the pass, for the undo running on this
/// thread: those holding a file the pass replaced that it had not put there itself (the pass
/// cannot have replaced a user's file in a folder of its own making). Set by XUndo::run.
thread_local const QSet<QByteArray> *t_foldersBeforePass = nullptr;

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
        path = parentOf(path);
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
        XTidyPass::putBackSetAsides(QFile::decodeName(parentOf(e.baTarget)), baseName(e.baTarget));
    }
    if (out.iCode == 0 && e.action != XJournalEntry::Retime && !root.isEmpty())
        removeFoldersOfPass(parentOf(e.baTarget), root, nsStart);
    return out;
}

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
    const QByteArray folder = parentOf(e.baTarget);
    const QByteArray name = baseName(e.baTarget);
    clearDeadTemporaries(parentOf(src), cleared);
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
        return sameBytes(src, path);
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
        // folder above it on the same file system, as the freedesktop rules place them).
        QList<QByteArray> trashes = {QFile::encodeName(
            QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash/files"))};
        // The volume is the one the name's folder is on now: that folder may be gone (an undo
        // removes the empty folders of a pass) and the device number may have changed since.
        const QByteArray uid = QByteArray::number(qulonglong(::getuid()));
        QByteArray up = parentOf(dst);
        XFileState volume;
        while (!readFileState(up, volume) && up != "/")
            up = parentOf(up);
        for (;; up = parentOf(up)) {
            XFileState u;
            if (!readFileState(up, u, false) || u.uDev != volume.uDev)
                break;
            const QByteArray top = up == "/" ? QByteArray() : up;
            trashes << top + "/.Trash-" + uid + "/files" << top + "/.Trash/" + uid + "/files";
            if (up == "/")
                break;
        }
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
    if (present(dst))
        return {-1, QStringLiteral("原位置已被另一个文件占用，未覆盖")};
    if (moveBack(from, dst, why) != 0)
        return {-1, why};
    if (from == spare)
        ::unlink((spare + ".name").constData());
    else
        ::unlink(trashInfoOf(from).constData());
    return {0, from == spare ? QStringLiteral("已放回原名") : QStringLiteral("已从回收站恢复")};
}

QString whatOf(const XJournalEntry &e)
{
    if (e.kind == XJournalEntry::Intent) {
        switch (e.action) {
        case XJournalEntry::Move:
            return QStringLiteral("移回");
        case XJournalEntry::Copy:
            return QStringLiteral("删除副本");
        case XJournalEntry::Retime:
            return QStringLiteral("恢复时间");
        }
    }
    if (e.kind == XJournalEntry::Aside)
        return QStringLiteral("恢复被替换的文件");
    return whatOf(e.kind);
}

QString whatOf(XJournalEntry::Kind kind)
{
    switch (kind) {
    case XJournalEntry::Folder:
        return QStringLiteral("删除文件夹");
    case XJournalEntry::Moved:
        return QStringLiteral("移回");
    case XJournalEntry::Copied:
        return QStringLiteral("删除副本");
    case XJournalEntry::Times:
        return QStringLiteral("恢复时间");
    case XJournalEntry::Replaced:
        return QStringLiteral("恢复被替换的文件");
    case XJournalEntry::Damaged:
    case XJournalEntry::Intent:
    case XJournalEntry::Aside:
    case XJournalEntry::None:
    case XJournalEntry::Staged:
        break;
    }
    return QStringLiteral("日志行");
}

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

/// A crash or a power cut tears the end of a journal that was still being written: lines after
/// its last flush may be cut or zero-filled. Their changes are covered by the flushed intents,
/// which the disk resolves, so a torn tail is no damage to report.
void dropTornTail(QList<XJournalEntry> &entries, bool bFinished)
{
    if (bFinished)
        return;
    const bool hasIntents = std::any_of(entries.cbegin(), entries.cend(),
                                        [](const XJournalEntry &x) { return x.kind == XJournalEntry::Intent; });
    while (hasIntents && !entries.isEmpty() && entries.constLast().kind == XJournalEntry::Damaged)
        entries.removeLast();
}

/// The earlier transfer of the pass to the name of the set-aside a, whose file is the one set
/// aside: a move of it (completed, or declared with the source's inode), or a copy (its
/// completion's identity, or one of its staged copies). Null when the file set aside was not
/// the pass's own.
const XJournalEntry *earlierTransferOf(const QList<XJournalEntry> &entries, const XJournalEntry &a)
{
    for (const XJournalEntry &t : entries) {
        if (t.baTarget != a.baPath || (t.iIntent > 0 && t.iIntent >= a.iIntent))
            continue;
        const bool completion = t.kind == XJournalEntry::Moved || t.kind == XJournalEntry::Copied;
        if (completion && t.uDev == a.uDev && t.uIno == a.uIno)
            return &t;
        if (t.kind != XJournalEntry::Intent)
            continue;
        if (t.action == XJournalEntry::Move && t.uDev == a.uDev && t.uIno == a.uIno)
            return &t;
        for (const XFileState &st : t.stagedCopies) {
            if (st.uDev == a.uDev && st.uIno == a.uIno)
                return &t;
        }
    }
    return nullptr;
}

/// What the journal proves of the files the pass made, on each entry: from version 3 on, each
/// intent carries the identities of the copies staged for it.
void attachIdentities(QList<XJournalEntry> &entries, int iVersion)
{
    QHash<int, QList<XFileState>> staged;
    for (const XJournalEntry &e : std::as_const(entries)) {
        if (e.kind != XJournalEntry::Staged)
            continue;
        XFileState st;
        st.uDev = e.uDev;
        st.uIno = e.uIno;
        st.iSize = e.iSize;
        st.nsModify = e.nsNewModify;
        staged[e.iIntent].append(st);
    }
    for (XJournalEntry &e : entries) {
        e.bIdentityRecorded = iVersion >= 3;
        if (e.kind == XJournalEntry::Intent)
            e.stagedCopies = staged.value(e.iIntent);
    }
}

/// What is to be undone: every completion, and every intent without one (resolved on the disk).
/// A change that was declared but never completed may have happened at any moment up to the
/// crash, after every line the journal holds: such intents are undone first (and so before a
/// set-aside of theirs, which must wait until the file that replaced it has gone). Given-up
/// intents need nothing.
void orderForUndo(QList<XJournalEntry> &entries)
{
    QSet<int> completed, replaced;
    for (const XJournalEntry &e : std::as_const(entries)) {
        if (e.iIntent <= 0)
            continue;
        if (e.kind == XJournalEntry::Replaced)
            replaced.insert(e.iIntent);
        else if (e.kind != XJournalEntry::Intent && e.kind != XJournalEntry::Aside && e.kind != XJournalEntry::Staged)
            completed.insert(e.iIntent);
    }
    QList<QPair<int, XJournalEntry>> ordered;
    for (const XJournalEntry &e : std::as_const(entries)) {
        if (e.kind == XJournalEntry::None || e.kind == XJournalEntry::Staged
            || (e.kind == XJournalEntry::Intent && completed.contains(e.iIntent))
            || (e.kind == XJournalEntry::Aside && replaced.contains(e.iIntent)))
            continue;
        ordered.append({e.kind == XJournalEntry::Intent ? INT_MAX : e.iLine, e});
    }
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    entries.clear();
    for (const auto &p : std::as_const(ordered))
        entries.append(p.second);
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
        m_strInfo = QStringLiteral("无法读取整理日志：") + m_info.strError;
        return -1;
    }
    if (m_info.bUndone) {
        m_strInfo = QStringLiteral("这次整理已撤销");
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

int XUndo::run(const Reporter &report, const std::function<bool()> &stop)
{
    iUndone = iRefused = iFailed = iFolders = iOutside = 0;
    m_bRefused = true;
    m_bStopped = false;
    // The pass holds this lock until it has closed its journal, and so does an undo: a journal
    // still growing is not undone, nor one journal by two undos at once.
    QString why;
    const int fd = XJournal::openForReading(m_strFile, &why);
    if (fd < 0) {
        m_strInfo = QStringLiteral("无法读取整理日志：") + why;
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        m_strInfo = QStringLiteral("整理或撤销仍在进行");
        return -1;
    }
    if (QFile::exists(XJournal::undoneMarker(m_strFile))) {
        ::close(fd);
        m_strInfo = QStringLiteral("这次整理已撤销");
        return 1;
    }
    // Nor while another pass writes into the folder this one wrote to.
    QString lockedFolder;
    for (const QString &setting : std::as_const(m_info.settings)) {
        if (setting.startsWith(m_info.strMode == QLatin1String("times") ? QLatin1String("source=")
                                                                         : QLatin1String("destination=")))
            lockedFolder = setting.mid(setting.indexOf(QLatin1Char('=')) + 1);
    }
    const int lockFd = lockedFolder.isEmpty() ? -1 : XJournal::lockDestination(lockedFolder);
    if (lockFd < 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        m_strInfo = destinationBusyText();
        return -1;
    }
    const auto unlock = qScopeGuard([lockFd] {
        if (lockFd >= 0)
            ::close(lockFd);
    });
    // Read again now that it is held: what open() read may have been a pass's journal still
    // growing, or a file since replaced.
    if (XJournal::read(fd, m_strFile, m_info, &m_entries) != 0) {
        ::close(fd);
        m_strInfo = QStringLiteral("无法读取整理日志：") + m_info.strError;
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
            ::close(fd);
            m_strInfo = QStringLiteral("整理日志第%1行已损坏（%2），未做任何更改").arg(e.iLine).arg(e.strProblem);
            return -1;
        }
    }
    attachIdentities(m_entries, m_info.iVersion);
    orderForUndo(m_entries);
    const int total = int(m_entries.size());
    m_bRefused = false;
    m_strInfo.clear();
    Scope scope;
    scope.open(m_info);

    // The earlier transfers and replacements of each name, for replacement chains.
    QHash<QByteArray, QList<int>> transfersTo, replacedAt;
    for (int i = 0; i < total; ++i) {
        const XJournalEntry &e = m_entries.at(i);
        if (e.kind == XJournalEntry::Moved || e.kind == XJournalEntry::Copied)
            transfersTo[e.baTarget].append(i);
        else if (e.kind == XJournalEntry::Replaced && !e.baTarget.isEmpty())
            replacedAt[e.baPath].append(i);
    }

    // A replaced file can only come back once the file that took its name has gone: the code
    // of the undo of the last transfer to each name, as the reverse walk meets them.
    QHash<QByteArray, int> transferCode;
    QSet<QByteArray> cleared;
    // Folders where a dead pass may have set a file aside: looked at once more at the end.
    QSet<QByteArray> swept;
    // The names the pass replaced (or, under overwrite, may have): their trash records.
    QSet<QByteArray> trashNames;
    const bool overwrite = m_info.settings.contains(QStringLiteral("exists=overwrite"));
    // The files this pass replaced, by name: what an earlier undo may have put back already.
    QMultiHash<QByteArray, const XJournalEntry *> replacedIds;
    for (const XJournalEntry &e : std::as_const(m_entries)) {
        if ((e.kind == XJournalEntry::Replaced && !e.baTarget.isEmpty()) || e.kind == XJournalEntry::Aside)
            replacedIds.insert(e.baPath, &e);
    }
    const auto holdsReplaced = [&replacedIds](const QByteArray &path) {
        XFileState s;
        if (!replacedIds.contains(path) || !readFileState(path, s, false))
            return false;
        for (const XJournalEntry *r : replacedIds.values(path)) {
            if (sameIdentity(s, r->uDev, r->uIno, r->iSize, r->nsNewModify))
                return true;
        }
        return false;
    };
    QSet<QByteArray> foldersBefore;
    for (const XJournalEntry &e : std::as_const(m_entries)) {
        if ((e.kind == XJournalEntry::Aside || e.kind == XJournalEntry::Replaced) && !earlierTransferOf(m_entries, e)) {
            // Every folder on the way down to it was there too.
            for (QByteArray up = parentOf(e.baPath); up.size() > 1 && !foldersBefore.contains(up); up = parentOf(up))
                foldersBefore.insert(up);
        }
    }
    t_foldersBeforePass = &foldersBefore;
    const auto forget = qScopeGuard([] { t_foldersBeforePass = nullptr; });
    QByteArray root;
    for (const QString &setting : std::as_const(m_info.settings)) {
        if (setting.startsWith(QLatin1String("destination=")))
            root = QFile::encodeName(QDir::cleanPath(QDir::current().absoluteFilePath(setting.mid(12))));
    }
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
        const QString outside = scopeProblem(scope, e);
        // A dead pass's or undo's temporary copies in the folders of the step go first; one that
        // cannot go (a folder turned read-only) is out of place: the step fails.
        QString leftover;
        if (outside.isEmpty()) {
            for (const QByteArray &folder : foldersOf(e)) {
                const QString why = clearDeadTemporaries(folder, cleared);
                if (leftover.isEmpty())
                    leftover = why;
            }
            if ((e.kind == XJournalEntry::Intent && e.action != XJournalEntry::Retime)
                || e.kind == XJournalEntry::Aside || e.kind == XJournalEntry::Replaced) {
                const QByteArray &name = e.kind == XJournalEntry::Intent ? e.baTarget : e.baPath;
                swept.insert(parentOf(name));
                if (e.kind != XJournalEntry::Intent || overwrite)
                    trashNames.insert(name);
            }
        }
        XFileState copyState;
        switch (e.kind) {
        case XJournalEntry::Moved:
            step.baFrom = e.baTarget;
            out = outside.isEmpty() ? undoMoved(e) : Outcome{1, outside};
            transferCode.insert(e.baTarget, out.iCode);
            break;
        case XJournalEntry::Copied:
            step.baPath = e.baTarget;
            step.baFrom = e.baPath;
            // The copy's own identity comes first: a copy that a later copy replaced is also a
            // replaced file, and once back from the trash it is this step's to remove. Another
            // replaced file under the name is one an earlier undo of the pass put back already.
            out = !outside.isEmpty() ? Outcome{1, outside}
                : holdsReplaced(e.baTarget) && !holdsPassFile(e.baTarget, e, copyState)
                ? Outcome{0, QStringLiteral("副本已不存在")}
                : undoCopied(e);
            transferCode.insert(e.baTarget, out.iCode);
            break;
        case XJournalEntry::Times:
            out = outside.isEmpty() ? undoTimes(e) : Outcome{1, outside};
            break;
        case XJournalEntry::Replaced: {
            step.baFrom = e.baTarget;
            const int before = transferCode.take(e.baPath);
            if (!outside.isEmpty()) {
                out = {1, outside};
            } else if (before != 0 && !e.baTarget.isEmpty() && !holdsReplaced(e.baPath)) {
                out = {before, QStringLiteral("替换它的文件未撤销，被替换的文件留在回收站")};
            } else {
                Chain chain;
                for (const int j : transfersTo.value(e.baPath)) {
                    const XJournalEntry &t = m_entries.at(j);
                    chain.bTakenOn = chain.bTakenOn
                        || (j < i && t.uDev == e.uDev && t.uIno == e.uIno && t.iSize == e.iSize
                            && t.nsNewModify == e.nsNewModify);
                }
                for (const int j : replacedAt.value(e.baPath)) {
                    if (j < i)
                        chain.earlier.append(&m_entries.at(j));
                }
                out = undoReplaced(e, chain);
            }
            break;
        }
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
            out = outside.isEmpty() ? resolveIntent(e, m_info.nsStart, cleared, root) : Outcome{1, outside};
            if (e.action != XJournalEntry::Retime)
                transferCode.insert(e.baTarget, out.iCode);
            break;
        case XJournalEntry::Aside:
            step.baFrom = e.baTarget;
            out = outside.isEmpty() ? resolveAside(e, earlierTransferOf(m_entries, e)) : Outcome{1, outside};
            break;
        case XJournalEntry::None:
        case XJournalEntry::Staged:
            continue;
        }
        if (!leftover.isEmpty())
            out = {-1, out.iCode == 0 || out.strInfo.isEmpty() ? leftover : out.strInfo + QStringLiteral("；") + leftover};
        step.iCode = out.iCode;
        step.strInfo = out.strInfo;
        if (!outside.isEmpty())
            ++iOutside;
        if (out.iCode == 0)
            ++(e.kind == XJournalEntry::Folder ? iFolders : iUndone);
        else if (out.iCode > 0)
            ++iRefused;
        else
            ++iFailed;
        if (report)
            report(step);
    }

    // What dead passes set aside in the folders of the pass and could not be put back (its
    // name is still taken) is out of place: each one fails, and the journal stays to be undone.
    // So is a record the pass left half done in a trash (a kill while the replaced file went
    // there): those naming the pass's files, or under its own temporary names, are removed.
    if (!m_bStopped && !trashNames.isEmpty()) {
        QSet<QByteArray> trashes;
        for (const QByteArray &name : std::as_const(trashNames)) {
            for (const QByteArray &trash : trashesFor(name))
                trashes.insert(trash);
        }
        for (const QByteArray &trash : std::as_const(trashes)) {
            const QString problem = clearHalfWrittenRecords(trash, trashNames);
            if (problem.isEmpty())
                continue;
            XUndoStep step;
            step.kind = XJournalEntry::Replaced;
            step.iIndex = step.iCount = total;
            step.strWhat = whatOf(XJournalEntry::Replaced);
            step.baPath = trash;
            step.iCode = -1;
            step.strInfo = problem;
            ++iFailed;
            if (report)
                report(step);
        }
    }
    if (!m_bStopped) {
        for (const QByteArray &folder : std::as_const(swept)) {
            XTidyPass recovery;
            recovery.enterFolder(QFile::decodeName(folder));
            for (const QString &problem : recovery.recoveryReports()) {
                XUndoStep step;
                step.kind = XJournalEntry::Aside;
                step.iIndex = step.iCount = total;
                step.strWhat = whatOf(XJournalEntry::Replaced);
                step.baPath = folder;
                step.iCode = -1;
                step.strInfo = problem;
                ++iFailed;
                if (report)
                    report(step);
            }
        }
    }

    // The library's index, when it has one, takes out the rows of what the undo took away (and
    // reads again what it put back), so that it matches the disk.
    QList<QByteArray> libraryPaths;
    for (const XJournalEntry &e : std::as_const(m_entries)) {
        if (e.kind == XJournalEntry::Moved || e.kind == XJournalEntry::Copied || e.kind == XJournalEntry::Intent)
            libraryPaths.append(e.baTarget);
        else if (e.kind == XJournalEntry::Replaced)
            libraryPaths.append(e.baPath);
    }
    if (!root.isEmpty())
        XLibraryIndex::recheckPaths(QFile::decodeName(root), libraryPaths);

    int code = -1;
    if (m_bStopped) {
        m_strInfo = QStringLiteral("撤销已停止，其余的步骤留待下次撤销");
    } else if (iFailed == 0 && iOutside == 0) {
        // Written only now: an undo cut short leaves the journal to be undone again, and every
        // step above finds what the earlier run already did.
        const QByteArray marker = QFile::encodeName(XJournal::undoneMarker(m_strFile));
        const int out = ::open(marker.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out >= 0) {
            const QByteArray line = "undone\tfinished=" + isoNow() + "\tundone=" + QByteArray::number(iUndone)
                + "\trefused=" + QByteArray::number(iRefused) + '\n';
            const bool ok = ::write(out, line.constData(), size_t(line.size())) == line.size()
                && ::fdatasync(out) == 0;
            ::close(out);
            if (ok) {
                const int dir = ::open(parentOf(marker).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (dir >= 0) {
                    ::fsync(dir);
                    ::close(dir);
                }
                code = 0;
            }
        }
        if (code != 0)
            m_strInfo = QStringLiteral("无法标记整理日志为已撤销");
    } else if (iOutside > 0) {
        m_strInfo = QStringLiteral("有%1步不在这次整理的范围内，未撤销；整理日志未标记为已撤销").arg(iOutside);
    }
    ::close(fd);
    return code;
}
