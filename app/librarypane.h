#pragma once
// "What the library will look like": after a preview, the destination as its tree of day folders
// with what the preview expects in each (new, renamed, skipped, failing) and a few of each day's
// pictures; choosing a folder narrows the file list to its rows.

#include <QHash>
#include <QString>
#include <QStringList>
#include <QWidget>

class QBoxLayout;
class QLabel;
class QTimer;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class QFileTreeItem;
class XThumbnailer;

class QLibraryPane : public QWidget
{
    Q_OBJECT
public:
    /// Builds the pane into listRow beside list, hidden, and its button into buttonRow at
    /// iButtonIndex.
    QLibraryPane(QWidget *window, QTreeWidget *list, QBoxLayout *listRow, QBoxLayout *buttonRow, int iButtonIndex);
    ~QLibraryPane() override;

    /// The folder a row's file goes to (or, skipped, stays out of) as the list shows it; empty
    /// when the row has none (no pass has reached it, it cannot be read, no capture time).
    static QString rowFolder(const QFileTreeItem *row);
    /// The text of the tree's item for rows without a folder.
    static QString noFolderText();

    /// A preview has ended (destination: its folder): the tree is made again from the rows.
    void previewFinished(const QString &destination);
    /// Where the window keeps every row in list order, those its filter keeps out of the list
    /// included; without it the pane counts the list's rows.
    void setRows(const QList<QTreeWidgetItem *> *rows) { allRows = rows; }
    /// The rows have changed otherwise (a search, a tidy): the tree waits for the next preview.
    void rowsReplaced();

    /// The folder chosen (its rows and those of its sub-folders are shown), or empty: no choice.
    /// noFolderText() stands for the rows without a folder.
    QString chosenFolder() const { return strChosen; }
    /// Whether a row belongs to the chosen folder (every row when none is chosen).
    bool inChosenFolder(const QFileTreeItem *row) const;
    XThumbnailer *thumbnailer() const { return loader; }
    /// Whether the tree has been made from all rows of the last preview.
    bool isBuilt() const { return bCounted; }

signals:
    /// The chosen folder has changed: the window filters its list again.
    void chosenFolderChanged();

private:
    struct Counts {
        int iNew = 0, iRenamed = 0, iSkipped = 0, iFailing = 0;
        QStringList samples; ///< a few of the folder's pictures, in list order
    };
    void on_toggled(bool bChecked);
    void build_slice();
    void make_tree();
    void on_thumbnail_ready(const QString &strPath);
    void set_thumbnails(QTreeWidgetItem *item);
    void choose(QTreeWidgetItem *item);

    QTreeWidget *list;
    const QList<QTreeWidgetItem *> *allRows = nullptr;
    QTreeWidget *tree;
    QLabel *lbHint;
    QToolButton *button;
    XThumbnailer *loader;
    QTimer *sliceTimer;
    QString strDestination;
    QString strChosen;
    QHash<QString, Counts> folders;   ///< by folder, while the tree is made
    QHash<QString, QTreeWidgetItem *> daysBySample; ///< the day item each sample picture belongs to
    int iNextRow = -1;                ///< the next row to count; -1: none being counted
    bool bPreviewed = false;
    bool bCounted = false; ///< the tree shows the last preview
};
