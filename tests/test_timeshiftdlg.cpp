// The window's clock corrections: the cameras of the previewed rows in the dialog
// "校正拍摄时间…", the corrections it gives back, and the correction worked out from one photo's
// true moment ("这张照片的实际拍摄时间是…").
#include <QtTest>

#include <QComboBox>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include "app/qfiletreeitem.h"
#include "app/timeshiftdlg.h"
#include "engine/xfilerecord.h"
#include "fixtures.h"
#include "rules/xpath.h"

namespace {

QString t(const char *text)
{
    return QString::fromUtf8(text);
}

} // namespace

class TestTimeShiftDlg : public QObject
{
    Q_OBJECT

    QTemporaryDir tmp;
    QTreeWidget list;

    /// A row of list for a photo with the capture time and camera given, prepared as a preview does.
    void addRow(const QString &name, const QString &exif, const QString &model)
    {
        const QString path = tmp.filePath(name);
        QVERIFY(Fixtures::writeJpeg(path, {exif, {}, {}}));
        if (!model.isEmpty())
            QVERIFY(Fixtures::setTags(path, {{t("Exif.Image.Model"), model}}));
        XPath settings;
        settings.DstPath = tmp.filePath(t("dst"));
        XFileRecord record;
        record.fiSrc = QFileInfo(path);
        QCOMPARE(record.prepare(settings), 0);
        auto *item = new QFileTreeItem(&list);
        item->setSource(tmp.path(), name);
        item->publishFacts(XRowFacts::fromRecord(record, name));
        QVERIFY(item->takePublishedFacts());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(tmp.isValid());
        addRow(t("a.jpg"), t("2021:09:01 10:00:00"), t("Canon EOS 5D"));
        addRow(t("b.jpg"), t("2021:09:03 18:30:00"), t("Canon EOS 5D"));
        addRow(t("c.jpg"), t("2021:09:02 12:00:00"), t("Pixel 5"));
        addRow(t("d.jpg"), t("2021:09:02 08:00:00"), QString());
        addRow(t("none.jpg"), QString(), QString()); // no capture time: no camera to correct
    }

    // The dialog lists each camera once with its count, first and last time and its correction.
    void dialogListsCameras()
    {
        const QList<XTimeShift> stored{{t("Pixel 5"), -3600}};
        const QList<XCameraRow> cameras = camerasOfList(&list, stored);
        QCOMPARE(cameras.size(), 3);
        QTimeShiftDlg dialog(cameras);
        QCOMPARE(dialog.windowTitle(), t("校正拍摄时间"));
        QTableWidget *table = dialog.table();
        QCOMPARE(table->rowCount(), 3);
        QCOMPARE(table->horizontalHeaderItem(4)->text(), t("校正"));
        QCOMPARE(table->item(0, 0)->text(), t("Canon EOS 5D"));
        QCOMPARE(table->item(0, 1)->text(), t("2"));
        QCOMPARE(table->item(0, 2)->text(), t("2021-09-01 10:00:00"));
        QCOMPARE(table->item(0, 3)->text(), t("2021-09-03 18:30:00"));
        QCOMPARE(table->item(1, 0)->text(), t("Pixel 5"));
        QCOMPARE(table->item(2, 0)->text(), t("未知相机 ") + tmp.path());
        // The stored correction shows in its editor; a new one is set and given back.
        QWidget *pixel = table->cellWidget(1, 4);
        QCOMPARE(pixel->findChild<QComboBox *>(t("cbSign"))->currentText(), t("-"));
        QCOMPARE(pixel->findChild<QSpinBox *>(t("sbHours"))->value(), 1);
        QWidget *canon = table->cellWidget(0, 4);
        canon->findChild<QSpinBox *>(t("sbDays"))->setValue(1);
        canon->findChild<QSpinBox *>(t("sbMinutes"))->setValue(30);
        const QList<XTimeShift> shifts = dialog.shifts();
        QCOMPARE(shifts.size(), 3);
        QCOMPARE(shifts.at(0).iSeconds, qint64(86400 + 1800));
        QCOMPARE(shifts.at(1).iSeconds, qint64(-3600));
        QCOMPARE(shifts.at(2).iSeconds, qint64(0));
        // Merged into the stored ones: the zero correction is no entry.
        QList<XTimeShift> merged = stored;
        for (const XTimeShift &shift : shifts)
            merged = withShift(merged, shift.strCamera, shift.iSeconds);
        QCOMPARE(timeShiftsText(merged), t("Pixel 5=-01:00:00;Canon EOS 5D=+1d00:30:00"));
    }

    // One photo's true moment gives its camera's correction; a row without a capture time has none.
    void actualTimeGivesTheShift()
    {
        QTreeWidgetItem *b = list.topLevelItem(1);
        QCOMPARE(rowCamera(b), t("Canon EOS 5D"));
        QTimer::singleShot(0, this, [] {
            QWidget *dialog = QApplication::activeModalWidget();
            QVERIFY(dialog);
            QCOMPARE(dialog->windowTitle(), t("这张照片的实际拍摄时间是…"));
            auto *edit = dialog->findChild<QDateTimeEdit *>(t("dteActual"));
            edit->setDateTime(QDateTime(QDate(2021, 9, 4), QTime(2, 0, 0)));
            dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
        });
        qint64 seconds = 0;
        QVERIFY(askActualTime(nullptr, b, seconds));
        QCOMPARE(seconds, qint64(7 * 3600 + 1800)); // 18:30 was really 02:00 the next day
        QVERIFY(!askActualTime(nullptr, list.topLevelItem(4), seconds));
    }
};

QTEST_MAIN(TestTimeShiftDlg)
#include "test_timeshiftdlg.moc"
