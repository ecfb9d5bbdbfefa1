#pragma once
// The dialog "校正拍摄时间…": the cameras of the listed files, each with its count, its first
// and last capture time and a clock correction; and the question "这张照片的实际拍摄时间是…",
// which works a camera's correction out from one photo whose true moment the user knows.

#include <QDateTime>
#include <QDialog>
#include <QList>
#include <QString>

#include "rules/timeshift.h"

class QTableWidget;
class QTreeWidget;
class QTreeWidgetItem;

/// One camera of the listed files.
struct XCameraRow {
    QString strCamera;   ///< as TimeShifts names it
    int iCount = 0;
    QDateTime first, last; ///< the photos' own capture times (before any correction)
    qint64 iShift = 0;   ///< its correction now
};

/// The cameras of the rows of list that a preview has dated by a photo time of their own, in
/// the order of their names, with their corrections in shifts.
QList<XCameraRow> camerasOfList(const QTreeWidget *list, const QList<XTimeShift> &shifts);
/// The same over rows, in list order.
QList<XCameraRow> camerasOfList(const QList<QTreeWidgetItem *> &rows, const QList<XTimeShift> &shifts);
/// The capture time a row shows as its own, as local wall clock; invalid for a row without.
QDateTime rowCaptureTime(const QTreeWidgetItem *item);
/// The row's camera (cameraKey); empty for a row without a photo time of its own.
QString rowCamera(const QTreeWidgetItem *item);
/// shifts with camera's correction set to seconds (0 takes it out).
QList<XTimeShift> withShift(QList<XTimeShift> shifts, const QString &camera, qint64 seconds);

class QTimeShiftDlg : public QDialog
{
    Q_OBJECT
public:
    QTimeShiftDlg(const QList<XCameraRow> &cameras, QWidget *parent = nullptr);
    /// The corrections as the dialog holds them, one a camera (zero ones included).
    QList<XTimeShift> shifts() const;
    /// The table of cameras, for tests.
    QTableWidget *table() const { return m_table; }
    /// Sets the correction of row to seconds.
    void setShift(int row, qint64 seconds);

private:
    QTableWidget *m_table;
    QList<XCameraRow> m_cameras;
};

/// Asks for the true moment of the photo that item shows (capture time as written) and gives
/// the correction of its camera that makes it so; false when cancelled or the row has no
/// capture time of its own.
bool askActualTime(QWidget *parent, const QTreeWidgetItem *item, qint64 &seconds);
