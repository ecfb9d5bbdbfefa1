// The main window: its form, the binding of the form to the settings and the config file, the
// file search with the depth controls, and the name filter.
#include <QtTest>
#include <QAction>
#include <QScopeGuard>
#include <QDropEvent>
#include <QUrl>
#include <QMimeData>
#include <QJsonObject>
#include <QJsonDocument>
#include <QJsonArray>

#include <QAbstractTextDocumentLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QSpinBox>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>

#include <cmath>
#include <memory>

#include "app/aboutmedlg.h"
#include "app/desktop.h"
#include "fixtures.h"
#include "app/picturepane.h"
#include "app/qfiletreeitem.h"
#include "app/qkadrelo.h"
#include "app/thumbnailer.h"
#include "app/qstatuslabel.h"
#include "rules/namerule.h"
#include "rules/xpath.h"

namespace {

// The path is relative, so it names whatever folder is current at the time of use. init() changes
// into a fresh folder before each test; without that the tests would read and overwrite a file in
// the folder they were started from.
const QString configFile = QStringLiteral("./Kadrelo.cfg");

// Looks through the whole subtree of the window, not just its direct children, and matches both
// the type and the object name. A missing widget ends the program through qFatal, because QVERIFY
// holds a bare return and cannot stand in a function that returns a value. Callers therefore never
// check for null.
template <typename T> T *child(QWidget *window, const char *name)
{
    T *w = window->findChild<T *>(QString::fromLatin1(name));
    if (!w)
        qFatal("no widget %s", name);
    return w;
}

// Reads column 1, the source file name, from top to bottom, so a comparison with the result checks
// the order of the rows as well as their presence. Rows that are hidden and rows that were never
// put into the list look the same here; a test that must tell them apart also checks rows().
QStringList visibleNames(QTreeWidget *list)
{
    QStringList names;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (!list->topLevelItem(i)->isHidden())
            names << list->topLevelItem(i)->text(1);
    return names;
}

// Creates the missing parent folders, then a file of one byte. An existing file is cut down to
// that byte. The content is no picture, which is enough for the search tests because they only
// need the files to be listed. A folder that could not be made shows up as a failed open.
bool touch(const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write("x") == 1;
}

/// A text of Qt's own with its mnemonic ("(&C)") and shortcut ("\tCtrl+C") taken away contains
/// no Latin letter: it was translated.
bool untranslated(QString text)
{
    // The mnemonic goes first, then everything from the first tab on. "复制(&C)\tCtrl+C" becomes
    // "复制" and gives false, while "&Copy\tCtrl+C" becomes "&Copy", whose letters give true. Only a
    // mnemonic in brackets is removed, so one inside a Latin word still counts as Latin text.
    text.remove(QRegularExpression(QStringLiteral("\\(&.\\)")));
    text = text.section(QLatin1Char('\t'), 0, 0);
    return text.contains(QRegularExpression(QStringLiteral("[A-Za-z]")));
}

/// The texts of the visible widgets of a dialog of Qt's own that it could show in English.
QStringList dialogTexts(QWidget *dialog)
{
    // Has to be called while the dialog is on the screen, since isVisible() is false for every
    // child of a hidden dialog and the result would be empty. Tooltips are taken along with button
    // texts because buttons that show an icon may have no text.
    QStringList texts;
    for (auto *label : dialog->findChildren<QLabel *>())
        if (label->isVisible())
            texts << label->text();
    for (auto *button : dialog->findChildren<QAbstractButton *>())
        if (button->isVisible())
            texts << button->text() << button->toolTip();
    // The chooser's folder box holds paths, not texts.
    for (auto *box : dialog->findChildren<QComboBox *>())
        if (box->isVisible() && box->objectName() != QLatin1String("lookInCombo"))
            for (int i = 0; i < box->count(); ++i)
                texts << box->itemText(i);
    // A null string compares equal to an empty one, so this drops both kinds.
    texts.removeAll(QString());
    return texts;
}

} // namespace

// Drives real QKadrelo windows through their child widgets, looked up by object name, and checks
// what the form, the list, the live settings and the config file hold afterwards. Most tests
// follow one path: write an XPath to configFile, open a window that reads it, act on the widgets,
// close the window so that it writes the file, and load the file into a fresh XPath. init() and
// cleanup() run around each test function and each data row, so no test sees the files of another.
// Static hooks of QKadrelo stand in for modal boxes.
class TestWindow : public QObject
{
    Q_OBJECT

private:
    // Owns the folder that is current during a test and deletes it with its content when it is
    // reset. It is made anew for every test and data row.
    std::unique_ptr<QTemporaryDir> workDir;
    // The folder that was current before the test, needed to leave workDir before it is deleted.
    QString oldCwd;

    // Settings that a test wants to see in the form must be saved before this call. The pointer
    // owns the window, so a test can end it with reset() and open a second one in the same
    // function.
    static std::unique_ptr<QKadrelo> open() { return std::make_unique<QKadrelo>(); }

    /// A source tree: two files at the top, one a level down, one two levels down, one hidden.
    QString makeTree()
    {
        const QString root = workDir->filePath(QStringLiteral("photos"));
        // "notes.txt" and ".hidden/e.jpg" are there to be left out: the tests that use the tree
        // expect four names at full depth. "b.JPG" comes before "a.png" here, and in capitals, so
        // a list that merely kept the order of creation or matched endings by case would fail.
        for (const char *name : {"b.JPG", "a.png", "notes.txt", "sub/c.jpeg", "sub/deeper/d.jpe", ".hidden/e.jpg"})
            if (!touch(root + QLatin1Char('/') + QLatin1String(name)))
                qFatal("cannot write the tree");
        return root;
    }

private slots:
    // Runs once, before the first test. Both calls change the whole process: qtTextsSpeakChinese()
    // depends on the first, the checks of font faces on the second.
    void initTestCase()
    {
        // What the program's entry sets up before its window.
        QVERIFY2(installChineseQtTexts(), "the Chinese translation of Qt's texts is not installed");
        QVERIFY2(!substituteWindowsFonts().isEmpty(), "no font for Chinese is installed");
    }

    void init()
    {
        // Every window reads and writes ./Kadrelo.cfg: keep it in a folder of this test.
        workDir = std::make_unique<QTemporaryDir>();
        // A failed check here keeps the test function from running, so no test works outside its
        // own folder.
        QVERIFY(workDir->isValid());
        oldCwd = QDir::currentPath();
        QVERIFY(QDir::setCurrent(workDir->path()));
        // A search of a folder that is not there warns in a modal box; the form is tested here.
        QKadrelo::warningBox = [](QWidget *, const QString &, const QString &) {};
    }

    void cleanup()
    {
        // Leave the folder before deleting it: some platforms refuse to remove the current folder
        // of a running process.
        QDir::setCurrent(oldCwd);
        workDir.reset();
        // While a window is open the tests reach its live settings through this pointer. The
        // windows belong to local variables of the tests and are gone by now, so a pointer that is
        // still set would mean settings that outlived their window and could leak into the next
        // test.
        QCOMPARE(XPath::instance(), nullptr);
    }

    // The folder of the test holds no config file yet, so the form has to show what a
    // default-constructed XPath holds. The expected values are taken from such an object where
    // possible, which keeps this test valid when a default changes.
    void firstStartShowsDefaults()
    {
        auto w = open();
        const XPath defaults;
        QCOMPARE(w->windowTitle(), QStringLiteral("Kadrelo"));
        QCOMPARE(w->size(), QSize(855, 594));
        // family() gives the name that was asked for, not the face that is drawn with. The check
        // therefore holds on a system without that font; aboutDialogOneFacePerParagraph() looks at
        // the face itself.
        QCOMPARE(w->font().family(), QStringLiteral("微软雅黑"));
        QCOMPARE(w->font().pointSize(), 10);
        QCOMPARE(w->windowIcon().availableSizes(), QList<QSize>{QSize(64, 64)});

        QCOMPARE(child<QLineEdit>(w.get(), "leSrcPath")->text(), defaults.SrcPath);
        QCOMPARE(child<QLineEdit>(w.get(), "leFilterText")->text(), defaults.FilterText);
        QCOMPARE(child<QLineEdit>(w.get(), "leDstPath")->text(), defaults.DstPath);
        QCOMPARE(child<QCheckBox>(w.get(), "cbLimitDepth")->isChecked(), defaults.LimitDepth);
        QCOMPARE(child<QSpinBox>(w.get(), "sbPathDepth")->value(), defaults.PathDepth);
        // The depth box is usable only while cbLimitDepth is ticked, which it is not by default.
        QVERIFY(!child<QSpinBox>(w.get(), "sbPathDepth")->isEnabled());
        QCOMPARE(child<QComboBox>(w.get(), "cbFileModTimeSrc")->currentIndex(), defaults.FileModTimeSrc);
        QCOMPARE(child<QComboBox>(w.get(), "cbFileCreateTimeSrc")->currentIndex(), defaults.FileCreateTimeSrc);
        QCOMPARE(child<QComboBox>(w.get(), "cbPathRuleTimeSrc")->currentIndex(), defaults.PathRuleTimeSrc);
        QCOMPARE(child<QComboBox>(w.get(), "cbPathRuleTime")->currentIndex(), 0);
        QCOMPARE(child<QComboBox>(w.get(), "cbFileExistsOpt")->currentIndex(), defaults.FileExistsOpt);
        QCOMPARE(child<QComboBox>(w.get(), "cbNoOrgTimeOpt")->currentIndex(), defaults.NoOrgTimeOpr);
        QCOMPARE(child<QCheckBox>(w.get(), "cbKeepSrcFile")->isChecked(), defaults.KeepSrcFile);
        QCOMPARE(child<QCheckBox>(w.get(), "cbOnlyModFileTime")->isChecked(), defaults.OnlyModFileTime);
        QCOMPARE(child<QCheckBox>(w.get(), "cbReserveAttribute")->isChecked(), defaults.ReserveAttribute);
        // Entry 0 is one of the fixed formats, so its text is read-only. The field stays enabled
        // all the same, which leaves its text selectable.
        auto *format = child<QLineEdit>(w.get(), "lePathRuleTimeStr");
        QVERIFY(format->isReadOnly());
        QVERIFY(format->isEnabled());
        QCOMPARE(format->text(), pathRuleFormat(0));
        // Every name kept as it is until another name is chosen.
        auto *names = child<QComboBox>(w.get(), "cbFileNameRule");
        QCOMPARE(names->currentIndex(), 0);
        QCOMPARE(names->count(), FileNameRuleCount);
        QCOMPARE(names->itemText(0), QStringLiteral("保留原文件名"));
        QCOMPARE(names->itemText(3), QStringLiteral("yyyyMMdd_HHmmss_原文件名"));
        QVERIFY(child<QLineEdit>(w.get(), "leFileNameRule")->isReadOnly());
        QCOMPARE(child<QLabel>(w.get(), "lbFileNameRule")->text(), QStringLiteral("整理后的文件名："));

        auto *list = child<QTreeWidget>(w.get(), "twFileList");
        QCOMPARE(list->topLevelItemCount(), 0);
        const QStringList headers{"原目录", "原文件", "新目录", "新文件", "原修改时间",
                                  "原创建时间", "照片拍摄时间", "新修改时间", "新创建时间", "状态"};
        // Tests and code address columns by number, so this order is a contract: 0 source folder,
        // 1 source file, 2 new folder, 6 capture time, 9 status are used elsewhere in these tests.
        QCOMPARE(list->columnCount(), 10);
        for (int c = 0; c < 10; ++c) {
            QCOMPARE(list->headerItem()->text(c), headers.at(c));
            // Qt 6 keeps every section at least at the header's minimum of 80, so "状态" is 80, not 60.
            QCOMPARE(list->columnWidth(c), c < 4 ? 150 : c < 9 ? 130 : qMax(60, list->header()->minimumSectionSize()));
        }

        // The search covers all descendants of the status bar, so a second label anywhere in it
        // fails the count. QCOMPARE returns on failure, which makes first() below valid.
        const QList<QLabel *> status = w->statusBar()->findChildren<QLabel *>();
        QCOMPARE(status.size(), 1);
        QCOMPARE(status.first()->text(), QStringLiteral("Kadrelo工具"));

        auto *about = child<QToolButton>(w.get(), "tbAbout");
        QVERIFY(about->menu());
        QCOMPARE(about->menu()->actions().size(), 2);
        QCOMPARE(about->menu()->actions().first()->text(), QStringLiteral("关于"));
        QCOMPARE(about->menu()->actions().at(1)->text(), QStringLiteral("撤销上次整理"));
        QVERIFY(!child<QToolButton>(w.get(), "tbPreview")->menu());

        // Creation order is the keyboard focus order.
        const QStringList order{"lb1", "leSrcPath", "tbSelSrcPath", "lb2", "leFilterText", "cbLimitDepth",
                                "sbPathDepth", "tbFindFile", "twFileList", "lb3", "leDstPath", "tbSelDstPath",
                                "lb6", "cbPathRuleTimeSrc", "lb7", "cbPathRuleTime", "lePathRuleTimeStr",
                                "lb4", "cbFileModTimeSrc", "lb5", "cbFileCreateTimeSrc", "lb45",
                                "cbFileExistsOpt", "cbSkipInLibrary", "lbFileNameRule", "cbFileNameRule", "leFileNameRule", "lb42", "cbNoOrgTimeOpt", "cbDateFromFileName", "cbKeepSrcFile",
                                "cbDateFromExport", "cbReserveAttribute", "lbDayStartHour", "sbDayStartHour", "cbOnlyModFileTime", "cbMoreFileTypes", "tbPreview", "tbTimeShifts", "tbTidy",
                                "tbAbout", "picturePane", "tbShowPictures", "libraryPane", "tbLibrary"};
        QStringList created;
        // children() lists direct children in the order they were created and also holds layouts,
        // actions and other objects that are not widgets, hence the filter. A control added to the
        // form must be entered in the list above at the place where it is created, or this
        // comparison fails.
        for (QObject *o : w->centralWidget()->children())
            if (o->isWidgetType())
                created << o->objectName();
        QCOMPARE(created, order);

        auto *formats = child<QComboBox>(w.get(), "cbPathRuleTime");
        QCOMPARE(formats->count(), 15);
        // As many rows as there are entries, so the open list shows them without scrolling.
        QCOMPARE(formats->maxVisibleItems(), 15);
        QCOMPARE(formats->itemText(12), QStringLiteral("2021年/02月/03日/04时/05分/06秒"));
        QCOMPARE(formats->itemText(14), QStringLiteral("自定义格式"));
        QCOMPARE(child<QComboBox>(w.get(), "cbNoOrgTimeOpt")->itemText(1), QStringLiteral("使用修改、创建时间中较早的"));
        QCOMPARE(child<QSpinBox>(w.get(), "sbPathDepth")->maximum(), 9999);
    }

    void aboutDialog()
    {
        auto w = open();
        // The dialog has the window as its parent and lives on the stack. It must be declared
        // after the window: locals are destroyed in reverse order, so the dialog leaves its parent
        // before the parent would delete its children.
        AboutMeDlg dialog(w.get());
        QCOMPARE(dialog.windowTitle(), QStringLiteral("关于 Kadrelo"));
        QCOMPARE(dialog.windowType(), Qt::Dialog);
        QVERIFY(dialog.windowFlags().testFlag(Qt::WindowCloseButtonHint));
        QVERIFY(!dialog.windowFlags().testFlag(Qt::WindowContextHelpButtonHint));
        QVERIFY(!dialog.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
        QCOMPARE(child<QLabel>(&dialog, "lb1")->pixmap().size(), QSize(64, 64));
        // Equality rather than testFlag(): selecting with the mouse must be the one interaction
        // set, with no link or keyboard flag beside it.
        QVERIFY(child<QLabel>(&dialog, "lb2")->textInteractionFlags() == Qt::TextSelectableByMouse);
        auto *link = child<QLabel>(&dialog, "lb5");
        QVERIFY(link->openExternalLinks());
        QVERIFY(link->text().startsWith(QStringLiteral("主页： ")));
        QVERIFY(link->text().contains(QStringLiteral("href=\"https://kadrelo.example/\"")));
        auto *text = child<QTextEdit>(&dialog, "teCopyright");
        QVERIFY(text->isReadOnly());
        // toPlainText() puts a line feed between paragraphs, so empty paragraphs count as lines
        // too. The fixed indexes below depend on the count of 8 checked first.
        const QStringList lines = text->toPlainText().split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 8);
        QCOMPARE(lines.at(0), QStringLiteral("操作前请做好数据备份，数据无价，请谨慎操作。"));
        QCOMPARE(lines.at(4), QStringLiteral("版本历史"));
        QCOMPARE(lines.at(5), QStringLiteral("v1.0（2020-11-29）"));
        QCOMPARE(lines.at(6), QStringLiteral("    1）发布1.0。"));
    }

    void qtTextsSpeakChinese()
    {
        // The folder chooser the window opens, as a user sees it.
        QVERIFY(QDir(workDir->path()).mkdir(QStringLiteral("子目录")));
        // The one subfolder made above gives the chooser exactly one row to show, whose type and
        // date are texts of Qt's own.
        auto w = open();
        QStringList texts;
        int folderRows = 0;
        // Must be queued before the chooser opens, because folderChooser() does not return until
        // the dialog is closed. The timer fires inside the dialog's own event loop, reads the
        // texts and closes it. The results go into locals of this function, which outlive the
        // call.
        QTimer::singleShot(0, w.get(), [&texts, &folderRows] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            texts = dialogTexts(dialog);
            // The detail view: a folder's type and modification date, once the model has them.
            auto *view = dialog->findChild<QTreeView *>(QStringLiteral("treeView"));
            // The file system model fills itself in the background, so the row has to be waited
            // for in a nested event loop. If it never comes, folderRows stays 0 and the check
            // after the dialog fails.
            if (view && QTest::qWaitFor([view] { return view->model()->rowCount(view->rootIndex()) > 0; })) {
                const QModelIndex row = view->model()->index(0, 0, view->rootIndex());
                folderRows = view->model()->rowCount(view->rootIndex());
                // Column 0 is the folder's name, given by this test. The others are made by the
                // model; an empty one, such as the size of a folder, is dropped before the final
                // check.
                for (int column = 1; column < view->model()->columnCount(view->rootIndex()); ++column)
                    texts << row.siblingAtColumn(column).data().toString();
            }
            // Ends the dialog's loop as a cancel does, which is why the call below is expected to
            // return an empty string.
            dialog->reject();
        });
        QCOMPARE(QKadrelo::folderChooser(w.get(), QStringLiteral("请选择要整理的照片目录"), workDir->path()),
                 QString());
        // Keeps the test from passing on nothing: with an empty list the loop over the texts at
        // the end would check no text at all.
        QVERIFY(texts.size() >= 5);
        QCOMPARE(folderRows, 1);

        // The context menus of the line edits and of the spin box's edit.
        std::unique_ptr<QMenu> menu(child<QLineEdit>(w.get(), "leSrcPath")->createStandardContextMenu());
        for (QAction *action : menu->actions())
            texts << action->text();
        // The spin box has a line edit of its own inside it, which builds a separate menu.
        // createStandardContextMenu() hands the menu to the caller; reset() deletes the first one
        // only after its texts were copied.
        menu.reset(child<QSpinBox>(w.get(), "sbPathDepth")->findChild<QLineEdit *>()->createStandardContextMenu());
        for (QAction *action : menu->actions())
            texts << action->text();

        // Message box buttons.
        QMessageBox box(QMessageBox::Question, QStringLiteral("提示"), QStringLiteral("提示"),
                        QMessageBox::Ok | QMessageBox::Cancel | QMessageBox::Yes | QMessageBox::No, w.get());
        // The box is never shown. Its buttons get their texts when they are created from the
        // standard button flags.
        for (QAbstractButton *button : box.buttons())
            texts << button->text();

        texts.removeAll(QString());
        for (const QString &text : std::as_const(texts))
            QVERIFY2(!untranslated(text), qPrintable(text));
        // The loop above would also accept texts that merely lack Latin letters. This asks for one
        // known translation as a complete entry.
        QVERIFY(texts.contains(QStringLiteral("取消")));
    }

    void aboutDialogOneFacePerParagraph()
    {
        auto w = open();
        AboutMeDlg dialog(w.get());
        const QTextDocument *document = child<QTextEdit>(&dialog, "teCopyright")->document();
        int paragraphs = 0;
        // A text block is one paragraph. The empty ones have no fragments and so no face to check,
        // and they are not counted.
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
            if (block.text().isEmpty())
                continue;
            ++paragraphs;
            QSet<QString> faces;
            // A fragment is a run of characters with one format, so a paragraph with several
            // formats gives several fragments. They may differ in size or weight, but the set must
            // end up with a single family.
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextFragment fragment = it.fragment();
                // The QFont carries the requested name; QFontInfo tells which family the system
                // really chose for it. Comparing requests would hide a substitution.
                const QFont font = fragment.charFormat().font();
                const QString face = QFontInfo(font).family();
                faces << face;
                // The face has every character of the paragraph: none falls back to another font.
                const QFontMetrics metrics(font);
                for (const QChar c : fragment.text())
                    QVERIFY2(metrics.inFont(c), qPrintable(face + QStringLiteral(": ") + fragment.text()));
            }
            QCOMPARE(faces.size(), 1);
            // The set was just found to hold one entry, so reading its first element is valid.
            QVERIFY(QFontDatabase::writingSystems(*faces.cbegin()).contains(QFontDatabase::SimplifiedChinese));
        }
        QCOMPARE(paragraphs, 5);
        // The window's own font is the same face.
        QCOMPARE(QFontInfo(w->font()).family(), QFontInfo(QFont(QStringLiteral("SimSun"))).family());
    }

    void configRoundTrip()
    {
        // The values are chosen to differ from the defaults, and the three flags are inverted from
        // whatever their default is. A form that ignored the file and showed defaults would then
        // fail.
        XPath stored;
        stored.DstPath = QStringLiteral("/tmp/sorted");
        stored.FilterText = QStringLiteral("IMG");
        stored.LimitDepth = true;
        stored.PathDepth = 3;
        stored.FileModTimeSrc = 3;
        stored.FileCreateTimeSrc = 0;
        stored.PathRuleTimeSrc = 2;
        stored.PathRuleTime = 7;
        // The text has to belong to format 7. A fixed format with any other text is replaced by
        // its own when the window opens, as the row "stale" of storedFormat() shows.
        stored.PathRuleTimeStr = pathRuleFormat(7);
        stored.FileExistsOpt = 2;
        stored.NoOrgTimeOpr = 4;
        stored.KeepSrcFile = !stored.KeepSrcFile;
        stored.OnlyModFileTime = !stored.OnlyModFileTime;
        stored.ReserveAttribute = !stored.ReserveAttribute;
        stored.DateFromFileName = true;
        stored.DateFromExport = true;
        stored.DayStartHour = 4;
        // saveFile() and loadFile() return 0 on success.
        QCOMPARE(stored.saveFile(configFile), 0);

        auto w = open();
        QCOMPARE(child<QLineEdit>(w.get(), "leDstPath")->text(), stored.DstPath);
        QCOMPARE(child<QLineEdit>(w.get(), "leFilterText")->text(), stored.FilterText);
        QVERIFY(child<QCheckBox>(w.get(), "cbLimitDepth")->isChecked());
        QVERIFY(child<QSpinBox>(w.get(), "sbPathDepth")->isEnabled());
        QCOMPARE(child<QSpinBox>(w.get(), "sbPathDepth")->value(), 3);
        QCOMPARE(child<QComboBox>(w.get(), "cbFileModTimeSrc")->currentIndex(), 3);
        QCOMPARE(child<QComboBox>(w.get(), "cbFileCreateTimeSrc")->currentIndex(), 0);
        QCOMPARE(child<QComboBox>(w.get(), "cbPathRuleTimeSrc")->currentIndex(), 2);
        QCOMPARE(child<QComboBox>(w.get(), "cbPathRuleTime")->currentIndex(), 7);
        QCOMPARE(child<QComboBox>(w.get(), "cbFileExistsOpt")->currentIndex(), 2);
        QCOMPARE(child<QComboBox>(w.get(), "cbNoOrgTimeOpt")->currentIndex(), 4);
        QCOMPARE(child<QCheckBox>(w.get(), "cbKeepSrcFile")->isChecked(), stored.KeepSrcFile);
        QCOMPARE(child<QCheckBox>(w.get(), "cbOnlyModFileTime")->isChecked(), stored.OnlyModFileTime);
        QCOMPARE(child<QCheckBox>(w.get(), "cbReserveAttribute")->isChecked(), stored.ReserveAttribute);
        QVERIFY(child<QCheckBox>(w.get(), "cbDateFromFileName")->isChecked());
        QVERIFY(child<QCheckBox>(w.get(), "cbDateFromExport")->isChecked());
        QCOMPARE(child<QSpinBox>(w.get(), "sbDayStartHour")->value(), 4);
        QCOMPARE(child<QSpinBox>(w.get(), "sbDayStartHour")->maximum(), 23);
        QCOMPARE(child<QComboBox>(w.get(), "cbFileExistsOpt")->itemText(3), QStringLiteral("相同则跳过，不同则改名"));

        // Changes made in the form reach the file when the window closes.
        child<QLineEdit>(w.get(), "leSrcPath")->setText(QStringLiteral("/tmp/in"));
        // These values differ both from the ones stored above and from each other's positions, so
        // the file read at the end can only match if the changes made in the form were written.
        child<QComboBox>(w.get(), "cbNoOrgTimeOpt")->setCurrentIndex(1);
        child<QComboBox>(w.get(), "cbFileExistsOpt")->setCurrentIndex(3);
        child<QCheckBox>(w.get(), "cbDateFromFileName")->setChecked(false);
        child<QCheckBox>(w.get(), "cbDateFromExport")->setChecked(false);
        child<QSpinBox>(w.get(), "sbDayStartHour")->setValue(5);
        // Unticking also starts a search, here of "/tmp/in"; the replaced warning box keeps it
        // from stopping the test if that folder does not exist. The depth box is disabled but
        // keeps its 3, and the file must still hold that 3 after closing.
        child<QCheckBox>(w.get(), "cbLimitDepth")->setChecked(false);
        QVERIFY(!child<QSpinBox>(w.get(), "sbPathDepth")->isEnabled());
        QVERIFY(w->close());
        // The file is written by close(), and the window is destroyed before the file is read
        // back, so nothing of it can touch the result.
        w.reset();

        // A fresh object, so a value that was not read from the file shows up as a default.
        XPath saved;
        QCOMPARE(saved.loadFile(configFile), 0);
        QCOMPARE(saved.SrcPath, QStringLiteral("/tmp/in"));
        QCOMPARE(saved.NoOrgTimeOpr, 1);
        QCOMPARE(saved.LimitDepth, false);
        QCOMPARE(saved.PathDepth, 3);
        QCOMPARE(saved.DstPath, stored.DstPath);
        QCOMPARE(saved.FilterText, stored.FilterText);
        QCOMPARE(saved.FileModTimeSrc, 3);
        QCOMPARE(saved.PathRuleTime, 7);
        QCOMPARE(saved.PathRuleTimeStr, pathRuleFormat(7));
        QCOMPARE(saved.KeepSrcFile, stored.KeepSrcFile);
        QCOMPARE(saved.ReserveAttribute, stored.ReserveAttribute);
        QCOMPARE(saved.FileExistsOpt, 3);
        QCOMPARE(saved.DateFromFileName, false);
        QCOMPARE(saved.DateFromExport, false);
        QCOMPARE(saved.DayStartHour, 5);
    }

    // The library check box is bound like the others, and the file holds its member only
    // while it is on.
    void skipInLibraryBox()
    {
        XPath stored;
        stored.SkipInLibrary = true;
        QCOMPARE(stored.saveFile(configFile), 0);
        // Each pass starts from the file the previous one left. The file begins with the option
        // on: the first pass sees the box ticked and turns it off, the second sees it clear and
        // turns it on. Reversing the two values would break the check of the initial state, which
        // expects the opposite of the new one.
        for (const bool on : {false, true}) {
            auto w = open();
            auto *box = child<QCheckBox>(w.get(), "cbSkipInLibrary");
            QCOMPARE(box->text(), QStringLiteral("目标库中已有相同的照片时跳过"));
            QCOMPARE(box->isChecked(), !on);
            box->setChecked(on);
            QVERIFY(w->close());
            w.reset();
            QFile file(configFile);
            QVERIFY(file.open(QIODevice::ReadOnly));
            // The raw JSON is read because loadFile() cannot show the difference: a missing member
            // and one stored as false both give false.
            const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
            QCOMPARE(object.contains(QStringLiteral("SkipInLibrary")), on);
            XPath saved;
            QCOMPARE(saved.loadFile(configFile), 0);
            QCOMPARE(saved.SkipInLibrary, on);
        }
    }

    void storedFormat_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("storedText");
        QTest::addColumn<bool>("editable");
        QTest::addColumn<QString>("shown");
        // Three cases of a stored number and text. 14 is the custom format, whose text is kept and
        // can be edited. 7 is a fixed format, so "yyyy-MM/dd" gives way to that format's own text.
        // 20 lies past the last entry, 14, and leaves an empty, read-only field.
        QTest::newRow("custom") << 14 << QStringLiteral("yyyy-MM/dd") << true << QStringLiteral("yyyy-MM/dd");
        QTest::newRow("stale") << 7 << QStringLiteral("yyyy-MM/dd") << false << pathRuleFormat(7);
        QTest::newRow("out of range") << 20 << QStringLiteral("yyyy") << false << QString();
    }

    void storedFormat()
    {
        QFETCH(int, index);
        QFETCH(QString, storedText);
        QFETCH(bool, editable);
        QFETCH(QString, shown);
        XPath stored;
        stored.PathRuleTime = index;
        stored.PathRuleTimeStr = storedText;
        QCOMPARE(stored.saveFile(configFile), 0);

        auto w = open();
        auto *edit = child<QLineEdit>(w.get(), "lePathRuleTimeStr");
        QCOMPARE(edit->isReadOnly(), !editable);
        QCOMPARE(edit->text(), shown);
        QVERIFY(w->close());
        w.reset();

        XPath saved;
        QCOMPARE(saved.loadFile(configFile), 0);
        // What the form showed is also what closing writes, so a stale or impossible text in the
        // file is replaced after one start and close.
        QCOMPARE(saved.PathRuleTimeStr, shown);
    }

    void choosingFormats()
    {
        auto w = open();
        auto *combo = child<QComboBox>(w.get(), "cbPathRuleTime");
        auto *edit = child<QLineEdit>(w.get(), "lePathRuleTimeStr");
        combo->setCurrentIndex(3);
        QVERIFY(edit->isReadOnly());
        QCOMPARE(edit->text(), pathRuleFormat(3));
        // The custom format starts from what was shown last and can be edited.
        combo->setCurrentIndex(14);
        QVERIFY(!edit->isReadOnly());
        QCOMPARE(edit->text(), pathRuleFormat(3));
        edit->setText(QStringLiteral("yyyy"));
        combo->setCurrentIndex(5);
        QVERIFY(edit->isReadOnly());
        // Going back to a fixed format discards the "yyyy" typed for the custom one.
        QCOMPARE(edit->text(), pathRuleFormat(5));
    }

    // The file-name rule: a form shows its text read-only, the custom one edits what was shown,
    // the first keeps the names (nothing written), and a stored rule comes back under its form.
    void choosingFileNameRules()
    {
        {
            // The extra braces destroy this window before the file is read and before the next
            // window opens.
            auto w = open();
            auto *combo = child<QComboBox>(w.get(), "cbFileNameRule");
            auto *edit = child<QLineEdit>(w.get(), "leFileNameRule");
            combo->setCurrentIndex(1);
            QVERIFY(edit->isReadOnly());
            QCOMPARE(edit->text(), fileNameRuleForm(1));
            // Switching to the custom entry makes the same field editable. The text typed next is
            // none of the ready forms, so the second window below must recognise it as custom from
            // the text alone.
            combo->setCurrentIndex(CustomFileNameRule);
            QVERIFY(!edit->isReadOnly());
            edit->setText(QStringLiteral("{camera}_yyyyMMdd_{seq}"));
            QVERIFY(w->close());
        }
        XPath saved;
        QCOMPARE(saved.loadFile(configFile), 0);
        QCOMPARE(saved.FileNameRule, QStringLiteral("{camera}_yyyyMMdd_{seq}"));
        {
            auto w = open();
            QCOMPARE(child<QComboBox>(w.get(), "cbFileNameRule")->currentIndex(), CustomFileNameRule);
            QCOMPARE(child<QLineEdit>(w.get(), "leFileNameRule")->text(), saved.FileNameRule);
            child<QComboBox>(w.get(), "cbFileNameRule")->setCurrentIndex(KeepFileName);
            QVERIFY(w->close());
        }
        // The object still holds the custom rule from the first load. Loading a file that lacks
        // the member must reset it to empty rather than leave the old value.
        QCOMPARE(saved.loadFile(configFile), 0);
        QVERIFY(saved.FileNameRule.isEmpty());
        QFile file(configFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The search for the bare name in the raw bytes shows that the member is absent, not
        // merely written as an empty string.
        QVERIFY(!file.readAll().contains("FileNameRule"));
    }

    void backslashPathsNormalisedInRecordOnly()
    {
        auto w = open();
        const QString typed = QStringLiteral("C:\\photos\\in");
        child<QLineEdit>(w.get(), "leSrcPath")->setText(typed);
        child<QLineEdit>(w.get(), "leDstPath")->setText(QStringLiteral("D:\\out\\"));
        // The search is what carries the fields into the live settings. Backslashes become slashes
        // there, and a trailing one is kept: "D:\out\" turns into "D:/out/". The field itself must
        // go on showing what was typed.
        QTest::mouseClick(child<QToolButton>(w.get(), "tbFindFile"), Qt::LeftButton);
        QCOMPARE(XPath::instance()->SrcPath, QStringLiteral("C:/photos/in"));
        QCOMPARE(XPath::instance()->DstPath, QStringLiteral("D:/out/"));
        QCOMPARE(child<QLineEdit>(w.get(), "leSrcPath")->text(), typed);
        QCOMPARE(child<QTreeWidget>(w.get(), "twFileList")->topLevelItemCount(), 0);
    }

    void depthControlsSearchAgain()
    {
        const QString root = makeTree();
        auto w = open();
        auto *list = child<QTreeWidget>(w.get(), "twFileList");
        auto *limit = child<QCheckBox>(w.get(), "cbLimitDepth");
        auto *depth = child<QSpinBox>(w.get(), "sbPathDepth");
        child<QLineEdit>(w.get(), "leSrcPath")->setText(root);

        QTest::mouseClick(child<QToolButton>(w.get(), "tbFindFile"), Qt::LeftButton);
        // Folder by folder from the top down, and by name within a folder. The text file and the
        // file in the hidden folder are missing from it on purpose.
        const QStringList all{"a.png", "b.JPG", "c.jpeg", "d.jpe"};
        QCOMPARE(visibleNames(list), all);
        // Column 0 holds the folder of the file, without the file name and without a trailing
        // slash.
        QCOMPARE(list->topLevelItem(0)->text(0), root);
        QCOMPARE(list->topLevelItem(3)->text(0), root + QStringLiteral("/sub/deeper"));

        // Ticking searches again; depth 0 still means the whole tree.
        list->clear();
        // The list was emptied by hand just before, so the rows checked below can only come from
        // the search that the tick starts.
        limit->setChecked(true);
        QVERIFY(depth->isEnabled());
        QCOMPARE(visibleNames(list), all);
        // Depth counts folder levels from the root: 1 is the root's own files, 2 adds "sub", and
        // "sub/deeper/d.jpe" would need 3. The list is checked without running the event loop, so
        // the search has to finish inside the change of the value.
        depth->setValue(1);
        QCOMPARE(visibleNames(list), (QStringList{"a.png", "b.JPG"}));
        depth->stepBy(1);
        QCOMPARE(visibleNames(list), (QStringList{"a.png", "b.JPG", "c.jpeg"}));
        // The live settings follow the two controls at once, without waiting for the window to
        // close.
        QVERIFY(XPath::instance()->LimitDepth);
        QCOMPARE(XPath::instance()->PathDepth, 2);
        limit->setChecked(false);
        QVERIFY(!depth->isEnabled());
        QCOMPARE(visibleNames(list), all);
    }

    void storedFolderListedAtStart()
    {
        const QString root = makeTree();
        XPath stored;
        stored.SrcPath = root;
        stored.LimitDepth = true;
        stored.PathDepth = 2;
        // Depth 2 lists a.png, b.JPG and c.jpeg and leaves out d.jpe on the third level. Of those
        // three names only c.jpeg contains a "c".
        stored.FilterText = QStringLiteral("c");
        QCOMPARE(stored.saveFile(configFile), 0);
        auto w = open();
        auto *list = child<QTreeWidget>(w.get(), "twFileList");
        // Three rows listed; the list holds the one the filter lets through.
        QCOMPARE(w->rows().size(), 3);
        // No button was pressed: opening the window with a stored folder searches it, with the
        // stored depth and filter applied.
        QCOMPARE(visibleNames(list), QStringList{"c.jpeg"});
    }

    void dropFolderOnPathField_data()
    {
        // A byte array, since child() takes the object name as a plain C string.
        QTest::addColumn<QByteArray>("field");
        QTest::addColumn<int>("side");
        QTest::newRow("source") << QByteArray("leSrcPath") << 0;
        QTest::newRow("destination") << QByteArray("leDstPath") << 1;
    }

    // A folder dropped onto a path field becomes its text, and the first of its recent folders;
    // a file, or more than one thing, is refused and the text stays.
    void dropFolderOnPathField()
    {
        QFETCH(QByteArray, field);
        const QByteArray state = qgetenv("XDG_STATE_HOME");
        // The recent folders are kept below this variable's folder. Pointing it into the test's
        // folder before the window opens keeps the test away from the real list of the user who
        // runs it.
        qputenv("XDG_STATE_HOME", QFile::encodeName(workDir->filePath(QStringLiteral("state"))));
        // Runs on every way out, including the early return of a failed check. It is declared
        // before the window and so runs after the window is destroyed, which means that anything
        // the window does while closing still sees the test's folder.
        const auto restoreState = qScopeGuard([state] { qputenv("XDG_STATE_HOME", state); });
        const QString folder = workDir->filePath(QStringLiteral("dropped"));
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(touch(folder + QStringLiteral("/a.jpg")));
        auto w = open();
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        auto *edit = child<QLineEdit>(w.get(), field.constData());
        edit->setText(QStringLiteral("/before"));
        // Sends the two events straight to the field, without a real drag. The drop is sent even
        // when the entering drag was refused, so the unchanged text shows that the drop handler
        // itself refuses as well. True needs both events accepted. The mime data lives until both
        // have been handled, as the events only point to it.
        const auto drop = [edit](const QList<QUrl> &urls) {
            QMimeData mime;
            mime.setUrls(urls);
            const QPoint at = edit->rect().center();
            QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(edit, &enter);
            const bool accepted = enter.isAccepted();
            QDropEvent dropped(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(edit, &dropped);
            return accepted && dropped.isAccepted();
        };
        // An existing picture file: it is refused for not being a folder, not for being absent.
        // "/before" serves as the mark that nothing was written to the field.
        QVERIFY(!drop({QUrl::fromLocalFile(folder + QStringLiteral("/a.jpg"))}));
        QCOMPARE(edit->text(), QStringLiteral("/before"));
        // Two folders are refused together, although either one alone would be taken.
        QVERIFY(!drop({QUrl::fromLocalFile(folder), QUrl::fromLocalFile(workDir->path())}));
        QCOMPARE(edit->text(), QStringLiteral("/before"));
        {
            // Text is not inserted either.
            QMimeData mime;
            mime.setText(folder);
            QDragEnterEvent enter(edit->rect().center(), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(edit, &enter);
            QVERIFY(!enter.isAccepted());
            QDropEvent dropped(QPointF(edit->rect().center()), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(edit, &dropped);
            QCOMPARE(edit->text(), QStringLiteral("/before"));
        }
        QVERIFY(drop({QUrl::fromLocalFile(folder)}));
        QCOMPARE(edit->text(), folder);
        QFile kept(QKadrelo::recent_folders_file());
        QVERIFY(kept.open(QIODevice::ReadOnly));
        const QJsonObject object = QJsonDocument::fromJson(kept.readAll()).object();
        QFETCH(int, side);
        // The file holds one array for each field. The dropped folder must be in the array of the
        // field it was dropped on, and the other array must have stayed empty.
        QCOMPARE(object.value(side == 0 ? QStringLiteral("source") : QStringLiteral("destination")).toArray(),
                 QJsonArray{folder});
        QCOMPARE(object.value(side == 0 ? QStringLiteral("destination") : QStringLiteral("source")).toArray(), QJsonArray{});
    }

    // Each path field offers its last ten folders, newest first, from the state folder; the
    // configuration file holds none of them.
    void recentFolders()
    {
        const QByteArray state = qgetenv("XDG_STATE_HOME");
        qputenv("XDG_STATE_HOME", QFile::encodeName(workDir->filePath(QStringLiteral("state"))));
        const auto restoreState = qScopeGuard([state] { qputenv("XDG_STATE_HOME", state); });
        // Twelve folders, two more than are kept, so that the oldest have to fall out.
        QStringList chosen;
        for (int i = 0; i < 12; ++i) {
            chosen << workDir->filePath(QStringLiteral("src%1").arg(i));
            QVERIFY(QDir().mkpath(chosen.last()));
        }
        const QString dst = workDir->filePath(QStringLiteral("library"));
        QVERIFY(QDir().mkpath(dst));
        QByteArray config;
        {
            auto w = open();
            int next = 0;
            const auto saved = QKadrelo::folderChooser;
            // The replacement hands out the next folder on each call instead of opening a dialog.
            // It refers to "next" by reference, which lets the test choose the following answer;
            // past the end value() gives an empty string, as a cancelled dialog would.
            QKadrelo::folderChooser = [&](QWidget *, const QString &, const QString &) { return chosen.value(next++); };
            const auto restore = qScopeGuard([saved] { QKadrelo::folderChooser = saved; });
            for (int i = 0; i < 12; ++i)
                QTest::mouseClick(child<QToolButton>(w.get(), "tbSelSrcPath"), Qt::LeftButton);
            // Chosen again: first once more, not twice.
            next = 5;
            // The index was set back to 5, so this click picks the sixth folder a second time. The
            // field then holds that folder.
            QTest::mouseClick(child<QToolButton>(w.get(), "tbSelSrcPath"), Qt::LeftButton);
            // The destination is typed, not chosen or dropped. The second window checks that such
            // a text does not become a recent folder, even though a search was run with it.
            child<QLineEdit>(w.get(), "leDstPath")->setText(dst);
            QTest::mouseClick(child<QToolButton>(w.get(), "tbFindFile"), Qt::LeftButton);
            w->close();
        }
        QFile cfg(QStringLiteral("Kadrelo.cfg"));
        QVERIFY(cfg.open(QIODevice::ReadOnly));
        config = cfg.readAll();
        cfg.close();
        // The configuration names the folder in the field only.
        for (int i = 0; i < 12; ++i)
            QCOMPARE(config.contains(QFile::encodeName(chosen.at(i)) + '"'), i == 5);

        // Twelve picks leave 11 down to 2, with 0 and 1 pushed out. Picking 5 again moves it to
        // the front without a second entry: 5, 11, 10, 9, 8, 7, 6, 4, 3, 2.
        QStringList expected{chosen.at(5), chosen.at(11), chosen.at(10), chosen.at(9), chosen.at(8),
                             chosen.at(7), chosen.at(6), chosen.at(4), chosen.at(3), chosen.at(2)};
        auto w = open();
        auto *menu = child<QMenu>(w.get(), "muRecentSrcPath");
        // Emits the signal that comes before a menu is shown. It makes the window fill the menu
        // without popping it up.
        QMetaObject::invokeMethod(menu, "aboutToShow");
        QStringList offered;
        for (QAction *action : menu->actions())
            offered << action->text();
        QCOMPARE(offered, expected);
        auto *dstMenu = child<QMenu>(w.get(), "muRecentDstPath");
        QMetaObject::invokeMethod(dstMenu, "aboutToShow");
        // With no recent destination the menu holds one entry that cannot be chosen.
        QCOMPARE(dstMenu->actions().size(), 1);
        QVERIFY(!dstMenu->actions().first()->isEnabled());
        // A folder chosen from the menu fills the field.
        menu->actions().at(3)->trigger();
        // The fourth entry of the expected order above, index 3, is folder 9.
        QCOMPARE(child<QLineEdit>(w.get(), "leSrcPath")->text(), chosen.at(9));
        // The field's button opens the menu.
        auto *button = child<QLineEdit>(w.get(), "leSrcPath")->findChild<QAction *>(QStringLiteral("acRecentSrcPath"));
        QVERIFY(button);
        w->close();
        w.reset();
        // The configuration file the window writes at close has not changed by the recents.
        QVERIFY(cfg.open(QIODevice::ReadOnly));
        // Folder 11 was in the recents but never the last one in the field, so finding it here
        // would mean that recents are written to the configuration.
        QVERIFY(!cfg.readAll().contains(QFile::encodeName(chosen.at(11)) + '"'));
    }

    // Starts from the default palette and replaces the roles below in all colour groups. A role
    // that is not named here keeps its default value.
    static QPalette darkPalette()
    {
        QPalette dark;
        const QColor window(0x35, 0x35, 0x35), base(0x26, 0x26, 0x26), text(0xe8, 0xe8, 0xe8);
        dark.setColor(QPalette::Window, window);
        dark.setColor(QPalette::WindowText, text);
        dark.setColor(QPalette::Base, base);
        dark.setColor(QPalette::AlternateBase, window);
        dark.setColor(QPalette::Text, text);
        dark.setColor(QPalette::Button, window);
        dark.setColor(QPalette::ButtonText, text);
        dark.setColor(QPalette::Highlight, QColor(0x2a, 0x82, 0xda));
        dark.setColor(QPalette::HighlightedText, Qt::white);
        // Half transparent, so the colour seen depends on what lies under it. contrast() has to
        // blend it with the base before it compares: 232 over 38 at 128/255 gives about 135, and a
        // ratio of about 4.2.
        dark.setColor(QPalette::PlaceholderText, QColor(0xe8, 0xe8, 0xe8, 0x80));
        dark.setColor(QPalette::ToolTipBase, window);
        dark.setColor(QPalette::ToolTipText, text);
        return dark;
    }

    /// WCAG's contrast ratio of two colours (an alpha taken over the second).
    static double contrast(QColor a, const QColor &b)
    {
        // The second colour must be opaque, because its own alpha is not looked at. The blended
        // colour is opaque again.
        if (a.alpha() < 255) {
            const double f = a.alphaF();
            a = QColor::fromRgbF(float(a.redF() * f + b.redF() * (1 - f)), float(a.greenF() * f + b.greenF() * (1 - f)),
                                 float(a.blueF() * f + b.blueF() * (1 - f)));
        }
        const auto luminance = [](const QColor &c) {
            const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
            return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
        };
        const double la = luminance(a), lb = luminance(b);
        // The brighter of the two goes on top, so the order of the arguments does not matter for
        // opaque colours. The result runs from 1 for equal colours to 1.05 / 0.05 = 21 for black
        // and white.
        return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
    }

    // The list's colours come from its palette and read on a light base and on a dark one:
    // expectations in the placeholder colour, results in the text colour, failures in a red,
    // and the outcome discs alike.
    void coloursFollowThePalette()
    {
        auto w = open();
        auto *list = child<QTreeWidget>(w.get(), "twFileList");
        QList<QFileTreeItem *> rows;
        for (int i = 0; i < 4; ++i) {
            // Giving the list as parent appends the row to it and leaves the list as its owner.
            rows << new QFileTreeItem(list);
            rows.last()->setSource(QStringLiteral("/photos"), QStringLiteral("p%1.jpg").arg(i));
        }
        // The second argument is the outcome: 0 for done, 1 for skipped, -1 for failed. Row 0 is a
        // prediction and the other three are results, which is what separates the placeholder
        // colour from the text colour below.
        rows[0]->setResult(QFileTreeItem::Predicted, 0, QStringLiteral("将改名"));
        rows[1]->setResult(QFileTreeItem::Executed, 0, QStringLiteral("成功"));
        rows[2]->setResult(QFileTreeItem::Executed, 1, QStringLiteral("跳过"));
        rows[3]->setResult(QFileTreeItem::Executed, -1, QStringLiteral("失败"));
        const QPalette light = QApplication::palette();
        // The first round uses the palette the program started with. On a desktop with a dark
        // theme the comparison of light and dark would mean nothing, so the test says so instead.
        QVERIFY2(light.color(QPalette::Base).lightness() > 200, "the default palette is not a light one");
        // One list for each palette, filled in the same order: the failure colour, then the discs
        // of rows 1, 2 and 3. The final loop compares by position and depends on that order.
        QList<QColor> seen[2];
        int side = 0;
        for (const QPalette &palette : {light, darkPalette()}) {
            // Set on the window, not on the list, after the rows already have their outcomes. The
            // list must inherit it, and the existing rows must answer with new colours without
            // being set again.
            w->setPalette(palette);
            const QColor base = list->palette().color(QPalette::Base);
            QCOMPARE(base, palette.color(QPalette::Base));
            QCOMPARE(rows[0]->foreground(9).color(), palette.color(QPalette::PlaceholderText));
            QCOMPARE(rows[1]->foreground(9).color(), palette.color(QPalette::Text));
            QCOMPARE(rows[2]->foreground(9).color(), palette.color(QPalette::Text));
            const QColor failure = rows[3]->foreground(9).color();
            // Hue is a circle with red at 0, so red lies within 10 degrees on either side: up to
            // 10, or from 350. A grey has hue -1 and would pass as well; the saturation check on
            // the next line excludes it.
            QVERIFY(failure.hslHue() <= 10 || failure.hslHue() >= 350);
            QVERIFY(failure.hslSaturation() >= 150);
            QVERIFY2(contrast(failure, base) >= 4.5, qPrintable(failure.name()));
            QVERIFY(contrast(palette.color(QPalette::PlaceholderText), base) >= 2.5);
            seen[side] << failure;
            // The discs: done, skipped, failed, each standing out from the base.
            for (int row = 1; row < 4; ++row) {
                // The centre is taken from the image's real size, which is larger than 12 on a
                // screen with a higher pixel ratio.
                const QImage disc = rows[row]->icon(0).pixmap(12, 12).toImage();
                const QColor centre = disc.pixelColor(disc.width() / 2, disc.height() / 2);
                // The disc of a skipped row may stand out less than the other two: 2.0 is enough
                // for it, 3.0 for done and failed.
                QVERIFY2(contrast(centre, base) >= (row == 2 ? 2.0 : 3.0), qPrintable(centre.name()));
                seen[side] << centre;
            }
            ++side;
        }
        // Each colour follows the palette: none is the same on both.
        for (int i = 0; i < seen[0].size(); ++i)
            QVERIFY2(seen[0].at(i) != seen[1].at(i), qPrintable(seen[0].at(i).name()));
    }

    void filter_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QStringList>("shown");
        // In the order the list shows them, which ignores case: by character code "Holiday.jpg"
        // would come before "a*b.png".
        const QStringList all{"a*b.png", "Holiday.jpg", "holiday2.jpg", "x.jpeg"};
        QTest::newRow("empty") << QString() << all;
        // The match depends on case. "holiday" finds one of the two files, and so does "Holi",
        // while "day" is in both.
        QTest::newRow("lower case") << QStringLiteral("holiday") << QStringList{"holiday2.jpg"};
        QTest::newRow("upper case") << QStringLiteral("Holi") << QStringList{"Holiday.jpg"};
        QTest::newRow("substring") << QStringLiteral("day") << QStringList{"Holiday.jpg", "holiday2.jpg"};
        QTest::newRow("asterisk is a character") << QStringLiteral("*") << QStringList{"a*b.png"};
        // As a wildcard it would match any name. Taken literally it is in none of them, so no row
        // is left.
        QTest::newRow("question mark is a character") << QStringLiteral("?") << QStringList();
        QTest::newRow("destination column") << QStringLiteral("2021") << QStringList{"x.jpeg"};
    }

    void filter()
    {
        QFETCH(QString, filter);
        QFETCH(QStringList, shown);
        const QString root = workDir->filePath(QStringLiteral("f"));
        for (const char *name : {"Holiday.jpg", "holiday2.jpg", "a*b.png", "x.jpeg"})
            QVERIFY(touch(root + QLatin1Char('/') + QLatin1String(name)));
        auto w = open();
        auto *list = child<QTreeWidget>(w.get(), "twFileList");
        auto *edit = child<QLineEdit>(w.get(), "leFilterText");
        child<QLineEdit>(w.get(), "leSrcPath")->setText(root);
        QTest::mouseClick(child<QToolButton>(w.get(), "tbFindFile"), Qt::LeftButton);
        QCOMPARE(list->topLevelItemCount(), 4);
        // As after a preview: the destination folder takes part in the match.
        list->topLevelItem(3)->setText(2, QStringLiteral("/out\\2021/02"));

        // Typed key by key, so the filter runs on each intermediate text and only the last state
        // is checked. For the empty row no key is sent and the list stays as it was.
        QTest::keyClicks(edit, filter);
        QCOMPARE(visibleNames(list), shown);
        // A search applies the filter to the fresh rows at once.
        QTest::mouseClick(child<QToolButton>(w.get(), "tbFindFile"), Qt::LeftButton);
        // rows() counts what the search found, whatever the filter lets into the list.
        QCOMPARE(w->rows().size(), 4);
        // The new rows have an empty destination, because the text put into column 2 by hand went
        // away with the old row. "2021" therefore matches nothing any more, and that case is left
        // out.
        if (filter != QStringLiteral("2021"))
            QCOMPARE(visibleNames(list), shown);
        edit->clear();
        QCOMPARE(visibleNames(list).size(), 4);
    }

    void newSearchStartsAtTop()
    {
        const QString root = workDir->filePath(QStringLiteral("many"));
        // Three digits with leading zeros, p000 to p299, so that the order by name is the order by
        // number. The count is far more than fits the window, which the check on the scroll bar
        // confirms.
        for (int i = 0; i < 300; ++i)
            QVERIFY(touch(root + QStringLiteral("/p%1.jpg").arg(i, 3, 10, QLatin1Char('0'))));
        auto w = open();
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        auto *list = child<QTreeWidget>(w.get(), "twFileList");
        child<QLineEdit>(w.get(), "leSrcPath")->setText(root);
        QTest::mouseClick(child<QToolButton>(w.get(), "tbFindFile"), Qt::LeftButton);
        // The view computes its scroll range with pending events. Without handling them the
        // maximum could still be 0.
        QCoreApplication::processEvents();
        QScrollBar *bar = list->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        list->scrollToBottom();
        QCoreApplication::processEvents();
        // Proves that the list really was scrolled; otherwise the 0 after the second search would
        // prove nothing.
        QVERIFY(bar->value() > 0);

        QTest::mouseClick(child<QToolButton>(w.get(), "tbFindFile"), Qt::LeftButton);
        QCoreApplication::processEvents();
        QCOMPARE(bar->value(), 0);
        // Checks the row actually drawn at the top as well, in case the bar's value and the view
        // disagree.
        QCOMPARE(list->indexAt(QPoint(1, 1)).row(), 0);
    }

    void nothingMovesDuringAPass()
    {
        const QString root = workDir->filePath(QStringLiteral("pass"));
        QVERIFY(QDir().mkpath(root));
        // Real pictures with a capture time, unlike those of touch(): the preview has to read a
        // date to work out a destination.
        for (int i = 0; i < 20; ++i)
            QVERIFY(Fixtures::writeJpeg(root + QStringLiteral("/p%1.jpg").arg(i),
                                        {QStringLiteral("2021:02:03 04:05:06"), {}, {}}));
        auto w = open();
        child<QLineEdit>(w.get(), "leSrcPath")->setText(root);
        child<QLineEdit>(w.get(), "leDstPath")->setText(workDir->filePath(QStringLiteral("out")));
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        auto *list = child<QTreeWidget>(w.get(), "twFileList");
        auto *preview = child<QToolButton>(w.get(), "tbPreview");
        // A bar that does not exist and one that is hidden both count as not shown, so the test
        // does not depend on when the bar is created.
        const auto progressShown = [&w] {
            auto *progress = w->statusBar()->findChild<QProgressBar *>();
            return progress && progress->isVisible();
        };
        // Delivers only pending layout requests. A full processEvents() would also handle what the
        // worker reports and could let the pass end before its running state is checked.
        const auto settle = [] { QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest); };
        settle();
        // Taken after the layout has settled, so that later differences come from the pass and not
        // from the first showing of the window.
        const int barHeight = w->statusBar()->height();
        const QRect listPlace = list->geometry();
        QVERIFY(!progressShown());

        // The second round runs over rows that already have results and a status bar that has
        // already shown its progress once.
        for (int pass = 0; pass < 2; ++pass) {
            QTest::mouseClick(preview, Qt::LeftButton);
            // The pass has started (the rows are handed to the worker): its progress shows.
            settle();
            QVERIFY(!preview->isEnabled());
            QVERIFY(progressShown());
            QCOMPARE(w->statusBar()->height(), barHeight);
            QCOMPARE(list->geometry(), listPlace);

            // Runs the event loop until the button is enabled again, which marks the end of the
            // pass, and fails if that takes too long.
            QTRY_VERIFY(preview->isEnabled());
            settle();
            QVERIFY(!progressShown());
            QCOMPARE(w->statusBar()->height(), barHeight);
            QCOMPARE(list->geometry(), listPlace);
        }
        // The destination folder is filled in, so the passes did their work and the steady layout
        // was not that of an idle window.
        QVERIFY(!list->topLevelItem(0)->text(2).isEmpty());
    }

    void dropsRefused()
    {
        auto w = open();
        // The path fields take a dropped folder and nothing else (dropFolderOnPathField).
        QVERIFY(!child<QLineEdit>(w.get(), "leFilterText")->acceptDrops());
        auto *list = child<QTreeWidget>(w.get(), "twFileList");
        QVERIFY(!list->acceptDrops());
        // An item view takes drops through its viewport, so the flag of the list alone would not
        // be enough.
        QVERIFY(!list->viewport()->acceptDrops());
        QCOMPARE(list->dragDropMode(), QAbstractItemView::NoDragDrop);
        QCOMPARE(list->defaultDropAction(), Qt::IgnoreAction);
    }

    // The window's size and the list's column widths come back at the next start, as members
    // of the file written only while they differ from the form's: a window left as the form
    // makes it writes the default file byte for byte.
    void layoutKeptBetweenStarts()
    {
        const auto readAll = [](const QString &path) {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        const QByteArray golden = readAll(QFINDTESTDATA("data/default.cfg"));
        // The reader gives an empty array when a file cannot be opened. Without this check two
        // unreadable files would compare as equal later on.
        QVERIFY(!golden.isEmpty());
        auto w = open();
        // Measured rather than written down, because the header's minimum width can raise a column
        // above what the form asks for.
        const QSize formSize = w->size();
        auto *list = child<QTreeWidget>(w.get(), "twFileList");
        QList<int> formWidths;
        for (int c = 0; c < list->columnCount(); ++c)
            formWidths << list->columnWidth(c);
        QVERIFY(w->close());
        w.reset();
        QCOMPARE(readAll(configFile), golden);

        // The user narrows the window a little and widens "状态".
        w = open();
        // Not below what the controls need, which depends on the font.
        const QSize kept(qMax(w->minimumSizeHint().width(), formSize.width() - 40), formSize.height() - 30);
        w->resize(kept);
        list = child<QTreeWidget>(w.get(), "twFileList");
        list->setColumnWidth(9, 240);
        list->setColumnWidth(0, 100);
        QVERIFY(w->close());
        w.reset();
        XPath saved;
        QCOMPARE(saved.loadFile(configFile), 0);
        QCOMPARE(QSize(saved.WindowWidth, saved.WindowHeight), kept);
        // Two widths were changed, but the file must hold all of them: the stored list has one
        // entry for each column.
        QList<int> widths = formWidths;
        widths[0] = 100;
        widths[9] = 240;
        QCOMPARE(saved.ColumnWidths, widths);
        // The fifteen members keep their lines; the new ones follow them.
        const QByteArray text = readAll(configFile);
        // The last two bytes close the default file after its final member. Cut off there, the
        // default text must be a prefix of the new file, followed directly by a comma and the
        // first of the added members.
        QVERIFY2(text.startsWith(golden.left(golden.size() - 2) + ",\n    \"WindowWidth\": "), text.constData());

        w = open();
        list = child<QTreeWidget>(w.get(), "twFileList");
        QCOMPARE(w->size(), kept);
        for (int c = 0; c < list->columnCount(); ++c)
            QCOMPARE(list->columnWidth(c), widths.at(c));
        // Put back as the form had it, nothing of it is written any more.
        w->resize(formSize);
        // The widths are dropped from the file because they equal the form's again, not because
        // they were never changed: this window started with the kept ones.
        for (int c = 0; c < list->columnCount(); ++c)
            list->setColumnWidth(c, formWidths.at(c));
        QVERIFY(w->close());
        w.reset();
        QCOMPARE(readAll(configFile), golden);

        // Kept values that cannot be: a size beyond the screen is cut to it, widths for another
        // number of columns are not taken.
        saved = XPath();
        // The object was replaced by a default one first, so the size and the widths are the only
        // unusual values in the file.
        saved.WindowWidth = 100000;
        saved.WindowHeight = 100000;
        saved.ColumnWidths = {300, 300};
        QCOMPARE(saved.saveFile(configFile), 0);
        w = open();
        list = child<QTreeWidget>(w.get(), "twFileList");
        // On a screen smaller than the form the form's own size is still allowed, hence the larger
        // of the two in each direction.
        const QSize screen = w->screen()->availableGeometry().size().expandedTo(formSize);
        QVERIFY(w->width() <= screen.width() && w->height() <= screen.height());
        for (int c = 0; c < list->columnCount(); ++c)
            QCOMPARE(list->columnWidth(c), formWidths.at(c));
    }

    // The picture pane's text lies below its picture at every window size, never over it, and
    // whole: a pane too short for both scrolls.
    void pictureTextNeverOverPicture_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("nameLength");
        QTest::newRow("1275x700") << QSize(1275, 700) << 12;
        QTest::newRow("1275x700, a name of many lines") << QSize(1275, 700) << 240;
        // The window does not shrink to 200 x 200 but stops at the least size its controls need,
        // which is the case with the least room for the pane.
        QTest::newRow("as small as it goes") << QSize(200, 200) << 60;
        QTest::newRow("tall") << QSize(1400, 1300) << 12;
    }

    void pictureTextNeverOverPicture()
    {
        QFETCH(QSize, size);
        QFETCH(int, nameLength);
        const QString photos = workDir->filePath(QStringLiteral("photos"));
        QVERIFY(QDir().mkpath(photos));
        // The length includes the ending, so 12 gives eight times "p" and ".jpg". It must be at
        // least 4.
        const QString name = QString(nameLength - 4, QLatin1Char('p')) + QStringLiteral(".jpg");
        QVERIFY(Fixtures::writeJpeg(photos + QLatin1Char('/') + name, {QStringLiteral("2021:02:03 04:05:06"), {}, {}}));
        {
            XPath settings;
            settings.SrcPath = photos;
            // Read when the window opens, so the pane is there from the start and the stored
            // folder is listed without a click.
            settings.ShowPictures = true;
            QCOMPARE(settings.saveFile(configFile), 0);
        }
        auto w = open();
        w->show();
        w->resize(size);
        auto *pane = w->findChild<QPicturePane *>();
        QVERIFY(pane && pane->isVisible());
        // The thumbnail is made in the background. The shown path is asked for on each try, as it
        // can still change while the window starts.
        QVERIFY(QTest::qWaitFor([&] { return pane->thumbnailer()->cached(pane->shownPath()); }, 10000));
        QCoreApplication::processEvents();
        // The arrival of the picture and its text can ask for a new layout; the positions below
        // are valid only after that request is handled.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        auto *picture = child<QLabel>(w.get(), "lbPicture");
        auto *info = child<QLabel>(w.get(), "lbPictureInfo");
        QVERIFY2(info->text().contains(QStringLiteral("拍摄时间：2021-02-03 04:05:06")), qPrintable(info->text()));
        // Both rectangles are brought into the window's coordinates, because positions relative to
        // different parents could not be compared.
        const QRect shownPicture(picture->mapTo(w.get(), QPoint()), picture->size());
        const QRect shownText(info->mapTo(w.get(), QPoint()), info->size());
        QVERIFY2(!shownPicture.intersects(shownText),
                 qPrintable(QStringLiteral("window %1x%2: picture %3,%4 %5x%6, text %7,%8 %9x%10")
                                .arg(w->width()).arg(w->height())
                                .arg(shownPicture.x()).arg(shownPicture.y()).arg(shownPicture.width()).arg(shownPicture.height())
                                .arg(shownText.x()).arg(shownText.y()).arg(shownText.width()).arg(shownText.height())));
        // Not overlapping would also hold for text beside or above the picture. bottom() is the
        // last row inside the rectangle, so together with the check before, the text starts below
        // it.
        QVERIFY(shownText.top() >= shownPicture.bottom());
        // The text is laid out whole, none of its lines cut off.
        QVERIFY(info->height() >= info->heightForWidth(info->width()));
        // The picture must not be shrunk to make room in a low window.
        QCOMPARE(picture->size(), QSize(XThumbnailer::Size + 4, XThumbnailer::Size + 4));
        w->close();
    }

    // Without a capture time of its own, a photo the list dates by its file name shows that
    // time in the pane, with the same source as the list's: the file name.
    void pictureTimeFromFileName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("exif");
        QTest::addColumn<bool>("fromName"); ///< DateFromFileName
        QTest::addColumn<QString>("listed"); ///< the list's capture time after a preview
        QTest::addColumn<QString>("line");   ///< the pane's line for it
        // The digits of the name are read as date and time: 20210305_081530 becomes 2021:03:05
        // 08:15:30. In the next row only 20210701 can be read, so the list shows a date without a
        // time and the pane names the source as a date alone.
        QTest::newRow("date and time") << QStringLiteral("IMG_20210305_081530.jpg") << false << true
                                       << QStringLiteral("2021:03:05 08:15:30")
                                       << QStringLiteral("拍摄时间：2021-03-05 08:15:30（文件名）");
        QTest::newRow("a date alone") << QStringLiteral("IMG-20210701-WA0003.jpg") << false << true
                                      << QStringLiteral("2021:07:01")
                                      << QStringLiteral("拍摄时间：2021-07-01（文件名（仅日期））");
        // The name says March but the picture's own data says February, so the row shows which of
        // the two wins.
        QTest::newRow("its own time first") << QStringLiteral("IMG_20210305_081530.jpg") << true << true
                                            << QStringLiteral("2021:02:03 04:05:06")
                                            << QStringLiteral("拍摄时间：2021-02-03 04:05:06（Exif 原始拍摄时间）");
        QTest::newRow("names not read") << QStringLiteral("IMG_20210305_081530.jpg") << false << false
                                        << QString() << QStringLiteral("拍摄时间：无");
    }

    void pictureTimeFromFileName()
    {
        QFETCH(QString, name);
        QFETCH(bool, exif);
        QFETCH(bool, fromName);
        QFETCH(QString, listed);
        QFETCH(QString, line);
        const QString photos = workDir->filePath(QStringLiteral("photos"));
        QVERIFY(QDir().mkpath(photos));
        // An empty set of dates writes a picture without any capture time, which leaves the file
        // name as the one possible source.
        QVERIFY(Fixtures::writeJpeg(photos + QLatin1Char('/') + name,
                                    exif ? Fixtures::ExifDates{QStringLiteral("2021:02:03 04:05:06"), {}, {}} : Fixtures::ExifDates{}));
        {
            XPath settings;
            settings.SrcPath = photos;
            settings.DstPath = workDir->filePath(QStringLiteral("out"));
            settings.NoOrgTimeOpr = NoCaptureModify;
            settings.DateFromFileName = fromName;
            settings.ShowPictures = true;
            QCOMPARE(settings.saveFile(configFile), 0);
        }
        auto w = open();
        w->show();
        auto *pane = w->findChild<QPicturePane *>();
        auto *info = child<QLabel>(w.get(), "lbPictureInfo");
        QVERIFY(QTest::qWaitFor([&] { return pane->thumbnailer()->cached(pane->shownPath()); }, 10000));
        QCoreApplication::processEvents();
        // Takes the one line about the capture time out of the pane's text. If there is none it
        // returns the whole text behind a marker, so that a failed comparison prints what was
        // there.
        const auto paneLine = [info] {
            const QStringList lines = info->text().split(QLatin1Char('\n'));
            for (const QString &l : lines)
                if (l.startsWith(QStringLiteral("拍摄时间：")))
                    return l;
            return QStringLiteral("(no capture line) ") + info->text();
        };
        // Without a time the pane adds a remark in brackets after "无". Only the beginning up to
        // the bracket is compared, not the wording of the remark.
        if (line.endsWith(QStringLiteral("：无")))
            QVERIFY2(paneLine().startsWith(line + QStringLiteral("（")), qPrintable(paneLine()));
        else
            QCOMPARE(paneLine(), line);

        // The list says the same once a preview has dated the row.
        auto *list = child<QTreeWidget>(w.get(), "twFileList");
        child<QToolButton>(w.get(), "tbPreview")->click();
        // The click disables the button at once, so waiting for it to be enabled waits for the end
        // of the preview.
        QTRY_VERIFY(child<QToolButton>(w.get(), "tbPreview")->isEnabled());
        // The list writes dates with colons and the pane with dashes, which is why the data holds
        // two texts for one time.
        QCOMPARE(list->topLevelItem(0)->text(6), listed);
        QCoreApplication::processEvents();
        // With nothing listed there is no time to agree on, and the pane's text was already
        // checked above.
        if (!listed.isEmpty())
            QCOMPARE(paneLine(), line);
        w->close();
    }

    // The status line's tooltip shows a path as it is, also one that looks like HTML.
    void statusTooltipShowsTextAsItIs_data()
    {
        QTest::addColumn<QString>("text");
        // The 300 letters are far wider than the 200 pixels given to the label, so the text cannot
        // fit and the tooltip is needed.
        QTest::newRow("plain") << QStringLiteral("开始整理 [ /照片/%1/a.jpg ] ...").arg(QString(300, QLatin1Char('d')));
        // Each part would be changed if it were read as HTML: the tag would vanish, the two spaces
        // would become one, and "&amp;" would turn into "&".
        QTest::newRow("looks like HTML") << QStringLiteral("开始整理 [ /照片/<b>%1</b>  &amp;.jpg ] ...")
                                                 .arg(QString(300, QLatin1Char('d')));
    }

    void statusTooltipShowsTextAsItIs()
    {
        QFETCH(QString, text);
        QStatusLabel label;
        label.resize(200, 20);
        label.show();
        label.setText(text);
        // text() returns the full text even though the label has no room to show it.
        QCOMPARE(label.text(), text);
        QTextDocument shown;
        shown.setHtml(label.toolTip());
        // Looks at the tooltip the way Qt does: a text that seems to be rich is rendered and its
        // plain result compared, any other is compared directly. Either way the user must see the
        // original characters.
        QCOMPARE(Qt::mightBeRichText(label.toolTip()) ? shown.toPlainText() : label.toolTip(), text);
        // Wide enough, the text is whole and needs no tooltip.
        label.resize(label.fontMetrics().horizontalAdvance(text) + 10, 20);
        QCOMPARE(label.shownText(), text);
        QCOMPARE(label.toolTip(), QString());
    }

    void closingWritesTheFile()
    {
        // Makes sure that the file found later was written by this window.
        QVERIFY(!QFile::exists(configFile));
        auto w = open();
        // No search is started, so this shows that closing by itself takes over the fields and
        // turns the backslashes into slashes.
        child<QLineEdit>(w.get(), "leSrcPath")->setText(QStringLiteral("C:\\in"));
        QVERIFY(w->close());
        QVERIFY(QFile::exists(configFile));
        w.reset();
        XPath saved;
        QCOMPARE(saved.loadFile(configFile), 0);
        QCOMPARE(saved.SrcPath, QStringLiteral("C:/in"));
        // The text of the selected format is written although nobody touched it.
        QCOMPARE(saved.PathRuleTimeStr, pathRuleFormat(0));
    }
};

// Supplies main() with the application object that widgets need. The include below brings in the
// generated meta-object code, which must be compiled here because the class with Q_OBJECT is
// defined in this source and not in a header.
QTEST_MAIN(TestWindow)
#include "test_window.moc"
