// The texts of an undo's steps declared in undosteps.h.

#include "history/undosteps.h"

namespace undo {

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

} // namespace undo
