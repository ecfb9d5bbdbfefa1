#pragma once
// The picture pane beside the file list: the current row's photo and what is known about it,
// the button that opens and closes it, the photo in the file name's tooltip, and the rows'
// context menu (open, show in folder, copy path).

#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>

class QBoxLayout;
class QLabel;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class XThumbnailer;
struct XThumbnail;

class QMenu;

class QPicturePane : public QWidget
{
    Q_OBJECT
public:
    /// Builds the pane into listRow beside list, hidden unless the settings record has it open,
    /// and its button into buttonRow at iButtonIndex.
    QPicturePane(QWidget *window, QTreeWidget *list, QBoxLayout *listRow, QBoxLayout *buttonRow, int iButtonIndex);
    ~QPicturePane() override;

    /// The file a row stands for now: its source, or after a tidy that moved it, its new place.
    static QString rowPath(const QTreeWidgetItem *item);
    /// The text under the picture for a row and its thumbnail (null while it is being read).
    static QString infoText(const QTreeWidgetItem *item, const XThumbnail *pThumb);

    XThumbnailer *thumbnailer() const { return loader; }
    /// The row shown, and its file (empty when none).
    QString shownPath() const { return strShown; }
    /// A new search replaces the list's rows: the work asked for the old ones is dropped, and
    /// the pictures in memory with it, as the files may have changed.
    void rowsReplaced();

public slots:
    void on_tbShowPictures_toggled(bool bChecked);

signals:
    /// The context menu of item is about to open: the window may add its own actions to menu.
    void send_row_menu(QMenu *menu, QTreeWidgetItem *item);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void on_current_changed(QTreeWidgetItem *current);
    void on_thumbnail_ready(const QString &strPath);
    void on_context_menu(const QPoint &pos);
    void on_rows_changed();
    void make_current_if_none();
    void show_row(QTreeWidgetItem *item);
    QString tooltip_for(const QString &path) const;

    QTreeWidget *list;
    QToolButton *button;
    QLabel *lbPicture;
    QLabel *lbInfo;
    XThumbnailer *loader;
    QPointer<QWidget> mainWindow;
    QString strShown;         ///< the file of the row shown
    QString strHovered;       ///< the file whose tooltip waits for its thumbnail
    QPoint hoverGlobalPos;
    bool bCurrentCheckQueued = false;
};
