#include "engine/qfiletreeitem.h"

#include "engine/xfilerecord.h"

#include <QAbstractItemModel>
#include <QTreeWidget>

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

void QFileTreeItem::setRowTexts(int first, const QStringList &texts, int brushColumn, const QBrush &brush)
{
    QAbstractItemModel *model = treeWidget() ? treeWidget()->model() : nullptr;
    const bool wasBlocked = model && model->blockSignals(true);
    for (int i = 0; i < texts.size(); ++i)
        setText(first + i, texts.at(i));
    if (brushColumn >= 0)
        setForeground(brushColumn, brush);
    if (model)
        model->blockSignals(wasBlocked);
    if (!wasBlocked)
        emitDataChanged();
}
