// The scope checks of an undo declared in undoscope.h: a path resolved through the links of its
// folders, and whether it lies below the pass's folders or in its trash.

#include "history/undoscope.h"

#include <QFile>
#include <QList>

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/diskpath.h"
#include "platform/trash.h"

namespace undo {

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

} // namespace undo
