#pragma once
// One row of the file list, carrying the record of its file.

#include <QBrush>
#include <QObject>
#include <QStringList>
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

    /// Sets the texts of the columns from first on and, with brushColumn 0 or more, that column's
    /// foreground, with one change notice for the row rather than one for every cell. While the
    /// list's model holds its signals back (a batch of rows), none: the batch tells the list.
    void setRowTexts(int first, const QStringList &texts, int brushColumn = -1, const QBrush &brush = QBrush());

    bool bOwnRecord;
    XFileRecord *pRecord;
};

Q_DECLARE_METATYPE(QFileTreeItem *)
