// The clock corrections dialog and the question of one photo's true moment.

#include "app/timeshiftdlg.h"

#include <QComboBox>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMap>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/qfiletreeitem.h"
#include "timesrc/capturetime.h"

namespace {

const QString kTimeFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");

/// The editor of one correction: a sign, days, and hours, minutes and seconds.
class XShiftEdit : public QWidget
{
public:
    explicit XShiftEdit(qint64 seconds, QWidget *parent = nullptr) : QWidget(parent)
    {
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(2, 0, 2, 0);
        sign = new QComboBox(this);
        sign->setObjectName(QStringLiteral("cbSign"));
        sign->addItems({QStringLiteral("+"), QStringLiteral("-")});
        days = spin(QStringLiteral("sbDays"), 36500, QStringLiteral(" 天"));
        hours = spin(QStringLiteral("sbHours"), 23, QStringLiteral(" 时"));
        minutes = spin(QStringLiteral("sbMinutes"), 59, QStringLiteral(" 分"));
        secs = spin(QStringLiteral("sbSeconds"), 59, QStringLiteral(" 秒"));
        row->addWidget(sign);
        for (QSpinBox *box : {days, hours, minutes, secs})
            row->addWidget(box);
        set(seconds);
    }

    void set(qint64 seconds)
    {
        sign->setCurrentIndex(seconds < 0 ? 1 : 0);
        qint64 rest = seconds < 0 ? -seconds : seconds;
        days->setValue(int(rest / 86400));
        rest %= 86400;
        hours->setValue(int(rest / 3600));
        minutes->setValue(int(rest % 3600 / 60));
        secs->setValue(int(rest % 60));
    }

    qint64 value() const
    {
        const qint64 total = qint64(days->value()) * 86400 + hours->value() * 3600 + minutes->value() * 60 + secs->value();
        return sign->currentIndex() == 1 ? -total : total;
    }

private:
    QSpinBox *spin(const QString &name, int maximum, const QString &suffix)
    {
        auto *box = new QSpinBox(this);
        box->setObjectName(name);
        box->setRange(0, maximum);
        box->setSuffix(suffix);
        return box;
    }

    QComboBox *sign;
    QSpinBox *days, *hours, *minutes, *secs;
};

} // namespace

QDateTime rowCaptureTime(const QTreeWidgetItem *item)
{
    const auto *row = dynamic_cast<const QFileTreeItem *>(item);
    if (!row || !row->facts() || row->facts()->strCamera.isEmpty())
        return QDateTime();
    const QDateTime when = parseCaptureTime(row->facts()->strPhotoText);
    return when.isValid() ? when : QDateTime();
}

QString rowCamera(const QTreeWidgetItem *item)
{
    const auto *row = dynamic_cast<const QFileTreeItem *>(item);
    return row && row->facts() ? row->facts()->strCamera : QString();
}

QList<XCameraRow> camerasOfList(const QTreeWidget *list, const QList<XTimeShift> &shifts)
{
    QList<QTreeWidgetItem *> rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        rows.append(list->topLevelItem(i));
    return camerasOfList(rows, shifts);
}

QList<XCameraRow> camerasOfList(const QList<QTreeWidgetItem *> &listRows, const QList<XTimeShift> &shifts)
{
    QMap<QString, XCameraRow> cameras;
    for (const QTreeWidgetItem *item : listRows) {
        const QDateTime when = rowCaptureTime(item);
        if (!when.isValid())
            continue;
        XCameraRow &camera = cameras[rowCamera(item)];
        camera.strCamera = rowCamera(item);
        ++camera.iCount;
        if (!camera.first.isValid() || when < camera.first)
            camera.first = when;
        if (!camera.last.isValid() || when > camera.last)
            camera.last = when;
    }
    QList<XCameraRow> rows = cameras.values();
    for (XCameraRow &row : rows)
        row.iShift = shiftOf(shifts, row.strCamera);
    return rows;
}

QList<XTimeShift> withShift(QList<XTimeShift> shifts, const QString &camera, qint64 seconds)
{
    for (int i = 0; i < shifts.size(); ++i) {
        if (shifts.at(i).strCamera == camera) {
            if (seconds == 0)
                shifts.removeAt(i);
            else
                shifts[i].iSeconds = seconds;
            return shifts;
        }
    }
    if (seconds != 0)
        shifts.append({camera, seconds});
    return shifts;
}

QTimeShiftDlg::QTimeShiftDlg(const QList<XCameraRow> &cameras, QWidget *parent)
    : QDialog(parent), m_cameras(cameras)
{
    setObjectName(QStringLiteral("timeShiftDlg"));
    setWindowTitle(QStringLiteral("校正拍摄时间"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    auto *layout = new QVBoxLayout(this);
    auto *hint = new QLabel(QStringLiteral("相机的时钟不准时（出国时没改时区、换电池后没设时间），为这台相机的所有照片加上或减去一段时间。"
                                           "只改变新目录和新文件的时间，不改动照片本身。"),
                            this);
    hint->setWordWrap(true);
    layout->addWidget(hint);
    m_table = new QTableWidget(int(cameras.size()), 5, this);
    m_table->setObjectName(QStringLiteral("twCameras"));
    m_table->setHorizontalHeaderLabels({QStringLiteral("相机"), QStringLiteral("照片数"), QStringLiteral("最早拍摄时间"),
                                        QStringLiteral("最晚拍摄时间"), QStringLiteral("校正")});
    m_table->verticalHeader()->hide();
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    for (int row = 0; row < cameras.size(); ++row) {
        const XCameraRow &camera = cameras.at(row);
        m_table->setItem(row, 0, new QTableWidgetItem(camera.strCamera));
        m_table->setItem(row, 1, new QTableWidgetItem(QString::number(camera.iCount)));
        m_table->setItem(row, 2, new QTableWidgetItem(camera.first.toString(kTimeFormat)));
        m_table->setItem(row, 3, new QTableWidgetItem(camera.last.toString(kTimeFormat)));
        m_table->setCellWidget(row, 4, new XShiftEdit(camera.iShift, m_table));
    }
    m_table->resizeColumnsToContents();
    m_table->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(m_table);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(760, 320);
}

void QTimeShiftDlg::setShift(int row, qint64 seconds)
{
    if (auto *edit = static_cast<XShiftEdit *>(m_table->cellWidget(row, 4)))
        edit->set(seconds);
}

QList<XTimeShift> QTimeShiftDlg::shifts() const
{
    QList<XTimeShift> list;
    for (int row = 0; row < m_cameras.size(); ++row) {
        const auto *edit = static_cast<const XShiftEdit *>(m_table->cellWidget(row, 4));
        list.append({m_cameras.at(row).strCamera, edit ? edit->value() : 0});
    }
    return list;
}

bool askActualTime(QWidget *parent, const QTreeWidgetItem *item, qint64 &seconds)
{
    const QDateTime taken = rowCaptureTime(item);
    if (!taken.isValid())
        return false;
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("actualTimeDlg"));
    dialog.setWindowTitle(QStringLiteral("这张照片的实际拍摄时间是…"));
    dialog.setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    auto *layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(QStringLiteral("相机“%1”记下的时间：%2\n这张照片的实际拍摄时间：")
                                     .arg(rowCamera(item), taken.toString(kTimeFormat)),
                                 &dialog));
    auto *edit = new QDateTimeEdit(taken, &dialog);
    edit->setObjectName(QStringLiteral("dteActual"));
    edit->setDisplayFormat(kTimeFormat);
    edit->setCalendarPopup(true);
    layout->addWidget(edit);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    // Wall clock against wall clock: a night of a clock change here does not count.
    const QDateTime actual = edit->dateTime();
    seconds = QDateTime(taken.date(), taken.time(), Qt::UTC).secsTo(QDateTime(actual.date(), actual.time(), Qt::UTC));
    return true;
}
