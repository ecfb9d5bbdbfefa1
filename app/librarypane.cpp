// The pane of what the library will look like after the previewed tidy: day folders, their
// counts and pictures, and the list narrowed to a chosen folder.

#include "app/librarypane.h"
#include "app/panebutton.h"

#include <algorithm>

#include <QBoxLayout>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QLayoutItem>
#include <QPainter>
#include <QPixmap>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include "app/qfiletreeitem.h"
#include "app/thumbnailer.h"
#include "engine/xprediction.h"

namespace {

/// Pictures shown per day, and their size in the tree.
constexpr int SamplesPerDay = 3;
constexpr int SampleSize = 40;
/// The longest slice of counting the rows.
constexpr int SliceMs = 20;

enum Column { FolderColumn, NewColumn, RenamedColumn, SkippedColumn, FailingColumn, PicturesColumn };

} // namespace

QLibraryPane::QLibraryPane(QWidget *window, QTreeWidget *list, QBoxLayout *listRow, QBoxLayout *buttonRow,
                           int iButtonIndex)
    : QWidget(window), list(list), loader(new XThumbnailer(this, 1)), sliceTimer(new QTimer(this))
{
    setObjectName(QStringLiteral("libraryPane"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    lbHint = new QLabel(QStringLiteral("预览后，这里显示整理后的目录"), this);
    lbHint->setObjectName(QStringLiteral("lbLibraryHint"));
    lbHint->setWordWrap(true);
    tree = new QTreeWidget(this);
    tree->setObjectName(QStringLiteral("twLibrary"));
    tree->setHeaderLabels({QStringLiteral("整理后的目录"), QStringLiteral("新增"), QStringLiteral("改名"),
                           QStringLiteral("跳过"), QStringLiteral("失败"), QStringLiteral("照片")});
    tree->setIconSize(QSize(SamplesPerDay * (SampleSize + 2), SampleSize));
    tree->header()->setStretchLastSection(false);
    tree->header()->setSectionResizeMode(FolderColumn, QHeaderView::Stretch);
    for (int column = NewColumn; column <= FailingColumn; ++column)
        tree->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    tree->header()->setSectionResizeMode(PicturesColumn, QHeaderView::Fixed);
    tree->header()->resizeSection(PicturesColumn, SamplesPerDay * (SampleSize + 2) + 8);
    layout->addWidget(lbHint);
    layout->addWidget(tree, 1);
    setMinimumWidth(420);
    hide();
    listRow->addWidget(this);

    button = addPaneButton(window, buttonRow, iButtonIndex, QStringLiteral("tbLibrary"), QStringLiteral("整理后的样子"));
    connect(button, &QToolButton::toggled, this, &QLibraryPane::on_toggled);

    sliceTimer->setSingleShot(true);
    connect(sliceTimer, &QTimer::timeout, this, &QLibraryPane::build_slice);
    connect(loader, &XThumbnailer::send_ready, this, &QLibraryPane::on_thumbnail_ready);
    connect(tree, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem *current) { choose(current); });
}

QLibraryPane::~QLibraryPane()
{
    loader->dropPending(true);
}

QString QLibraryPane::noFolderText()
{
    return QStringLiteral("（没有目录）");
}

QString QLibraryPane::rowFolder(const QFileTreeItem *row)
{
    const XRowFacts *facts = row ? row->facts() : nullptr;
    if (!facts)
        return QString();
    if (facts->rare && !facts->rare->strSkipReason.isEmpty())
        return facts->rare->bTimeSkip ? QString() : facts->rare->strSkipFolder;
    return facts->strFolder;
}

bool QLibraryPane::inChosenFolder(const QFileTreeItem *row) const
{
    if (strChosen.isEmpty())
        return true;
    const QString folder = rowFolder(row);
    if (strChosen == noFolderText())
        return folder.isEmpty();
    if (folder.isEmpty() || !folder.startsWith(strChosen))
        return false;
    return folder.size() == strChosen.size() || strChosen.endsWith(QLatin1Char('/'))
        || folder.at(strChosen.size()) == QLatin1Char('/');
}

void QLibraryPane::on_toggled(bool bChecked)
{
    setVisible(bChecked);
    // A preview made while the pane was closed is counted when it opens.
    if (bChecked && bPreviewed && !bCounted && iNextRow < 0) {
        iNextRow = 0;
        lbHint->setText(QStringLiteral("正在统计……"));
        build_slice();
    }
    // Closed, the pane narrows the list no more.
    if (!bChecked && !strChosen.isEmpty()) {
        const QSignalBlocker blocker(tree);
        tree->setCurrentItem(nullptr);
        strChosen.clear();
        emit chosenFolderChanged();
    }
}

void QLibraryPane::rowsReplaced()
{
    sliceTimer->stop();
    iNextRow = -1;
    bPreviewed = false;
    bCounted = false;
    folders.clear();
    daysBySample.clear();
    loader->dropPending(true);
    {
        const QSignalBlocker blocker(tree);
        tree->clear();
    }
    strChosen.clear();
    lbHint->setText(QStringLiteral("预览后，这里显示整理后的目录"));
    lbHint->show();
}

void QLibraryPane::previewFinished(const QString &destination)
{
    rowsReplaced();
    strDestination = destination;
    bPreviewed = true;
    // Counted only for an open pane: a million rows are not counted for nobody.
    if (!button->isChecked())
        return;
    iNextRow = 0;
    lbHint->setText(QStringLiteral("正在统计……"));
    build_slice();
}

void QLibraryPane::build_slice()
{
    if (iNextRow < 0)
        return;
    // In slices: a million rows take a while to count, and the window goes on meanwhile.
    QElapsedTimer clock;
    clock.start();
    // Every previewed row, those the filter keeps out of the list (the chosen folder's
    // among them) included.
    const int count = allRows ? int(allRows->size()) : list->topLevelItemCount();
    int row = iNextRow;
    for (; row < count; ++row) {
        if (row % 512 == 0 && row > iNextRow && clock.elapsed() >= SliceMs)
            break;
        const auto *item = dynamic_cast<const QFileTreeItem *>(allRows ? allRows->at(row) : list->topLevelItem(row));
        const XRowFacts *facts = item ? item->facts() : nullptr;
        if (!facts)
            continue;
        const QString folder = rowFolder(item);
        Counts &counts = folders[folder.isEmpty() ? noFolderText() : folder];
        switch (facts->iPredict) {
        case OutcomePlain:
            ++counts.iNew;
            break;
        case OutcomeRename:
        case OutcomeOverwrite:
            ++counts.iRenamed;
            break;
        case OutcomeSkip:
            ++counts.iSkipped;
            break;
        default:
            ++counts.iFailing;
            break;
        }
        // The day's pictures: files that will be there.
        if (!folder.isEmpty() && counts.samples.size() < SamplesPerDay
            && (facts->iPredict == OutcomePlain || facts->iPredict == OutcomeRename
                || facts->iPredict == OutcomeOverwrite))
            counts.samples << item->listedPath();
    }
    if (row < count) {
        iNextRow = row;
        sliceTimer->start(0);
        return;
    }
    iNextRow = -1;
    bCounted = true;
    make_tree();
}

void QLibraryPane::make_tree()
{
    const QSignalBlocker blocker(tree);
    tree->clear();
    QString root = strDestination;
    while (root.size() > 1 && root.endsWith(QLatin1Char('/')))
        root.chop(1);
    QHash<QString, QTreeWidgetItem *> nodes;
    QHash<QTreeWidgetItem *, Counts> totals;
    const auto node = [&](const QString &path, QTreeWidgetItem *parent, const QString &text) {
        QTreeWidgetItem *&item = nodes[path];
        if (!item) {
            item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree);
            item->setText(FolderColumn, text);
            item->setData(FolderColumn, Qt::UserRole, path);
            item->setToolTip(FolderColumn, path);
        }
        return item;
    };
    QStringList keys = folders.keys();
    std::sort(keys.begin(), keys.end());
    // Rows without a folder last.
    if (keys.removeAll(noFolderText()) > 0)
        keys << noFolderText();
    for (const QString &folder : std::as_const(keys)) {
        const Counts &counts = folders.value(folder);
        QList<QTreeWidgetItem *> chain;
        const bool under = !root.isEmpty() && (folder == root || folder.startsWith(root == QStringLiteral("/") ? root : root + QLatin1Char('/')));
        if (under) {
            QTreeWidgetItem *parent = node(root, nullptr, root);
            chain << parent;
            QString path = root;
            const QStringList parts = folder.mid(root.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
            for (const QString &part : parts) {
                path = path.endsWith(QLatin1Char('/')) ? path + part : path + QLatin1Char('/') + part;
                parent = node(path, parent, part);
                chain << parent;
            }
        } else {
            chain << node(folder, nullptr, folder);
        }
        for (QTreeWidgetItem *item : std::as_const(chain)) {
            Counts &total = totals[item];
            total.iNew += counts.iNew;
            total.iRenamed += counts.iRenamed;
            total.iSkipped += counts.iSkipped;
            total.iFailing += counts.iFailing;
        }
        QTreeWidgetItem *day = chain.last();
        totals[day].samples = counts.samples;
    }
    for (auto it = totals.cbegin(); it != totals.cend(); ++it) {
        QTreeWidgetItem *item = it.key();
        const Counts &c = it.value();
        item->setText(NewColumn, QString::number(c.iNew));
        item->setText(RenamedColumn, QString::number(c.iRenamed));
        item->setText(SkippedColumn, QString::number(c.iSkipped));
        item->setText(FailingColumn, QString::number(c.iFailing));
        for (int column = NewColumn; column <= FailingColumn; ++column)
            item->setTextAlignment(column, Qt::AlignRight | Qt::AlignVCenter);
        item->setData(PicturesColumn, Qt::UserRole, c.samples);
        for (const QString &sample : c.samples) {
            daysBySample.insert(sample, item);
            loader->request(sample);
        }
        set_thumbnails(item);
    }
    tree->expandAll();
    folders.clear();
    lbHint->setText(keys.isEmpty() ? QStringLiteral("预览没有找到要整理的文件")
                                   : QStringLiteral("按预览，整理后的目录和每个目录中的文件数；选择目录可只列出它的文件"));
}

void QLibraryPane::on_thumbnail_ready(const QString &strPath)
{
    if (QTreeWidgetItem *day = daysBySample.value(strPath))
        set_thumbnails(day);
}

void QLibraryPane::set_thumbnails(QTreeWidgetItem *item)
{
    const QStringList samples = item->data(PicturesColumn, Qt::UserRole).toStringList();
    if (samples.isEmpty())
        return;
    QPixmap strip(tree->iconSize());
    strip.fill(Qt::transparent);
    QPainter painter(&strip);
    int shown = 0;
    for (const QString &sample : samples) {
        const XThumbnail *thumb = loader->cached(sample);
        if (!thumb || thumb->image.isNull())
            continue;
        const QImage small = thumb->image.scaled(SampleSize, SampleSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        const int x = shown * (SampleSize + 2) + (SampleSize - small.width()) / 2;
        painter.drawImage(QPoint(x, (SampleSize - small.height()) / 2), small);
        ++shown;
    }
    painter.end();
    if (shown > 0)
        item->setIcon(PicturesColumn, QIcon(strip));
    item->setData(PicturesColumn, Qt::UserRole + 1, shown);
}

void QLibraryPane::choose(QTreeWidgetItem *item)
{
    const QString chosen = item ? item->data(FolderColumn, Qt::UserRole).toString() : QString();
    if (chosen == strChosen)
        return;
    strChosen = chosen;
    emit chosenFolderChanged();
}
