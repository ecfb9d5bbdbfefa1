// One row of the file list and the record it carries (owned or borrowed).

#include "app/qfiletreeitem.h"

#include "engine/xfilerecord.h"

QFileTreeItem::QFileTreeItem(QTreeWidget *view)
    : QObject(nullptr), QTreeWidgetItem(view, QTreeWidgetItem::Type), bOwnRecord(true), pRecord(nullptr)
{
}

QFileTreeItem::~QFileTreeItem()
{
    if (bOwnRecord && pRecord)
        delete pRecord;
}

void QFileTreeItem::setRecord(XFileRecord *record, bool bOwn)
{
    pRecord = record;
    bOwnRecord = bOwn;
}

XFileRecord *QFileTreeItem::record() const
{
    return pRecord;
}
