// The freedesktop trash declared in trash.h.

#include "platform/trash.h"
#include "platform/safetransfer.h"
#include "platform/win32.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using platform::writeAll;

namespace {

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

/// A place in a trash as the freedesktop rules lay them out: the home trash, or a volume's
/// $topdir/.Trash/$uid or $topdir/.Trash-$uid, each with the file in its "files" folder.
bool inTrash(const QString &trashed, const QString &home)
{
    if (!QDir::isAbsolutePath(trashed))
        return false;
    const QString files = QFileInfo(trashed).path();
    const QString trash = QFileInfo(files).path();
    const QString uid = QString::number(getuid());
    const QString name = QFileInfo(trash).fileName();
    return QFileInfo(files).fileName() == QLatin1String("files")
        && (trash == home || name == QStringLiteral(".Trash-") + uid
            || (name == uid && QFileInfo(QFileInfo(trash).path()).fileName() == QLatin1String(".Trash")));
}

} // namespace

QString moveToTrashAs(const QString &spare, const QString &original)
{
    // The home trash is made ready first. Where it cannot be had, Qt would fall back to
    // "files" and "info" folders in the current directory; the file then stays put instead.
    const QString home = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QStringLiteral("/Trash");
    if (!QDir().mkpath(QFileInfo(home).path()))
        return QString();
    for (const QString &dir : {home, home + QStringLiteral("/files"), home + QStringLiteral("/info")}) {
        struct stat sb;
        const QByteArray d = QFile::encodeName(dir);
        if (::mkdir(d.constData(), 0700) != 0 && !(errno == EEXIST && ::stat(d.constData(), &sb) == 0
                                                   && S_ISDIR(sb.st_mode)))
            return QString();
    }
    QFile file(spare);
    if (!file.moveToTrash())
        return QString();
    const QString trashed = file.fileName();
    if (!inTrash(trashed, home)) {
        MoveFileExW(reinterpret_cast<LPCWSTR>(trashed.utf16()), reinterpret_cast<LPCWSTR>(spare.utf16()), 0);
        return QString();
    }

    // The trash records where the file came from, and a file manager restores it there: the
    // name it had before it was set aside, not the hidden spare name.
    const QFileInfo in(trashed);
    const QString info = in.dir().absolutePath() + QStringLiteral("/../info/") + in.fileName()
        + QStringLiteral(".trashinfo");
    QFile record(info);
    if (!record.open(QIODevice::ReadOnly))
        return trashed;
    QList<QByteArray> lines = record.readAll().split('\n');
    record.close();
    bool changed = false;
    for (QByteArray &line : lines) {
        if (line.startsWith("Path=")) {
            line = "Path=" + percentEncoded(absoluteLocalPath(QFile::encodeName(original)));
            changed = true;
        }
    }
    if (!changed)
        return trashed;
    // Written beside and renamed over, so that the record is never seen half written; the
    // temporary name does not end in ".trashinfo", which file managers would list.
    const QByteArray target = QFile::encodeName(info);
    const QByteArray temp = target + ".kadrelo-new";
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return trashed;
    const QByteArray text = lines.join('\n');
    const bool ok = writeAll(fd, text.constData(), size_t(text.size()));
    ::close(fd);
    if (!ok || ::rename(temp.constData(), target.constData()) != 0)
        ::unlink(temp.constData());
    return trashed;
}
