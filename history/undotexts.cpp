// The texts of an undo declared in undosteps.h: what each step does, and why a run refused or
// did not mark the journal undone.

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

QString unreadableJournalText(const QString &why)
{
    return QStringLiteral("无法读取整理日志：") + why;
}

QString journalBusyText()
{
    return QStringLiteral("整理或撤销仍在进行");
}

QString alreadyUndoneText()
{
    return QStringLiteral("这次整理已撤销");
}

QString damagedLineText(int line, const QString &problem)
{
    return QStringLiteral("整理日志第%1行已损坏（%2），未做任何更改").arg(line).arg(problem);
}

QString stoppedText()
{
    return QStringLiteral("撤销已停止，其余的步骤留待下次撤销");
}

QString unmarkedText()
{
    return QStringLiteral("无法标记整理日志为已撤销");
}

QString outsideText(int steps)
{
    return QStringLiteral("有%1步不在这次整理的范围内，未撤销；整理日志未标记为已撤销").arg(steps);
}

} // namespace undo
