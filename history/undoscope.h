#pragma once
// What an undo may touch: the physical paths of the pass's folders and the scope every step's
// paths are checked against before it changes anything.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <sys/stat.h>
#include <unistd.h>

#include "history/xjournal.h"
#include "platform/diskpath.h"
#include "platform/trash.h"

namespace undo {

QByteArray resolvedPath(const QByteArray &path, bool keepLast);
bool below(const QByteArray &path, const QByteArray &folder);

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
        m_trash = resolvedPath(homeTrash(), false);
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
        const QByteArray files = platform::parentFolder(real);
        const QByteArray trash = platform::parentFolder(files);
        const QByteArray uid = QByteArray::number(qulonglong(::getuid()));
        bool ok = !real.isEmpty() && platform::fileName(files) == "files";
        if (ok && trash != m_trash) {
            // $topdir/.Trash-$uid or $topdir/.Trash/$uid, on the volume of the replaced name.
            const bool perUser = platform::fileName(trash) == ".Trash-" + uid;
            const bool shared = platform::fileName(trash) == uid && platform::fileName(platform::parentFolder(trash)) == ".Trash";
            struct stat t, n;
            ok = (perUser || shared)
                && (::stat(trash.constData(), &t) != 0 || ::stat(platform::parentFolder(name).constData(), &n) != 0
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

QString scopeProblem(const Scope &scope, const XJournalEntry &e);

} // namespace undo
