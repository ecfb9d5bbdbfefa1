// The disk paths declared in diskpath.h.

#include "platform/diskpath.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

bool toLocalPath(const QString &path, QByteArray &local)
{
    if (path.contains(QChar(u'\0'))) {
        errno = EINVAL;
        return false;
    }
    local = QFile::encodeName(path);
    if (local.isEmpty()) {
        errno = ENOENT;
        return false;
    }
    return true;
}

QByteArray absoluteLocalPath(const QByteArray &path)
{
    if (path.startsWith('/'))
        return path;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd))
        return path;
    QByteArray out(cwd);
    if (!out.endsWith('/'))
        out += '/';
    return out + path;
}

namespace platform {

QByteArray parentFolder(const QByteArray &path)
{
    const int slash = path.lastIndexOf('/');
    if (slash < 0)
        return QByteArrayLiteral(".");
    if (slash == 0)
        return QByteArrayLiteral("/");
    return path.left(slash);
}

QByteArray fileName(const QByteArray &path)
{
    return path.mid(path.lastIndexOf('/') + 1);
}

bool entryExists(const QByteArray &path)
{
    struct stat sb;
    return ::lstat(path.constData(), &sb) == 0;
}

bool makeFolderTree(const QByteArray &path, mode_t mode, Existing existing,
                    const std::function<void(const QByteArray &)> &created)
{
    if (path.isEmpty())
        return false;
    const auto made = [&] {
        if (created)
            created(path);
        return true;
    };
    const auto there = [&] {
        struct stat sb;
        if (existing == Existing::Entry)
            return true;
        return ::stat(path.constData(), &sb) == 0 && S_ISDIR(sb.st_mode);
    };
    if (::mkdir(path.constData(), mode) == 0)
        return made();
    if (errno == EEXIST)
        return there();
    if (errno != ENOENT)
        return false;
    QByteArray parent = parentFolder(path);
    while (parent.size() > 1 && parent.endsWith('/'))
        parent.chop(1);
    if (parent == path || !makeFolderTree(parent, mode, existing, created))
        return false;
    if (::mkdir(path.constData(), mode) == 0)
        return made();
    return errno == EEXIST && there();
}

} // namespace platform
