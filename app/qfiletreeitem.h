#pragma once
// One row of the file list, carrying the record of its file.

#include <QObject>
#include <QTreeWidgetItem>

struct XFileRecord;

class QFileTreeItem : public QObject, public QTreeWidgetItem
{
    Q_OBJECT
public:
    explicit QFileTreeItem(QTreeWidget *view = nullptr);
    ~QFileTreeItem() override;

    /// Attaches a record; the one attached before is neither deleted nor copied.
    void setRecord(XFileRecord *record, bool bOwn);
    XFileRecord *record() const;

    bool bOwnRecord;
    XFileRecord *pRecord;
};

Q_DECLARE_METATYPE(QFileTreeItem *)
