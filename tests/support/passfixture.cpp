// The history tests' helpers on real files, by their bytes: read, write, times, snapshots and removal.

#include "passfixture.h"

#include <QCryptographicHash>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Passes {

bool roundTrips(const QByteArray &path)
{
    return QFile::encodeName(QFile::decodeName(path)) == path;
}

LPCWSTR wide(const QString &s)
{
    return reinterpret_cast<LPCWSTR>(s.utf16());
}

bool present(const QByteArray &path)
{
    struct stat sb;
    return ::lstat(path.constData(), &sb) == 0;
}

QByteArray baseName(const QByteArray &path)
{
    return path.mid(path.lastIndexOf('/') + 1);
}

QByteArray readBytes(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_NOATIME | O_CLOEXEC);
    if (fd < 0)
        return QByteArray("<unreadable>");
    QByteArray out;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, int(n));
    ::close(fd);
    return out;
}

bool writeBytes(const QByteArray &path, const QByteArray &bytes)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    return ::close(fd) == 0 && ok;
}

bool setNs(const QByteArray &path, int64_t modify, int64_t access)
{
    const timespec times[2] = {{time_t(access / kSecond), long(access % kSecond)},
                               {time_t(modify / kSecond), long(modify % kSecond)}};
    return ::utimensat(AT_FDCWD, path.constData(), times, 0) == 0;
}

namespace {

void walk(const QByteArray &dir, const QByteArray &rel, QStringList &out)
{
    DIR *d = ::opendir(dir.constData());
    if (!d)
        return;
    while (dirent *ent = ::readdir(d)) {
        const QByteArray name(ent->d_name);
        if (name == "." || name == "..")
            continue;
        const QByteArray full = dir + '/' + name;
        const QByteArray r = rel.isEmpty() ? name : rel + '/' + name;
        struct stat sb;
        if (::lstat(full.constData(), &sb) != 0)
            continue;
        QByteArray line = XJournal::escape(r) + " mode=" + QByteArray::number(sb.st_mode & 07777, 8);
        if (S_ISDIR(sb.st_mode)) {
            out.append(QString::fromUtf8(line + " folder"));
            walk(full, r, out);
            continue;
        }
        const int64_t m = int64_t(sb.st_mtim.tv_sec) * kSecond + sb.st_mtim.tv_nsec;
        const int64_t a = int64_t(sb.st_atim.tv_sec) * kSecond + sb.st_atim.tv_nsec;
        line += " mtime=" + QByteArray::number(qlonglong(m)) + " atime=" + QByteArray::number(qlonglong(a))
            + " sha1=" + QCryptographicHash::hash(readBytes(full), QCryptographicHash::Sha1).toHex();
        out.append(QString::fromUtf8(line));
    }
    ::closedir(d);
}

} // namespace

QStringList snapshot(const QString &root)
{
    QStringList out;
    walk(QFile::encodeName(root), QByteArray(), out);
    out.sort();
    return out;
}

void removeTree(const QByteArray &root)
{
    ::nftw(root.constData(), [](const char *p, const struct stat *, int, FTW *) { ::remove(p); return 0; },
           16, FTW_DEPTH | FTW_PHYS);
}

QString lineOf(const QByteArray &file)
{
    const QByteArray parent = file.left(file.lastIndexOf('/'));
    const QString prefix = QString::fromUtf8(XJournal::escape(baseName(file)) + " mode=");
    for (const QString &line : snapshot(QFile::decodeName(parent))) {
        if (line.startsWith(prefix))
            return line;
    }
    return QString();
}

} // namespace Passes
