// The freedesktop trash declared in trash.h.

#include "platform/trash.h"
#include "platform/crashpoint.h"
#include "platform/diskpath.h"
#include "platform/leftovers.h"
#include "platform/safetransfer.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using platform::entryExists;
using platform::fileName;
using platform::makeFolderTree;
using platform::parentFolder;
using platform::writeAll;

namespace {

const QByteArray kInfoSuffix(".trashinfo");
/// What the earlier way of writing a record left: its temporary, and the hidden name of a
/// set-aside file that the trash took as it was.
const QByteArray kOldTemporarySuffix(".trashinfo.kadrelo-new");
const QByteArray kSetAsidePrefix(".kadrelo-old-");

/// Percent-encoding of a trash record's path (RFC 3986 unreserved characters and "/" stay).
QByteArray percentEncoded(const QByteArray &path)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    for (const char ch : path) {
        const unsigned char c = (unsigned char)ch;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_' || c == '~' || c == '/') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

/// A folder of ours at path: made (0700) when missing; never a link, never another user's.
bool ownFolder(const QByteArray &path)
{
    struct stat sb;
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    return ::lstat(path.constData(), &sb) == 0 && S_ISDIR(sb.st_mode) && sb.st_uid == ::getuid();
}

/// A trash folder with its "files" and "info", made ready; false when it cannot be had.
bool readyTrash(const QByteArray &trash)
{
    return ownFolder(trash) && ownFolder(trash + "/files") && ownFolder(trash + "/info");
}

/// The top folder of path's file system: the highest folder above it on the same device.
QByteArray topFolder(const QByteArray &folder, dev_t device)
{
    QByteArray top = folder;
    for (QByteArray up = parentFolder(top); up != top; up = parentFolder(up)) {
        struct stat sb;
        if (::stat(up.constData(), &sb) != 0 || sb.st_dev != device)
            break;
        top = up;
        if (up == "/")
            break;
    }
    return top;
}

/// The trash a file on device (in folder) goes to, made ready: the home trash on its own file
/// system, else $topdir/.Trash/$uid where an administrator made a shared one (sticky, no
/// link), else $topdir/.Trash-$uid. Empty when none can be had; also when the home trash cannot
/// be, so that nothing ever lands in the current folder.
QByteArray trashOf(const QByteArray &folder, dev_t device)
{
    const QByteArray home = homeTrash();
    struct stat sb;
    if (!home.startsWith('/') || !makeFolderTree(parentFolder(home), 0700, platform::Existing::Entry)
        || !readyTrash(home) || ::stat(home.constData(), &sb) != 0)
        return QByteArray();
    if (sb.st_dev == device)
        return home;
    const QByteArray top = topFolder(folder, device);
    const QByteArray prefix = top == "/" ? QByteArray() : top;
    const QByteArray uid = QByteArray::number(qulonglong(::getuid()));
    struct stat shared;
    const QByteArray sharedTrash = prefix + "/.Trash";
    if (::lstat(sharedTrash.constData(), &shared) == 0 && S_ISDIR(shared.st_mode) && (shared.st_mode & S_ISVTX)
        && readyTrash(sharedTrash + '/' + uid))
        return sharedTrash + '/' + uid;
    const QByteArray own = prefix + "/.Trash-" + uid;
    return readyTrash(own) && ::stat(own.constData(), &sb) == 0 && sb.st_dev == device ? own : QByteArray();
}

/// The name a trashed file gets in "files": the original name, numbered when taken.
QByteArray trashName(const QByteArray &base, int n)
{
    if (n == 0)
        return base;
    const qsizetype dot = base.lastIndexOf('.');
    const QByteArray number = '.' + QByteArray::number(n);
    return dot > 0 ? base.left(dot) + number + base.mid(dot) : base + number;
}

/// The path a record names, percent-decoded; empty when it names none.
QByteArray recordPath(const QByteArray &record)
{
    QFile file(QFile::decodeName(record));
    if (QFile::encodeName(file.fileName()) != record || !file.open(QIODevice::ReadOnly))
        return QByteArray();
    const QList<QByteArray> lines = file.read(64 * 1024).split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("Path="))
            return QByteArray::fromPercentEncoding(line.mid(5));
    }
    return QByteArray();
}

} // namespace

QByteArray homeTrash()
{
    return QFile::encodeName(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                             + QStringLiteral("/Trash"));
}

QByteArray trashInfoOf(const QByteArray &trashed)
{
    return parentFolder(parentFolder(trashed)) + "/info/" + fileName(trashed) + kInfoSuffix;
}

QString moveToTrashAs(const QString &spare, const QString &original)
{
    QByteArray from;
    if (!toLocalPath(spare, from))
        return QString();
    const QByteArray folder = parentFolder(absoluteLocalPath(from));
    struct stat sb;
    if (::lstat(from.constData(), &sb) != 0)
        return QString();
    const QByteArray trash = trashOf(folder, sb.st_dev);
    if (trash.isEmpty())
        return QString();
    const QByteArray info = trash + "/info";
    const QByteArray files = trash + "/files";

    // The whole record first, under a temporary name a later undo can tell is a dead one's.
    const QByteArray originalPath = absoluteLocalPath(QFile::encodeName(original));
    const QByteArray text = "[Trash Info]\nPath=" + percentEncoded(originalPath) + "\nDeletionDate="
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss")).toLatin1() + '\n';
    QByteArray temp = platform::temporaryTemplate(info + "/record");
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return QString();
    bool ok = writeAll(fd, text.constData(), size_t(text.size())) && ::fdatasync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    journalCrashPoint();
    QString trashed;
    const QByteArray base = originalPath.mid(originalPath.lastIndexOf('/') + 1);
    for (int n = 0; ok && n < 1000 && trashed.isEmpty(); ++n) {
        const QByteArray name = trashName(base, n);
        if (entryExists(files + '/' + name))
            continue;
        const QByteArray record = trashInfoOf(files + '/' + name);
        bool tempStillThere = true;
        if (!platform::linkNoReplace(temp.constData(), record.constData(), tempStillThere)) {
            if (errno == EEXIST)
                continue;
            break;
        }
        if (tempStillThere)
            ::unlink(temp.constData());
        temp.clear();
        journalCrashPoint();
        if (platform::moveNoReplace(from.constData(), (files + '/' + name).constData())) {
            trashed = QFile::decodeName(files + '/' + name);
            journalCrashPoint();
            break;
        }
        const int error = errno;
        ::unlink(record.constData());
        if (error != EEXIST)
            break;
        // Taken meanwhile: the record goes on under another name.
        temp = platform::temporaryTemplate(info + "/record");
        const int again = mkostemp(temp.data(), O_CLOEXEC);
        ok = again >= 0 && writeAll(again, text.constData(), size_t(text.size())) && ::fdatasync(again) == 0;
        if (again >= 0)
            ok = ::close(again) == 0 && ok;
    }
    if (!temp.isEmpty())
        ::unlink(temp.constData());
    return trashed;
}

QList<QByteArray> trashesFor(const QByteArray &path, bool nearestFolder)
{
    QList<QByteArray> trashes = {homeTrash()};
    struct stat sb;
    QByteArray up = parentFolder(path);
    while (::stat(up.constData(), &sb) != 0) {
        if (!nearestFolder || up == "/")
            return trashes;
        up = parentFolder(up);
    }
    const dev_t device = sb.st_dev;
    const QByteArray uid = QByteArray::number(qulonglong(::getuid()));
    for (;; up = parentFolder(up)) {
        struct stat u;
        if (::stat(up.constData(), &u) != 0 || u.st_dev != device)
            break;
        const QByteArray top = up == "/" ? QByteArray() : up;
        for (const QByteArray &trash : {top + "/.Trash-" + uid, top + "/.Trash/" + uid}) {
            if (!trashes.contains(trash) && ::stat(trash.constData(), &u) == 0)
                trashes << trash;
        }
        if (up == "/")
            break;
    }
    return trashes;
}

QString clearHalfWrittenRecords(const QByteArray &trash, const QSet<QByteArray> &names)
{
    const QByteArray info = trash + "/info";
    DIR *dir = ::opendir(info.constData());
    if (!dir)
        return QString();
    QList<QByteArray> entries;
    while (const dirent *entry = ::readdir(dir))
        entries << QByteArray(entry->d_name);
    ::closedir(dir);
    QString why;
    for (const QByteArray &entry : std::as_const(entries)) {
        const QByteArray path = info + '/' + entry;
        QByteArray mark;
        bool ours = false;
        if (isTemporaryName(entry, &mark)) {
            ours = !processMarkAlive(mark);
        } else if (entry.endsWith(kOldTemporarySuffix)) {
            // Only the pass writing it ever needs one, and only for a moment.
            ours = entry.startsWith(kSetAsidePrefix) || names.contains(recordPath(path));
        } else if (entry.endsWith(kInfoSuffix)) {
            const QByteArray file = trash + "/files/" + entry.left(entry.size() - kInfoSuffix.size());
            ours = !entryExists(file) && (entry.startsWith(kSetAsidePrefix) || names.contains(recordPath(path)));
        }
        if (ours && ::unlink(path.constData()) != 0 && errno != ENOENT && why.isEmpty())
            why = QStringLiteral("未能删除回收站中未写完的记录 %1（%2）")
                      .arg(QFile::decodeName(path), QString::fromLocal8Bit(std::strerror(errno)));
    }
    return why;
}
