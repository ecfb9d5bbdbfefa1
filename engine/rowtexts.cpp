// The texts of a row of the file list: its column headers, the columns of a listed file and of
// a prepared or executed record, and the result text of the execute step.

#include "engine/rowtexts.h"

#include <QDateTime>
#include <QFileInfo>

#include "engine/xfilerecord.h"
#include "rules/pathtext.h"
#include "timesrc/filetimes.h"

QString resultText(int iCode)
{
    if (iCode == 0)
        return QStringLiteral("成功");
    return iCode < 0 ? QStringLiteral("失败") : QStringLiteral("跳过");
}

QString skippedFolderText()
{
    return QStringLiteral("—");
}

QStringList fileListHeaders()
{
    return {QStringLiteral("原目录"),     QStringLiteral("原文件"),     QStringLiteral("新目录"),
            QStringLiteral("新文件"),     QStringLiteral("原修改时间"), QStringLiteral("原创建时间"),
            QStringLiteral("照片拍摄时间"), QStringLiteral("新修改时间"), QStringLiteral("新创建时间"),
            QStringLiteral("状态")};
}

QStringList sourceColumnTexts(const QFileInfo &info)
{
    return {info.path(), info.fileName()};
}

QStringList recordColumnTexts(const XFileRecord &record)
{
    // Once collected, the source's times are those the record read, which stay readable after
    // the file has been moved away; they are the same whole seconds fiSrc would give.
    const bool collected = record.iPhotoFlag >= 0;
    const QString format = QStringLiteral("yyyy-MM-dd hh:mm:ss");
    // A skipped row goes nowhere: its folder would read as a place the file went or will go.
    // The mark keeps the column (a script's columns stay where they are); the window's
    // tooltip names the folder it stays out of.
    return {record.strSkipReason.isEmpty() ? shownFolder(record.strDstRoot, record.strDstSub) : skippedFolderText(),
            record.strDstFinal.isEmpty() ? record.strDstName : record.strDstFinal,
            collected ? systemTimeText(record.stModify) : record.fiSrc.lastModified().toString(format),
            collected ? systemTimeText(record.stCreate) : fileCreationTime(record.fiSrc).toString(format),
            record.strPhotoText,
            systemTimeText(record.stNewModify),
            systemTimeText(record.stNewCreate)};
}
