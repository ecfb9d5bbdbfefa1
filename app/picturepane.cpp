// The picture pane and its button, the row's information text, the picture in the file name's
// tooltip, and the file list's context menu.

#include "app/picturepane.h"
#include "app/panebutton.h"

#include <QAbstractItemModel>
#include <QAction>
#include <QBoxLayout>
#include <QCursor>
#include <QDateTime>
#include <QEvent>
#include <QFileInfo>
#include <QHelpEvent>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "app/desktopactions.h"
#include "app/thumbnailer.h"
#include "engine/rowtexts.h"
#include "engine/xprediction.h"
#include "rules/xpath.h"
#include "timesrc/capturetime.h"
#include "timesrc/filenamedate.h"

namespace {

constexpr int kNameColumn = 1;
constexpr int kResultColumn = 9;

QString joined(const QString &folder, const QString &name)
{
    if (folder.isEmpty() || name.isEmpty())
        return QString();
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

QString captureSource(int iTag)
{
    switch (iTag) {
    case CaptureTagOriginal:
        return QStringLiteral("Exif 原始拍摄时间");
    case CaptureTagDigitized:
        return QStringLiteral("Exif 数字化时间");
    case CaptureTagImage:
        return QStringLiteral("Exif 图像时间");
    case CaptureTagMovie:
        return QStringLiteral("视频创建时间");
    default:
        // As the list names them (folderTimeReason).
        return capturedElsewhereText(iTag);
    }
}

/// A capture time the list takes as the photo's own: one in the years a photo time may lie in
/// (as collectTimes takes it); otherwise it looks for a date in the file name.
bool usableCaptureTime(const QDateTime &when)
{
    return when.isValid() && when.date().year() >= 1990 && when.date().year() <= 3000;
}

QString originText(int iOrigin)
{
    switch (iOrigin) {
    case XThumbnail::Cache:
        return QStringLiteral("缩略图缓存");
    case XThumbnail::Embedded:
        return QStringLiteral("文件内嵌的预览");
    case XThumbnail::Decoded:
        return QStringLiteral("解码原图");
    default:
        return QString();
    }
}

} // namespace

QPicturePane::QPicturePane(QWidget *window, QTreeWidget *list, QBoxLayout *listRow, QBoxLayout *buttonRow,
                           int iButtonIndex)
    : QWidget(window), list(list), loader(new XThumbnailer(this, 1)), mainWindow(window)
{
    setObjectName(QStringLiteral("picturePane"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The picture and its text lie one below the other in a scrolled column: a pane shorter
    // than both scrolls them, where a layout squeezed below its widgets' sizes would lay the
    // text over the fixed-size picture.
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("saPicture"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    auto *column = new QWidget(scroll);
    auto *columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    lbPicture = new QLabel(column);
    lbPicture->setObjectName(QStringLiteral("lbPicture"));
    lbPicture->setFixedSize(XThumbnailer::Size + 4, XThumbnailer::Size + 4);
    lbPicture->setAlignment(Qt::AlignCenter);
    lbInfo = new QLabel(column);
    lbInfo->setObjectName(QStringLiteral("lbPictureInfo"));
    lbInfo->setWordWrap(true);
    lbInfo->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lbInfo->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lbInfo->setTextFormat(Qt::PlainText);
    lbInfo->setFixedWidth(XThumbnailer::Size + 4);
    columnLayout->addWidget(lbPicture);
    columnLayout->addWidget(lbInfo);
    columnLayout->addStretch(1);
    scroll->setWidget(column);
    layout->addWidget(scroll);
    // Room for the scroll bar beside the picture, so that it never covers it.
    setFixedWidth(XThumbnailer::Size + 4 + style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll));
    // Hidden, the pane takes no room: the form looks as it always did.
    hide();
    listRow->addWidget(this);

    button = addPaneButton(window, buttonRow, iButtonIndex, QStringLiteral("tbShowPictures"), QStringLiteral("显示图片"));
    connect(button, &QToolButton::toggled, this, &QPicturePane::on_tbShowPictures_toggled);

    connect(list, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem *current) { on_current_changed(current); });
    connect(loader, &XThumbnailer::send_ready, this, &QPicturePane::on_thumbnail_ready);
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(list, &QWidget::customContextMenuRequested, this, &QPicturePane::on_context_menu);
    connect(list, &QTreeWidget::itemDoubleClicked, this, [](QTreeWidgetItem *item) {
        const QString path = rowPath(item);
        if (!path.isEmpty())
            XDesktopActions::instance()->openFile(path);
    });
    // A new search (every pass starts with one) tells rowsReplaced; a list cleared whole drops
    // the same. The filter and a sort take rows out and put them back, which keeps the pictures.
    QAbstractItemModel *model = list->model();
    connect(model, &QAbstractItemModel::modelAboutToBeReset, this, &QPicturePane::rowsReplaced);
    connect(model, &QAbstractItemModel::rowsInserted, this, &QPicturePane::on_rows_changed);
    connect(model, &QAbstractItemModel::rowsRemoved, this, &QPicturePane::on_rows_changed);
    connect(model, &QAbstractItemModel::modelReset, this, &QPicturePane::on_rows_changed);
    connect(model, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex &first, const QModelIndex &last) {
        QTreeWidgetItem *current = this->list->currentItem();
        if (!button->isChecked() || !current)
            return;
        const int row = this->list->indexOfTopLevelItem(current);
        if (row >= first.row() && row <= last.row())
            show_row(current);
    });
    // Ahead of the window's own tooltips, which answer for the other columns.
    list->viewport()->installEventFilter(this);
    window->installEventFilter(this);

    const bool open = XPath::instance() && XPath::instance()->ShowPictures;
    button->setChecked(open);
    if (!open)
        on_tbShowPictures_toggled(false);
}

QPicturePane::~QPicturePane()
{
    loader->dropPending(true);
}

QString QPicturePane::rowPath(const QTreeWidgetItem *item)
{
    // The row's texts only: the worker may be writing the row's record during a pass.
    if (!item)
        return QString();
    const QString source = joined(item->text(0), item->text(1));
    if (QFileInfo::exists(source))
        return source;
    // Gone from its place: a tidy moved it where the row says it went.
    if (item->text(kResultColumn) == resultText(0)) {
        const QString moved = joined(item->text(2), item->text(3));
        if (!moved.isEmpty() && QFileInfo::exists(moved))
            return moved;
    }
    return source;
}

QString QPicturePane::infoText(const QTreeWidgetItem *item, const XThumbnail *pThumb)
{
    QStringList lines;
    if (!item)
        return QString();
    lines << item->text(1);
    if (pThumb && pThumb->image.isNull() && !pThumb->strReason.isEmpty())
        lines << pThumb->strReason;
    if (!pThumb) {
        lines << QStringLiteral("正在读取……");
    } else {
        const QDateTime when = parseCaptureTime(pThumb->strCapture);
        // Without a usable capture time of its own the list dates the file by its name when the
        // settings say so; the pane says the same.
        QDateTime named;
        const int nameKind = !usableCaptureTime(when) && XPath::instance() && XPath::instance()->DateFromFileName
                                 ? dateFromFileName(item->text(kNameColumn), named)
                                 : FileNameDateNone;
        if (nameKind != FileNameDateNone) {
            const bool dateOnly = nameKind == FileNameDateOnly;
            lines << QStringLiteral("拍摄时间：%1（%2）")
                         .arg(named.toString(dateOnly ? QStringLiteral("yyyy-MM-dd") : QStringLiteral("yyyy-MM-dd hh:mm:ss")),
                              captureSource(dateOnly ? CaptureTagFileNameDate : CaptureTagFileName));
        } else if (!pThumb->strCapture.isEmpty()) {
            const QString text =
                when.isValid() ? when.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) : pThumb->strCapture;
            lines << QStringLiteral("拍摄时间：%1（%2）").arg(text, captureSource(pThumb->iCaptureTag));
        } else if (pThumb->dtModified.isValid()) {
            lines << QStringLiteral("拍摄时间：无（修改时间 %1）")
                         .arg(pThumb->dtModified.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
        }
        if (!pThumb->strModel.isEmpty())
            lines << QStringLiteral("相机：%1").arg(pThumb->strModel);
        if (pThumb->iFileSize >= 0)
            lines << QStringLiteral("大小：%1（%2 字节）")
                         .arg(QLocale().formattedDataSize(pThumb->iFileSize, 1, QLocale::DataSizeTraditionalFormat),
                              QString::number(pThumb->iFileSize));
    }
    const QString target = joined(item->text(2), item->text(3));
    if (target.isEmpty())
        lines << QStringLiteral("整理后：尚未预览");
    else if (item->text(2) == skippedFolderText())
        lines << QStringLiteral("整理后：不变（%1）").arg(item->text(kResultColumn));
    else if (item->text(kResultColumn) == resultText(0))
        lines << QStringLiteral("已整理到：%1").arg(target);
    else
        lines << QStringLiteral("整理后：%1").arg(target);
    if (pThumb && !pThumb->image.isNull())
        lines << QStringLiteral("图片取自%1").arg(originText(pThumb->iOrigin));
    return lines.join(QLatin1Char('\n'));
}

void QPicturePane::on_tbShowPictures_toggled(bool bChecked)
{
    setVisible(bChecked);
    if (XPath::instance())
        XPath::instance()->ShowPictures = bChecked;
    if (!bChecked) {
        loader->dropPending();
        strShown.clear();
        return;
    }
    make_current_if_none();
    show_row(list->currentItem());
}

void QPicturePane::on_rows_changed()
{
    // Once the list has settled: a search adds its rows in one step, a pass changes many.
    if (bCurrentCheckQueued)
        return;
    bCurrentCheckQueued = true;
    QTimer::singleShot(0, this, [this] {
        bCurrentCheckQueued = false;
        if (button->isChecked())
            make_current_if_none();
    });
}

void QPicturePane::make_current_if_none()
{
    if (list->currentItem())
        return;
    const QModelIndex top;
    for (int row = 0; row < list->topLevelItemCount(); ++row) {
        if (!list->isRowHidden(row, top)) {
            list->setCurrentItem(list->topLevelItem(row));
            return;
        }
    }
    show_row(nullptr);
}

void QPicturePane::on_current_changed(QTreeWidgetItem *current)
{
    if (button->isChecked())
        show_row(current);
}

void QPicturePane::show_row(QTreeWidgetItem *item)
{
    if (!item) {
        strShown.clear();
        lbPicture->clear();
        lbInfo->clear();
        return;
    }
    strShown = rowPath(item);
    const XThumbnail *thumb = loader->cached(strShown);
    if (!thumb) {
        // Movies and phone formats are read as the list was made.
        if (XPath::instance())
            loader->setMoreTypes(XPath::instance()->MoreFileTypes);
        loader->request(strShown);
        lbPicture->clear();
    } else if (thumb->image.isNull()) {
        lbPicture->setPixmap(style()->standardIcon(QStyle::SP_FileIcon).pixmap(64, 64));
    } else {
        lbPicture->setPixmap(QPixmap::fromImage(thumb->image));
    }
    lbInfo->setText(infoText(item, thumb));
}

void QPicturePane::on_thumbnail_ready(const QString &strPath)
{
    if (button->isChecked() && strPath == strShown)
        show_row(list->currentItem());
    if (strPath == strHovered) {
        strHovered.clear();
        // Still over the same name: the tooltip shows the picture now.
        const QPoint pos = list->viewport()->mapFromGlobal(QCursor::pos());
        const QTreeWidgetItem *item = list->itemAt(pos);
        const QString tip = tooltip_for(strPath);
        if (item && list->columnAt(pos.x()) == kNameColumn && rowPath(item) == strPath && !tip.isEmpty())
            QToolTip::showText(hoverGlobalPos, tip, list->viewport());
    }
}

QString QPicturePane::tooltip_for(const QString &path) const
{
    const XThumbnail *thumb = loader->cached(path);
    if (!thumb || thumb->image.isNull() || thumb->strCacheFile.isEmpty())
        return QString();
    return QStringLiteral("<img src=\"%1\" width=\"%2\" height=\"%3\"><br>%4")
        .arg(QUrl::fromLocalFile(thumb->strCacheFile).toString(QUrl::FullyEncoded).toHtmlEscaped())
        .arg(thumb->image.width())
        .arg(thumb->image.height())
        .arg(QFileInfo(path).fileName().toHtmlEscaped());
}

bool QPicturePane::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == mainWindow && event->type() == QEvent::Close) {
        // The window goes: nothing more is made for it.
        loader->dropPending();
    } else if (watched == list->viewport() && event->type() == QEvent::ToolTip) {
        const auto *help = static_cast<QHelpEvent *>(event);
        const QTreeWidgetItem *item = list->itemAt(help->pos());
        if (item && list->columnAt(help->pos().x()) == kNameColumn) {
            const QString path = rowPath(item);
            const QString tip = tooltip_for(path);
            if (!tip.isEmpty()) {
                QToolTip::showText(help->globalPos(), tip, list->viewport());
                return true;
            }
            if (!loader->cached(path)) {
                strHovered = path;
                hoverGlobalPos = help->globalPos();
                loader->request(path);
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void QPicturePane::on_context_menu(const QPoint &pos)
{
    QTreeWidgetItem *item = list->itemAt(pos);
    if (!item)
        return;
    const QString path = rowPath(item);
    QMenu menu(list);
    menu.setObjectName(QStringLiteral("rowMenu"));
    QAction *open = menu.addAction(QStringLiteral("打开"));
    QAction *folder = menu.addAction(QStringLiteral("打开所在文件夹"));
    QAction *copy = menu.addAction(QStringLiteral("复制路径"));
    // Each action does its own work when triggered, however it is triggered.
    connect(open, &QAction::triggered, this, [path] { XDesktopActions::instance()->openFile(path); });
    connect(folder, &QAction::triggered, this, [path] { XDesktopActions::instance()->showInFolder(path); });
    connect(copy, &QAction::triggered, this, [path] { XDesktopActions::instance()->copyPath(path); });
    emit send_row_menu(&menu, item);
    menu.exec(list->viewport()->mapToGlobal(pos));
}

void QPicturePane::rowsReplaced()
{
    loader->dropPending(true);
}
