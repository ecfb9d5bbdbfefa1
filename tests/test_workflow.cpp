// Preview and tidy through the main window, on real files, with the worker on its own thread.
#include <QtTest>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSpinBox>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QMenu>
#include <QAction>
#include <QScopeGuard>
#include <QThread>
#include <QToolButton>
#include <QToolTip>
#include <QHeaderView>
#include <QHelpEvent>
#include <QTreeWidget>

#include <unistd.h>
#include <atomic>
#include <initializer_list>
#include <utility>
#include <cmath>
#include <functional>
#include <memory>

#include "app/picturepane.h"
#include "app/librarypane.h"
#include "app/thumbnailer.h"
#include "app/qkadrelo.h"
#include "app/qfiletreeitem.h"
#include "app/xfileworker.h"
#include "history/xjournal.h"
#include "index/xlibraryindex.h"
#include "app/qstatuslabel.h"
#include "fixtures.h"

namespace {

template <typename T> T *widget(QWidget *window, const char *name)
{
    return window->findChild<T *>(QLatin1String(name));
}

QLabel *statusLabel(QKadrelo *window)
{
    return window->statusBar()->findChild<QLabel *>();
}

// Holds the worker of the test's first pass on one row, on the worker thread, until the test
// lets it go: the test acts while that row's file is in hand, before any of its work. Row -1
// holds the worker thread before it has taken the pass's request at all.
class RowHold
{
public:
    explicit RowHold(int row) : heldRow(row)
    {
        previous = QKadrelo::workerCreated;
        QKadrelo::workerCreated = [this](XFileWorker *worker) {
            if (passes++ > 0)
                return;
            auto wait = [this] {
                reached.release();
                go.acquire();
            };
            if (heldRow < 0) {
                // Queued ahead of the request, which the window emits after this.
                QMetaObject::invokeMethod(worker, wait, Qt::QueuedConnection);
                return;
            }
            auto hold = [this, wait] {
                if (started.fetch_add(1) == heldRow)
                    wait();
            };
            QObject::connect(worker, &XFileWorker::send_start_prepare, worker, hold, Qt::DirectConnection);
            QObject::connect(worker, &XFileWorker::send_start_execute, worker, hold, Qt::DirectConnection);
        };
    }
    ~RowHold()
    {
        release();
        QKadrelo::workerCreated = previous;
    }
    bool waitForRow() { return reached.tryAcquire(1, 30000); }
    void release() { go.release(); }

private:
    const int heldRow;
    int passes = 0; // GUI thread only
    std::atomic<int> started{0};
    QSemaphore reached, go;
    std::function<void(XFileWorker *)> previous;
};

// Calls a function when the watched widget is hidden.
class OnHide : public QObject
{
public:
    explicit OnHide(std::function<void()> f) : call(std::move(f)) {}
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Hide)
            call();
        return false;
    }

private:
    std::function<void()> call;
};

// What the summary box showed; the box itself is accepted by a timer as soon as it is up.
struct SummaryBox {
    QString title, text;
    QStringList buttons;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int shown = 0;
    QString click; ///< the text of the button to click once (empty: the first button)
    QString defaultButton; ///< the text of the box's default button, if it has one
};

} // namespace

class TestWorkflow : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir tmp;
    QString src, dst;
    QString previousDir;
    QTimer boxCloser;
    SummaryBox summary;

    void writeFile(const QString &name, bool dated = true)
    {
        const Fixtures::ExifDates dates{QStringLiteral("2021:02:03 04:05:06"), {}, {}};
        QVERIFY(Fixtures::writeJpeg(src + QLatin1Char('/') + name, dated ? dates : Fixtures::ExifDates{}));
    }

    // Fills the form for a pass from src to dst, folders by capture date "yyyy/MM/dd".
    void fillForm(QKadrelo *w)
    {
        widget<QLineEdit>(w, "leSrcPath")->setText(src);
        widget<QLineEdit>(w, "leDstPath")->setText(dst);
        widget<QComboBox>(w, "cbPathRuleTimeSrc")->setCurrentIndex(0);
        widget<QComboBox>(w, "cbPathRuleTime")->setCurrentIndex(7);
        widget<QComboBox>(w, "cbNoOrgTimeOpt")->setCurrentIndex(0);
        widget<QComboBox>(w, "cbFileExistsOpt")->setCurrentIndex(1);
        widget<QCheckBox>(w, "cbKeepSrcFile")->setChecked(false);
        widget<QCheckBox>(w, "cbOnlyModFileTime")->setChecked(false);
    }

    static QStringList lockStates(QKadrelo *w)
    {
        QStringList states;
        for (const char *name : {"tbFindFile", "tbPreview", "tbTidy", "cbLimitDepth", "sbPathDepth"})
            states << QStringLiteral("%1=%2").arg(QLatin1String(name)).arg(widget<QWidget>(w, name)->isEnabled());
        return states;
    }

    static QStringList unlocked(bool depthBox)
    {
        return {"tbFindFile=1", "tbPreview=1", "tbTidy=1", "cbLimitDepth=1",
                depthBox ? QStringLiteral("sbPathDepth=1") : QStringLiteral("sbPathDepth=0")};
    }
    static QStringList locked()
    {
        return {"tbFindFile=0", "tbPreview=0", "tbTidy=0", "cbLimitDepth=0", "sbPathDepth=0"};
    }

private slots:
    void initTestCase()
    {
        QVERIFY(tmp.isValid());
        previousDir = QDir::currentPath();
        // The summary box is modal: record it and accept it as soon as it is up.
        boxCloser.setInterval(10);
        connect(&boxCloser, &QTimer::timeout, this, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            summary.title = box->windowTitle();
            summary.text = box->text();
            summary.icon = box->icon();
            summary.buttons.clear();
            for (QAbstractButton *button : box->buttons())
                summary.buttons << button->text();
            summary.defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
            ++summary.shown;
            QAbstractButton *chosen = box->buttons().constFirst();
            for (QAbstractButton *button : box->buttons()) {
                if (!summary.click.isEmpty() && button->text() == summary.click)
                    chosen = button;
            }
            summary.click.clear();
            chosen->click();
        });
        boxCloser.start();
    }

    void init()
    {
        const QString work = tmp.path() + QLatin1Char('/') + QString::fromUtf8(QTest::currentTestFunction());
        QDir(work).removeRecursively();
        src = work + QStringLiteral("/src");
        dst = work + QStringLiteral("/dst");
        QVERIFY(QDir().mkpath(src));
        QVERIFY(QDir().mkpath(dst));
        // The configuration file lives in the working directory.
        QVERIFY(QDir::setCurrent(work));
        summary = SummaryBox();
    }

    void cleanupTestCase() { QDir::setCurrent(previousDir); }

    void chooseFolder_data()
    {
        QTest::addColumn<QByteArray>("button");
        QTest::addColumn<QByteArray>("edit");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("expected");
        QTest::newRow("source chosen") << QByteArray("tbSelSrcPath") << QByteArray("leSrcPath")
                                       << QStringLiteral("请选择要整理的照片目录") << QStringLiteral("/chosen")
                                       << QStringLiteral("/chosen");
        QTest::newRow("source cancelled") << QByteArray("tbSelSrcPath") << QByteArray("leSrcPath")
                                          << QStringLiteral("请选择要整理的照片目录") << QString()
                                          << QStringLiteral("/before");
        QTest::newRow("destination chosen") << QByteArray("tbSelDstPath") << QByteArray("leDstPath")
                                            << QStringLiteral("请选择整理后的照片目录")
                                            << QStringLiteral("/chosen") << QStringLiteral("/chosen");
        QTest::newRow("destination cancelled") << QByteArray("tbSelDstPath") << QByteArray("leDstPath")
                                               << QStringLiteral("请选择整理后的照片目录") << QString()
                                               << QStringLiteral("/before");
    }
    void chooseFolder()
    {
        QFETCH(QByteArray, button);
        QFETCH(QByteArray, edit);
        QFETCH(QString, caption);
        QFETCH(QString, answer);
        QFETCH(QString, expected);
        const auto previous = QKadrelo::folderChooser;
        const auto restore = qScopeGuard([&previous] { QKadrelo::folderChooser = previous; });
        QString askedCaption, askedFolder;
        QWidget *askedParent = nullptr;
        QKadrelo::folderChooser = [&](QWidget *parent, const QString &c, const QString &folder) {
            askedParent = parent;
            askedCaption = c;
            askedFolder = folder;
            return answer;
        };
        QKadrelo w;
        writeFile(QStringLiteral("a.jpg"));
        widget<QLineEdit>(&w, edit.constData())->setText(QStringLiteral("/before"));
        widget<QToolButton>(&w, button.constData())->click();
        QCOMPARE(askedParent, &w);
        QCOMPARE(askedCaption, caption);
        QCOMPARE(askedFolder, QStringLiteral("/before"));
        QCOMPARE(widget<QLineEdit>(&w, edit.constData())->text(), expected);
        // Choosing a folder starts no search.
        QCOMPARE(widget<QTreeWidget>(&w, "twFileList")->topLevelItemCount(), 0);
        w.close();
    }

    // The summary's "撤销" undoes the pass in the worker; the about menu's entry follows
    // whether a journal is left to undo.
    void tidyThenUndoFromTheSummaryBox()
    {
        // Journals of its own, so that the earlier tests' passes are not there to undo.
        const QByteArray state = qgetenv("XDG_STATE_HOME");
        qputenv("XDG_STATE_HOME", QFile::encodeName(tmp.filePath(QStringLiteral("undo-state"))));
        const auto restore = qScopeGuard([state] { qputenv("XDG_STATE_HOME", state); });
        writeFile(QStringLiteral("a.jpg"));
        writeFile(QStringLiteral("b.jpg"));
        QKadrelo w;
        w.show();
        fillForm(&w);
        auto *list = widget<QTreeWidget>(&w, "twFileList");
        summary.click = QStringLiteral("撤销");
        widget<QToolButton>(&w, "tbTidy")->click();
        QTRY_COMPARE(summary.shown, 2);
        QCOMPARE(summary.title, QStringLiteral("提示"));
        // The two photos are counted; the folders the tidy created are named apart.
        QVERIFY2(QRegularExpression(QStringLiteral("^撤销完成：成功2个，失败0个。另删除空文件夹[1-9][0-9]*个。$"))
                     .match(summary.text)
                     .hasMatch(),
                 qPrintable(summary.text));
        QCOMPARE(summary.buttons, QStringList{QStringLiteral("确定")});
        QCOMPARE(lockStates(&w), unlocked(false));
        QVERIFY(QFile::exists(src + QStringLiteral("/a.jpg")));
        QVERIFY(QFile::exists(src + QStringLiteral("/b.jpg")));
        QVERIFY(!QFile::exists(dst + QStringLiteral("/2021")));
        QVERIFY(list->topLevelItem(0)->text(9).startsWith(QStringLiteral("已撤销")));

        // Nothing left to undo: the menu entry is off; after another tidy it is on and undoes it.
        QMenu *menu = widget<QToolButton>(&w, "tbAbout")->menu();
        QVERIFY(menu);
        QAction *undo = menu->actions().value(1);
        QVERIFY(undo);
        QCOMPARE(undo->text(), QStringLiteral("撤销上次整理"));
        QVERIFY(!undo->isEnabled());
        widget<QToolButton>(&w, "tbTidy")->click();
        QTRY_COMPARE(summary.shown, 3);
        QVERIFY(undo->isEnabled());
        QVERIFY(!QFile::exists(src + QStringLiteral("/a.jpg")));
        // The row the filter leaves out takes the undo's result as well.
        widget<QLineEdit>(&w, "leFilterText")->setText(QStringLiteral("a.jpg"));
        QCOMPARE(list->topLevelItemCount(), 1);
        summary.click = QStringLiteral("撤销");
        undo->trigger();
        QTRY_COMPARE(summary.shown, 5);
        QVERIFY2(QRegularExpression(QStringLiteral("^撤销完成：成功2个，失败0个。(另删除空文件夹[1-9][0-9]*个。)?$"))
                     .match(summary.text)
                     .hasMatch(),
                 qPrintable(summary.text));
        QVERIFY(QFile::exists(src + QStringLiteral("/a.jpg")));
        QVERIFY(!undo->isEnabled());
        widget<QLineEdit>(&w, "leFilterText")->clear();
        QCOMPARE(list->topLevelItemCount(), 2);
        for (int row = 0; row < 2; ++row)
            QVERIFY2(list->topLevelItem(row)->text(9).startsWith(QStringLiteral("已撤销")), qPrintable(list->topLevelItem(row)->text(9)));
        w.close();
    }

    // The menu's undo may concern a tidy of another folder or another day: it names the tidy
    // and asks first, with 取消 as the default. An undo stops like a pass, between two steps,
    // and leaves the journal for a later undo, which finishes it.
    void undoFromMenuAsksAndStops_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("stop button") << QStringLiteral("button");
        QTest::newRow("Esc") << QStringLiteral("Esc");
        QTest::newRow("window closed") << QStringLiteral("close");
    }

    void undoFromMenuAsksAndStops()
    {
        QFETCH(QString, how);
        const QByteArray state = qgetenv("XDG_STATE_HOME");
        qputenv("XDG_STATE_HOME", QFile::encodeName(tmp.filePath(QStringLiteral("undo-state-") + how)));
        const auto restoreState = qScopeGuard([state] { qputenv("XDG_STATE_HOME", state); });
        const QStringList names{"a.jpg", "b.jpg", "c.jpg"};
        for (const QString &name : names)
            writeFile(name);
        const QString day = dst + QStringLiteral("/2021/02/03/");
        const auto filesBack = [&] {
            int back = 0;
            for (const QString &name : names)
                back += QFile::exists(src + QLatin1Char('/') + name) ? 1 : 0;
            return back;
        };
        auto window = std::make_unique<QKadrelo>();
        QKadrelo &w = *window;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        fillForm(&w);
        widget<QToolButton>(&w, "tbTidy")->click();
        QTRY_COMPARE(summary.shown, 1);
        QCOMPARE(filesBack(), 0);
        QAction *undo = widget<QToolButton>(&w, "tbAbout")->menu()->actions().value(1);
        QVERIFY(undo && undo->isEnabled());

        // 取消 changes nothing.
        summary.click = QStringLiteral("取消");
        undo->trigger();
        QTRY_COMPARE(summary.shown, 2);
        QCOMPARE(summary.title, QStringLiteral("撤销上次整理"));
        QCOMPARE(summary.icon, QMessageBox::Question);
        QCOMPARE(summary.buttons, (QStringList{QStringLiteral("撤销"), QStringLiteral("取消")}));
        QCOMPARE(summary.defaultButton, QStringLiteral("取消"));
        QVERIFY2(summary.text.contains(QStringLiteral("\n方式：移动（不保留原文件）\n原目录：") + src
                                       + QStringLiteral("\n整理后的目录：") + dst + QStringLiteral("\n")),
                 qPrintable(summary.text));
        QVERIFY2(summary.text.contains(QStringLiteral("撤销将移回3个文件，删除整理时创建的空文件夹。")),
                 qPrintable(summary.text));
        // The start time is local time, to the second.
        const QString start = summary.text.section(QStringLiteral("开始时间："), 1).section(QLatin1Char('\n'), 0, 0);
        const QDateTime started = QDateTime::fromString(start, QStringLiteral("yyyy-MM-dd hh:mm:ss"));
        QVERIFY2(started.isValid() && qAbs(started.secsTo(QDateTime::currentDateTime())) < 300, qPrintable(start));
        QTest::qWait(50);
        QCOMPARE(filesBack(), 0);
        QVERIFY(undo->isEnabled());

        // 撤销, held after its first step: the stop ends it there.
        QSemaphore reached, go;
        const auto previous = QKadrelo::workerCreated;
        auto restoreSeam = qScopeGuard([&] {
            go.release(10);
            QKadrelo::workerCreated = previous;
        });
        QKadrelo::workerCreated = [&](XFileWorker *worker) {
            QObject::connect(
                worker, &XFileWorker::send_undo_step, worker,
                [&](int iIndex) {
                    if (iIndex == 1) {
                        reached.release();
                        go.acquire();
                    }
                },
                Qt::DirectConnection);
        };
        summary.click = QStringLiteral("撤销");
        undo->trigger();
        QCOMPARE(summary.shown, 3);
        QVERIFY(reached.tryAcquire(1, 30000));
        auto *stop = widget<QToolButton>(&w, "tbStop");
        QVERIFY(stop && stop->isVisible() && stop->isEnabled());
        QCOMPARE(lockStates(&w), locked());
        // The confirmation has gone; the window has the keyboard again.
        w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        if (how == QLatin1String("Esc"))
            QTest::keyClick(&w, Qt::Key_Escape);
        else if (how == QLatin1String("button"))
            QTest::mouseClick(stop, Qt::LeftButton);
        else
            w.close();
        QVERIFY(!stop->isEnabled());
        go.release();
        if (how == QLatin1String("close")) {
            // The window stays until the step in hand is done, then goes without a summary.
            QTRY_VERIFY(!w.isVisible());
            QCOMPARE(summary.shown, 3);
            QCOMPARE(filesBack(), 1);
            restoreSeam.dismiss();
            QKadrelo::workerCreated = previous;
            window.reset();
            // The next start undoes the rest.
            window = std::make_unique<QKadrelo>();
            window->show();
            summary.click = QStringLiteral("撤销");
            widget<QToolButton>(window.get(), "tbAbout")->menu()->actions().value(1)->trigger();
            QCOMPARE(summary.shown, 4);
            QTRY_COMPARE(summary.shown, 5);
            QVERIFY2(summary.text.startsWith(QStringLiteral("撤销完成：")), qPrintable(summary.text));
            QCOMPARE(filesBack(), 3);
            QVERIFY(!QFile::exists(dst + QStringLiteral("/2021")));
            window->close();
            return;
        }
        QTRY_COMPARE(summary.shown, 4);
        QVERIFY2(summary.text.startsWith(QStringLiteral("撤销已停止，已处理1个")), qPrintable(summary.text));
        QVERIFY(statusLabel(&w)->text().startsWith(QStringLiteral("Kadrelo工具，撤销已停止，已处理1个")));
        QCOMPARE(filesBack(), 1);
        QVERIFY(!stop->isVisible());
        QCOMPARE(lockStates(&w), unlocked(false));
        restoreSeam.dismiss();
        QKadrelo::workerCreated = previous;

        // The journal is not done with: the menu undoes the rest.
        QVERIFY(undo->isEnabled());
        summary.click = QStringLiteral("撤销");
        undo->trigger();
        QCOMPARE(summary.shown, 5);
        QTRY_COMPARE(summary.shown, 6);
        QVERIFY2(summary.text.startsWith(QStringLiteral("撤销完成：")), qPrintable(summary.text));
        QCOMPARE(filesBack(), 3);
        QVERIFY(!QFile::exists(dst + QStringLiteral("/2021")));
        QVERIFY(!undo->isEnabled());
        w.close();
    }

    // Under SkipInLibrary the status line follows the walk of the library's index and keeps
    // what went wrong with it; the summary breaks the skips down by kind, and its button saves
    // every skipped and failed row with its reason, the box coming back with undo at hand.
    void libraryInSummary()
    {
        const QByteArray state = qgetenv("XDG_STATE_HOME");
        qputenv("XDG_STATE_HOME", QFile::encodeName(tmp.filePath(QStringLiteral("library-state"))));
        const auto restoreState = qScopeGuard([state] { qputenv("XDG_STATE_HOME", state); });
        QVERIFY(Fixtures::writeJpeg(src + QStringLiteral("/a.jpg"), {QStringLiteral("2021:02:03 04:05:06"), {}, {}}));
        QVERIFY(Fixtures::writeJpeg(src + QStringLiteral("/b.jpg"), {QStringLiteral("2020:01:01 10:00:00"), {}, {}}));
        writeFile(QStringLiteral("c.jpg"), false);
        QVERIFY(Fixtures::writeBytes(src + QStringLiteral("/d.jpg"), "not an image"));
        // b.jpg's bytes are in the library under another name and folder.
        QVERIFY(QDir().mkpath(dst + QStringLiteral("/old")));
        QVERIFY(QFile::copy(src + QStringLiteral("/b.jpg"), dst + QStringLiteral("/old/x.jpg")));

        const auto previousChooser = QKadrelo::saveFileChooser;
        const auto restoreChooser = qScopeGuard([&] { QKadrelo::saveFileChooser = previousChooser; });
        const QString listFile = tmp.filePath(QStringLiteral("unfinished.tsv"));
        // The first choice is a folder that does not exist: the user is told, and chooses again.
        const QString badFile = tmp.filePath(QStringLiteral("no-such-folder/unfinished.tsv"));
        QStringList captions;
        QKadrelo::saveFileChooser = [&](QWidget *, const QString &caption, const QString &) {
            captions << caption;
            return captions.size() == 1 ? badFile : listFile;
        };
        QStringList warnings;
        const auto previousWarning = QKadrelo::warningBox;
        const auto restoreWarning = qScopeGuard([&] { QKadrelo::warningBox = previousWarning; });
        QKadrelo::warningBox = [&](QWidget *, const QString &, const QString &text) {
            warnings << text;
            summary.click = QStringLiteral("保存跳过和失败的列表");
        };
        // What the status line says when the window has taken each word of the index walk.
        QStringList walkTexts;
        const auto previousSeam = QKadrelo::workerCreated;
        const auto restoreSeam = qScopeGuard([&] { QKadrelo::workerCreated = previousSeam; });
        QKadrelo w;
        QKadrelo::workerCreated = [&](XFileWorker *worker) {
            QObject::connect(worker, &XFileWorker::send_index_progress, &w,
                             [&] { walkTexts << statusLabel(&w)->text(); });
        };
        w.show();
        fillForm(&w);
        widget<QCheckBox>(&w, "cbSkipInLibrary")->setChecked(true);

        summary.click = QStringLiteral("保存跳过和失败的列表");
        widget<QToolButton>(&w, "tbTidy")->click();
        QTRY_COMPARE(summary.shown, 3);
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.at(0).startsWith(QStringLiteral("无法保存列表：") + badFile), qPrintable(warnings.at(0)));
        QCOMPARE(walkTexts.value(0), QStringLiteral("Kadrelo工具，库索引：已检查1个文件......"));
        QCOMPARE(summary.text, QStringLiteral("整理完成，其中：\n成功1 \n失败1 \n跳过2（库中已有1，没有拍摄时间1）\n\n列表已保存：")
                                   + listFile);
        QCOMPARE(summary.buttons, (QStringList{QStringLiteral("确定"), QStringLiteral("撤销"),
                                               QStringLiteral("保存跳过和失败的列表")}));
        QCOMPARE(captions, (QStringList{QStringLiteral("保存跳过和失败的列表"), QStringLiteral("保存跳过和失败的列表")}));
        QFile saved(listFile);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QList<QStringList> lines;
        for (const QByteArray &line : saved.readAll().split('\n'))
            if (!line.isEmpty())
                lines << QString::fromUtf8(line).split(QLatin1Char('\t'));
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines.at(0), (QStringList{"原目录", "原文件", "状态", "原因"}));
        QCOMPARE(lines.at(1), (QStringList{src, "b.jpg", "跳过", "库中已有：old/x.jpg"}));
        QCOMPARE(lines.at(2).mid(0, 3), (QStringList{src, "c.jpg", "跳过"}));
        QCOMPARE(lines.at(3).mid(0, 3), (QStringList{src, "d.jpg", "失败"}));
        for (const QStringList &line : lines)
            QVERIFY2(line.size() == 4 && !line.at(3).isEmpty(), qPrintable(line.join(QLatin1Char('|'))));

        // A damaged index is built again, and the pass's last status line says so.
        const QString db = XLibraryIndex::databaseFile(dst);
        QFile::remove(db + QStringLiteral("-wal"));
        QFile::remove(db + QStringLiteral("-shm"));
        QVERIFY(Fixtures::writeBytes(db, QByteArray(8192, 'x')));
        widget<QToolButton>(&w, "tbPreview")->click();
        QTRY_VERIFY(statusLabel(&w)->text().startsWith(QStringLiteral("Kadrelo工具，完成准备工作。")));
        QVERIFY2(statusLabel(&w)->text().endsWith(QStringLiteral("库索引已损坏，已重建：") + db + QStringLiteral("。")),
                 qPrintable(statusLabel(&w)->text()));
        w.close();
    }

    // The status bar counts the rows a search found, and what the preview expects and the tidy
    // did with them, beside the status text.
    void countsInStatusBar()
    {
        writeFile(QStringLiteral("a.jpg"));
        QVERIFY(Fixtures::writeBytes(src + QStringLiteral("/b.jpg"), "not an image"));
        writeFile(QStringLiteral("c.jpg"), false);
        writeFile(QStringLiteral("d.jpg"));
        QVERIFY(QDir().mkpath(dst + QStringLiteral("/2021/02/03")));
        QVERIFY(Fixtures::writeBytes(dst + QStringLiteral("/2021/02/03/a.jpg"), "taken"));
        QKadrelo w;
        w.show();
        fillForm(&w);
        widget<QToolButton>(&w, "tbFindFile")->click();
        auto *counts = widget<QLabel>(&w, "lbCounts");
        QVERIFY(counts);
        QCOMPARE(counts->text(), QStringLiteral("共找到4个文件"));
        QCOMPARE(statusLabel(&w)->text(), QStringLiteral("Kadrelo工具"));
        widget<QLineEdit>(&w, "leFilterText")->setText(QStringLiteral("a"));
        QCOMPARE(counts->text(), QStringLiteral("共找到4个文件（显示1个）"));
        widget<QLineEdit>(&w, "leFilterText")->clear();

        widget<QToolButton>(&w, "tbPreview")->click();
        QTRY_COMPARE(statusLabel(&w)->text(), QStringLiteral("Kadrelo工具，完成准备工作。"));
        QCOMPARE(counts->text(), QStringLiteral("共找到4个文件；预览：将转移1个，将改名1个，将跳过1个，将失败1个"));
        // Each row's outcome shows in its first column, and paths are cut in the middle.
        auto *list = widget<QTreeWidget>(&w, "twFileList");
        const auto marks = [list] {
            QList<int> found;
            for (int row = 0; row < list->topLevelItemCount(); ++row) {
                auto *item = static_cast<QFileTreeItem *>(list->topLevelItem(row));
                // A row without its disc counts as none.
                found << (item->icon(0).isNull() ? int(QFileTreeItem::MarkNone) : int(item->outcomeMark()));
            }
            return found;
        };
        QCOMPARE(marks(), (QList<int>{QFileTreeItem::MarkChange, QFileTreeItem::MarkFail, QFileTreeItem::MarkSkip,
                                      QFileTreeItem::MarkDone}));
        QCOMPARE(list->textElideMode(), Qt::ElideMiddle);

        widget<QToolButton>(&w, "tbTidy")->click();
        QTRY_COMPARE(summary.shown, 1);
        QCOMPARE(counts->text(), QStringLiteral("共找到4个文件；整理：成功2个，失败1个，跳过1个"));
        QCOMPARE(marks(), (QList<int>{QFileTreeItem::MarkDone, QFileTreeItem::MarkFail, QFileTreeItem::MarkSkip,
                                      QFileTreeItem::MarkDone}));
        w.close();
    }

    /// WCAG's contrast ratio of two colours.
    static double contrast(const QColor &a, const QColor &b)
    {
        const auto luminance = [](const QColor &c) {
            const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
            return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
        };
        const double la = luminance(a), lb = luminance(b);
        return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
    }

    /// A red that reads as text on the palette's base.
    static bool isFailureRed(const QColor &colour, const QPalette &palette)
    {
        const int hue = colour.hslHue();
        return (hue <= 10 || hue >= 350) && colour.hslSaturation() >= 150
            && contrast(colour, palette.color(QPalette::Base)) >= 4.5;
    }

    static void clickHeader(QTreeWidget *list, int column)
    {
        QHeaderView *header = list->header();
        const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2, header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    }

    static QStringList columnTexts(QTreeWidget *list, int column)
    {
        QStringList texts;
        for (int row = 0; row < list->topLevelItemCount(); ++row)
            texts << list->topLevelItem(row)->text(column);
        return texts;
    }

    // Sorted by a column header, the list is handled in the order shown: the first row shown
    // takes the plain name, and the preview's names are the tidy's.
    void sortedPreviewAndTidyAgree()
    {
        // Two photos of one name taken on one day, in two folders.
        for (const char *folder : {"a", "b"})
            QVERIFY(QDir().mkpath(src + QLatin1Char('/') + QLatin1String(folder)));
        QVERIFY(Fixtures::writeJpeg(src + QStringLiteral("/a/IMG.jpg"), {QStringLiteral("2021:02:03 04:05:06"), {}, {}}));
        QVERIFY(Fixtures::writeJpeg(src + QStringLiteral("/b/IMG.jpg"), {QStringLiteral("2021:02:03 07:08:09"), {}, {}}));
        QFile fromB(src + QStringLiteral("/b/IMG.jpg"));
        QVERIFY(fromB.open(QIODevice::ReadOnly));
        const QByteArray bytesOfB = fromB.readAll();
        fromB.close();
        QKadrelo w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        fillForm(&w);
        auto *list = widget<QTreeWidget>(&w, "twFileList");
        widget<QToolButton>(&w, "tbFindFile")->click();
        QCOMPARE(columnTexts(list, 0), (QStringList{src + QStringLiteral("/a"), src + QStringLiteral("/b")}));
        // The folder column twice: descending.
        clickHeader(list, 0);
        QCOMPARE(list->header()->sortIndicatorOrder(), Qt::AscendingOrder);
        clickHeader(list, 0);
        QCOMPARE(list->header()->sortIndicatorSection(), 0);
        QCOMPARE(list->header()->sortIndicatorOrder(), Qt::DescendingOrder);
        const QStringList shown{src + QStringLiteral("/b"), src + QStringLiteral("/a")};
        QCOMPARE(columnTexts(list, 0), shown);

        widget<QToolButton>(&w, "tbPreview")->click();
        QTRY_COMPARE(statusLabel(&w)->text(), QStringLiteral("Kadrelo工具，完成准备工作。"));
        // The pass's own search found the rows again in the order shown.
        QCOMPARE(columnTexts(list, 0), shown);
        const QStringList previewNames = columnTexts(list, 3);
        QCOMPARE(previewNames.value(0), QStringLiteral("IMG.jpg"));
        QVERIFY2(previewNames.value(1) != QStringLiteral("IMG.jpg") && !previewNames.value(1).isEmpty(),
                 qPrintable(previewNames.join(QLatin1Char(' '))));
        QCOMPARE(columnTexts(list, 9), (QStringList{QString(), QStringLiteral("将改名")}));

        widget<QToolButton>(&w, "tbTidy")->click();
        QTRY_COMPARE(summary.shown, 1);
        QCOMPARE(columnTexts(list, 0), shown);
        QCOMPARE(columnTexts(list, 3), previewNames);
        QCOMPARE(columnTexts(list, 9), (QStringList{QStringLiteral("成功"), QStringLiteral("成功")}));
        QFile plain(dst + QStringLiteral("/2021/02/03/IMG.jpg"));
        QVERIFY(plain.open(QIODevice::ReadOnly));
        QCOMPARE(plain.readAll(), bytesOfB);
        QVERIFY(QFile::exists(dst + QStringLiteral("/2021/02/03/") + previewNames.value(1)));

        // A column of the pass's facts sorts too: the new names, ascending, then descending.
        clickHeader(list, 3);
        QStringList sorted = previewNames;
        std::sort(sorted.begin(), sorted.end(),
                  [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
        QCOMPARE(columnTexts(list, 3), sorted);
        clickHeader(list, 3);
        std::reverse(sorted.begin(), sorted.end());
        QCOMPARE(columnTexts(list, 3), sorted);
        w.close();
    }

    // Filtered, the list holds the rows that pass in the order shown, and a pass handles those
    // in that order; cleared, every row is back in the sorted order, and a sort made while
    // filtered orders the rows left out as well.
    void filteredSortedRowsKeepOrder()
    {
        const QString a = src + QStringLiteral("/a"), b = src + QStringLiteral("/b"), c = src + QStringLiteral("/c");
        for (const QString &folder : {a, b, c})
            QVERIFY(QDir().mkpath(folder));
        QVERIFY(Fixtures::writeJpeg(a + QStringLiteral("/IMG.jpg"), {QStringLiteral("2021:02:03 04:05:06"), {}, {}}));
        QVERIFY(Fixtures::writeJpeg(b + QStringLiteral("/IMG.jpg"), {QStringLiteral("2021:02:03 07:08:09"), {}, {}}));
        QVERIFY(Fixtures::writeJpeg(c + QStringLiteral("/other.jpg"), {QStringLiteral("2021:02:03 10:11:12"), {}, {}}));
        QKadrelo w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        fillForm(&w);
        auto *list = widget<QTreeWidget>(&w, "twFileList");
        auto *filter = widget<QLineEdit>(&w, "leFilterText");
        widget<QToolButton>(&w, "tbFindFile")->click();
        clickHeader(list, 0);
        clickHeader(list, 0);
        QCOMPARE(columnTexts(list, 0), (QStringList{c, b, a}));
        filter->setText(QStringLiteral("IMG"));
        QCOMPARE(columnTexts(list, 0), (QStringList{b, a}));

        widget<QToolButton>(&w, "tbPreview")->click();
        QTRY_COMPARE(statusLabel(&w)->text(), QStringLiteral("Kadrelo工具，完成准备工作。"));
        QCOMPARE(columnTexts(list, 0), (QStringList{b, a}));
        const QStringList names = columnTexts(list, 3);
        QCOMPARE(names.value(0), QStringLiteral("IMG.jpg"));
        QVERIFY2(names.value(1) != QStringLiteral("IMG.jpg") && !names.value(1).isEmpty(), qPrintable(names.join(QLatin1Char(' '))));
        auto *counts = widget<QLabel>(&w, "lbCounts");
        QVERIFY2(counts->text().startsWith(QStringLiteral("共找到3个文件（显示2个）；预览：将转移1个，将改名1个")),
                 qPrintable(counts->text()));

        filter->clear();
        QCOMPARE(columnTexts(list, 0), (QStringList{c, b, a}));
        QCOMPARE(columnTexts(list, 3), (QStringList{QString(), names.value(0), names.value(1)}));
        QCOMPARE(counts->text().contains(QStringLiteral("显示")), false);

        filter->setText(QStringLiteral("IMG"));
        clickHeader(list, 0);
        QCOMPARE(list->header()->sortIndicatorOrder(), Qt::AscendingOrder);
        QCOMPARE(columnTexts(list, 0), (QStringList{a, b}));
        filter->clear();
        QCOMPARE(columnTexts(list, 0), (QStringList{a, b, c}));
        w.close();
    }

    // After a preview, the library pane shows the destination as its day folders with what
    // the preview expects in each and a few of each day's pictures; choosing a folder lists
    // its rows only.
    void libraryPaneAfterPreview()
    {
        writeFile(QStringLiteral("a.jpg"));
        writeFile(QStringLiteral("b.jpg"));
        QVERIFY(Fixtures::writeJpeg(src + QStringLiteral("/c.jpg"), {QStringLiteral("2022:05:06 07:08:09"), {}, {}}));
        writeFile(QStringLiteral("scan.jpg"), false);
        QVERIFY(Fixtures::writeBytes(src + QStringLiteral("/broken.jpg"), "not a picture"));
        QVERIFY(QDir().mkpath(dst + QStringLiteral("/2021/02/03")));
        QVERIFY(Fixtures::writeBytes(dst + QStringLiteral("/2021/02/03/a.jpg"), "taken"));
        QKadrelo w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        fillForm(&w);
        auto *list = widget<QTreeWidget>(&w, "twFileList");
        auto *pane = w.findChild<QLibraryPane *>(QStringLiteral("libraryPane"));
        QVERIFY(pane);
        auto *button = widget<QToolButton>(&w, "tbLibrary");
        QVERIFY(!pane->isVisible());
        button->click();
        QVERIFY(pane->isVisible());
        widget<QToolButton>(&w, "tbPreview")->click();
        QTRY_COMPARE(statusLabel(&w)->text(), QStringLiteral("Kadrelo工具，完成准备工作。"));
        QTRY_VERIFY(pane->isBuilt());

        auto *tree = widget<QTreeWidget>(&w, "twLibrary");
        const auto counts = [](const QTreeWidgetItem *item) {
            return QStringList{item->text(1), item->text(2), item->text(3), item->text(4)};
        };
        QCOMPARE(tree->topLevelItemCount(), 2);
        QTreeWidgetItem *root = tree->topLevelItem(0);
        QCOMPARE(root->text(0), dst);
        QCOMPARE(counts(root), (QStringList{"2", "1", "0", "0"}));
        QTreeWidgetItem *none = tree->topLevelItem(1);
        QCOMPARE(none->text(0), QStringLiteral("（没有目录）"));
        QCOMPARE(counts(none), (QStringList{"0", "0", "1", "1"}));
        QCOMPARE(root->childCount(), 2);
        QTreeWidgetItem *year = root->child(0);
        QCOMPARE(year->text(0), QStringLiteral("2021"));
        QTreeWidgetItem *day = year->child(0)->child(0);
        QCOMPARE(year->child(0)->text(0), QStringLiteral("02"));
        QCOMPARE(day->text(0), QStringLiteral("03"));
        QCOMPARE(counts(day), (QStringList{"1", "1", "0", "0"}));
        QTreeWidgetItem *other = root->child(1)->child(0)->child(0);
        QCOMPARE(root->child(1)->text(0) + QLatin1Char('/') + root->child(1)->child(0)->text(0) + QLatin1Char('/')
                     + other->text(0),
                 QStringLiteral("2022/05/06"));
        QCOMPARE(counts(other), (QStringList{"1", "0", "0", "0"}));
        // The day's pictures: its two files.
        QTRY_COMPARE(day->data(5, Qt::UserRole + 1).toInt(), 2);
        QVERIFY(!day->icon(5).isNull());
        QTRY_COMPARE(other->data(5, Qt::UserRole + 1).toInt(), 1);

        auto *countsLabel = widget<QLabel>(&w, "lbCounts");
        const auto shown = [list] {
            QStringList names;
            for (int row = 0; row < list->topLevelItemCount(); ++row)
                if (!list->topLevelItem(row)->isHidden())
                    names << list->topLevelItem(row)->text(1);
            return names;
        };
        const QStringList all{"a.jpg", "b.jpg", "broken.jpg", "c.jpg", "scan.jpg"};
        QCOMPARE(shown(), all);
        tree->setCurrentItem(day);
        QCOMPARE(shown(), (QStringList{"a.jpg", "b.jpg"}));
        QVERIFY2(countsLabel->text().contains(QStringLiteral("（显示2个）")), qPrintable(countsLabel->text()));
        tree->setCurrentItem(root->child(1));
        QCOMPARE(shown(), QStringList{"c.jpg"});
        tree->setCurrentItem(none);
        QCOMPARE(shown(), (QStringList{"broken.jpg", "scan.jpg"}));
        // With the name filter, both narrow the list.
        widget<QLineEdit>(&w, "leFilterText")->setText(QStringLiteral("scan"));
        QCOMPARE(shown(), QStringList{"scan.jpg"});
        widget<QLineEdit>(&w, "leFilterText")->clear();
        tree->setCurrentItem(root);
        QCOMPARE(shown(), (QStringList{"a.jpg", "b.jpg", "c.jpg"}));
        // Closed, the pane narrows the list no more.
        button->click();
        QVERIFY(!pane->isVisible());
        QCOMPARE(shown(), all);
        // A preview made while it is closed shows when it opens.
        widget<QToolButton>(&w, "tbPreview")->click();
        QTRY_COMPARE(statusLabel(&w)->text(), QStringLiteral("Kadrelo工具，完成准备工作。"));
        QVERIFY(!pane->isBuilt());
        button->click();
        QTRY_VERIFY(pane->isBuilt());
        QCOMPARE(counts(tree->topLevelItem(0)), (QStringList{"2", "1", "0", "0"}));
        w.close();
    }

    // The window after a preview on a light and on a dark palette, written as pictures into
    // the folder KADRELO_SCREENSHOTS names (for the documentation; skipped without it).
    void themeScreenshots()
    {
        const QString folder = qEnvironmentVariable("KADRELO_SCREENSHOTS");
        if (folder.isEmpty())
            QSKIP("KADRELO_SCREENSHOTS names no folder");
        for (const char *name : {"IMG_0001.jpg", "IMG_0002.jpg", "IMG_0003.jpg"})
            writeFile(QLatin1String(name));
        writeFile(QStringLiteral("scan.jpg"), false);
        QVERIFY(Fixtures::writeBytes(src + QStringLiteral("/broken.jpg"), "not a picture"));
        QVERIFY(QDir().mkpath(dst + QStringLiteral("/2021/02/03")));
        QVERIFY(Fixtures::writeBytes(dst + QStringLiteral("/2021/02/03/IMG_0002.jpg"), "taken"));
        QKadrelo w;
        w.resize(1100, 640);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        fillForm(&w);
        widget<QToolButton>(&w, "tbPreview")->click();
        QTRY_COMPARE(statusLabel(&w)->text(), QStringLiteral("Kadrelo工具，完成准备工作。"));
        auto *list = widget<QTreeWidget>(&w, "twFileList");
        for (int column = 0; column < 9; ++column)
            list->setColumnWidth(column, column == 2 ? 150 : column < 4 ? 105 : 80);
        list->setColumnWidth(9, 80);
        list->scrollToTop();
        QPalette dark;
        const QColor window(0x35, 0x35, 0x35), base(0x26, 0x26, 0x26), text(0xe8, 0xe8, 0xe8);
        for (const auto &[role, colour] : std::initializer_list<std::pair<QPalette::ColorRole, QColor>>{
                 {QPalette::Window, window}, {QPalette::WindowText, text}, {QPalette::Base, base},
                 {QPalette::AlternateBase, window}, {QPalette::Text, text}, {QPalette::Button, window},
                 {QPalette::ButtonText, text}, {QPalette::Highlight, QColor(0x2a, 0x82, 0xda)},
                 {QPalette::HighlightedText, Qt::white}, {QPalette::PlaceholderText, QColor(0xe8, 0xe8, 0xe8, 0x80)}})
            dark.setColor(role, colour);
        QVERIFY(w.grab().save(folder + QStringLiteral("/theme-light.png")));
        w.setPalette(dark);
        QCoreApplication::processEvents();
        QVERIFY(w.grab().save(folder + QStringLiteral("/theme-dark.png")));
        // The library pane beside the list, on the light palette.
        w.setPalette(QPalette());
        w.resize(1500, 640);
        widget<QToolButton>(&w, "tbLibrary")->click();
        auto *pane = w.findChild<QLibraryPane *>(QStringLiteral("libraryPane"));
        QTRY_VERIFY(pane->isBuilt());
        pane->thumbnailer()->waitForIdle();
        QTest::qWait(200);
        QVERIFY(w.grab().save(folder + QStringLiteral("/library.png")));
        w.close();
    }

    // Preview, then tidy, through the buttons: rows, colours, locks, files and the summary.
    void previewThenTidy()
    {
        writeFile(QStringLiteral("a.jpg"));
        QVERIFY(Fixtures::writeBytes(src + QStringLiteral("/b.jpg"), "not an image"));
        writeFile(QStringLiteral("c.jpg"), false);
        // The name a.jpg is taken at its destination: the rename option numbers it.
        QVERIFY(QDir().mkpath(dst + QStringLiteral("/2021/02/03")));
        QVERIFY(Fixtures::writeBytes(dst + QStringLiteral("/2021/02/03/a.jpg"), "taken"));
        QKadrelo w;
        w.show();
        fillForm(&w);
        auto *list = widget<QTreeWidget>(&w, "twFileList");
        auto *preview = widget<QToolButton>(&w, "tbPreview");
        auto *progress = w.statusBar()->findChild<QProgressBar *>();

        // Rows are written in batches: the view must still hear of every cell the pass wrote.
        QSet<int> toldRows;
        int narrowNotices = 0;
        connect(list->model(), &QAbstractItemModel::dataChanged, this,
                [&](const QModelIndex &topLeft, const QModelIndex &bottomRight) {
                    if (topLeft.column() > 2 || bottomRight.column() < 9)
                        ++narrowNotices;
                    for (int row = topLeft.row(); row <= bottomRight.row(); ++row)
                        toldRows.insert(row);
                });
        preview->click();
        QCOMPARE(lockStates(&w), locked());
        progress = w.statusBar()->findChild<QProgressBar *>();
        QVERIFY(progress && progress->isVisible());
        QCOMPARE(progress->maximum(), 3);
        QTRY_VERIFY(preview->isEnabled());
        QCOMPARE(toldRows, (QSet<int>{0, 1, 2}));
        QCOMPARE(narrowNotices, 0);
        disconnect(list->model(), &QAbstractItemModel::dataChanged, this, nullptr);
        QCOMPARE(lockStates(&w), unlocked(false));
        QVERIFY(!progress->isVisible());
        QCOMPARE(statusLabel(&w)->text(), QStringLiteral("Kadrelo工具，完成准备工作。"));
        QCOMPARE(summary.shown, 0);
        QCOMPARE(list->topLevelItemCount(), 3);
        // The preview shows the name the tidy will give and, in grey, what it expects to do.
        QCOMPARE(list->topLevelItem(0)->text(3), QStringLiteral("a-1.jpg"));
        QVERIFY(list->topLevelItem(0)->text(2).contains(QLatin1String("2021")));
        QCOMPARE(list->topLevelItem(0)->text(6), QStringLiteral("2021:02:03 04:05:06"));
        const QStringList predicted{list->topLevelItem(0)->text(9), list->topLevelItem(1)->text(9),
                                    list->topLevelItem(2)->text(9)};
        QCOMPARE(predicted, (QStringList{"将改名", "无法读取", "将跳过"}));
        for (int row = 0; row < 3; ++row)
            QCOMPARE(list->topLevelItem(row)->foreground(9).color(), list->palette().color(QPalette::PlaceholderText));
        // An unreadable row has no destination.
        QVERIFY(list->topLevelItem(1)->text(2).isEmpty());
        QVERIFY(list->topLevelItem(1)->text(3).isEmpty());
        QVERIFY(QFile::exists(src + QStringLiteral("/a.jpg")));

        // The capture time's tag is the tooltip of columns 6 and 2, asked of the list's view.
        const auto tooltipAt = [list](int row, int column) {
            QToolTip::hideText();
            const QRect cell = list->visualRect(list->model()->index(row, column));
            QHelpEvent help(QEvent::ToolTip, cell.center(), list->viewport()->mapToGlobal(cell.center()));
            QApplication::sendEvent(list->viewport(), &help);
            return QToolTip::isVisible() ? QToolTip::text() : QString();
        };
        list->scrollToItem(list->topLevelItem(0));
        list->setColumnWidth(6, 400);
        list->scrollTo(list->model()->index(0, 6));
        QCOMPARE(tooltipAt(0, 6), QStringLiteral("拍摄时间（原始） Exif.Photo.DateTimeOriginal"));
        list->scrollTo(list->model()->index(2, 6));
        QCOMPARE(tooltipAt(2, 6), QStringLiteral("没有拍摄时间，跳过"));

        widget<QToolButton>(&w, "tbTidy")->click();
        QCOMPARE(lockStates(&w), locked());
        // The preview's texts are gone with the fresh search.
        QVERIFY(list->topLevelItem(0)->text(2).isEmpty());
        QTRY_COMPARE(summary.shown, 1);
        QCOMPARE(lockStates(&w), unlocked(false));
        QCOMPARE(statusLabel(&w)->text(), QStringLiteral("Kadrelo工具，完成整理工作。"));
        QCOMPARE(summary.title, QStringLiteral("提示"));
        QCOMPARE(summary.text, QStringLiteral("整理完成，其中：\n成功1 \n失败1 \n跳过1"));
        QCOMPARE(summary.icon, QMessageBox::Information);
        // A tidy that skipped or failed a file offers to save the list of them.
        QCOMPARE(summary.buttons, (QStringList{QStringLiteral("确定"), QStringLiteral("撤销"),
                                               QStringLiteral("保存跳过和失败的列表")}));

        const QStringList results{list->topLevelItem(0)->text(9), list->topLevelItem(1)->text(9),
                                  list->topLevelItem(2)->text(9)};
        QCOMPARE(results, (QStringList{"成功", "失败", "跳过"}));
        QCOMPARE(list->topLevelItem(0)->foreground(9).color(), list->palette().color(QPalette::Text));
        QVERIFY(isFailureRed(list->topLevelItem(1)->foreground(9).color(), list->palette()));
        QCOMPARE(list->topLevelItem(2)->foreground(9).color(), list->palette().color(QPalette::Text));
        QVERIFY(QFile::exists(dst + QStringLiteral("/2021/02/03/a-1.jpg")));
        // After the tidy, column 3 shows the name the file got.
        QCOMPARE(list->topLevelItem(0)->text(3), QStringLiteral("a-1.jpg"));
        QVERIFY(!QFile::exists(src + QStringLiteral("/a.jpg")));
        QVERIFY(QFile::exists(src + QStringLiteral("/b.jpg")));
        QVERIFY(QFile::exists(src + QStringLiteral("/c.jpg")));

        // A row's start shows the file as the search listed it.
        w.on_start_prepare(static_cast<QFileTreeItem *>(list->topLevelItem(1)));
        QTRY_COMPARE(statusLabel(&w)->text(), QStringLiteral("开始准备 [ ") + src + QStringLiteral("/b.jpg ] ..."));
        w.close();
    }

    // After a tidy, a row that got another name or replaced a file says so in its tooltip; once
    // undone it says what the undo did, whole, however narrow its column.
    void rowTooltipsAfterTidyAndUndo_data()
    {
        QTest::addColumn<int>("existsOpt");
        QTest::addColumn<QString>("note");
        QTest::newRow("renamed") << 1 << QStringLiteral("已改名为 a-1.jpg");
        QTest::newRow("overwritten") << 2 << QStringLiteral("旧文件已移入回收站");
    }

    void rowTooltipsAfterTidyAndUndo()
    {
        QFETCH(int, existsOpt);
        QFETCH(QString, note);
        const QByteArray state = qgetenv("XDG_STATE_HOME");
        qputenv("XDG_STATE_HOME", QFile::encodeName(tmp.filePath(QStringLiteral("notes-state-%1").arg(existsOpt))));
        const auto restoreState = qScopeGuard([state] { qputenv("XDG_STATE_HOME", state); });
        writeFile(QStringLiteral("a.jpg"));
        writeFile(QStringLiteral("b.jpg"));
        QVERIFY(QDir().mkpath(dst + QStringLiteral("/2021/02/03")));
        QVERIFY(Fixtures::writeBytes(dst + QStringLiteral("/2021/02/03/a.jpg"), "taken"));
        QKadrelo w;
        w.show();
        fillForm(&w);
        widget<QComboBox>(&w, "cbFileExistsOpt")->setCurrentIndex(existsOpt);
        auto *list = widget<QTreeWidget>(&w, "twFileList");
        const auto tooltipAt = [list](int row, int column) {
            // The tooltip fades out: an empty one is told only once the last one has gone.
            QToolTip::hideText();
            if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 5000))
                return QStringLiteral("(the last tooltip stays)");
            list->scrollTo(list->model()->index(row, column));
            const QRect cell = list->visualRect(list->model()->index(row, column));
            QHelpEvent help(QEvent::ToolTip, cell.center(), list->viewport()->mapToGlobal(cell.center()));
            QApplication::sendEvent(list->viewport(), &help);
            return QToolTip::isVisible() ? QToolTip::text() : QString();
        };
        widget<QToolButton>(&w, "tbTidy")->click();
        QTRY_COMPARE(summary.shown, 1);
        QCOMPARE(list->topLevelItem(0)->text(9), QStringLiteral("成功"));
        QCOMPARE(tooltipAt(0, 9), note);
        QCOMPARE(tooltipAt(1, 9), QString());

        // The undo's text is longer than the column: the tooltip holds it whole.
        summary.click = QStringLiteral("撤销");
        widget<QToolButton>(&w, "tbAbout")->menu()->actions().value(1)->trigger();
        QTRY_COMPARE(summary.shown, 3);
        QVERIFY2(summary.text.startsWith(QStringLiteral("撤销完成：")), qPrintable(summary.text));
        for (int row = 0; row < 2; ++row) {
            const QString text = list->topLevelItem(row)->text(9);
            QVERIFY2(text.startsWith(QStringLiteral("已撤销：")) && text.size() > 4, qPrintable(text));
            QCOMPARE(tooltipAt(row, 9), text);
        }
        w.close();
    }

    // A long path in the status line is shown elided in the middle and whole in its tooltip;
    // the window keeps its width, during the pass and after it.
    void longStatusPathKeepsWidth()
    {
        // About 2,000 characters of folders, 200 a name.
        QString deep = src;
        while (deep.size() < 2000)
            deep += QLatin1Char('/') + QString(200, QLatin1Char('d'));
        QVERIFY(QDir().mkpath(deep));
        QVERIFY(Fixtures::writeJpeg(deep + QStringLiteral("/a.jpg"), {QStringLiteral("2021:02:03 04:05:06"), {}, {}}));
        RowHold hold(0);
        QKadrelo w;
        const auto release = qScopeGuard([&hold] { hold.release(); });
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        fillForm(&w);
        const auto settle = [] { QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest); };
        settle();
        const int width = w.width();
        auto *label = qobject_cast<QStatusLabel *>(statusLabel(&w));
        QVERIFY(label);

        widget<QToolButton>(&w, "tbPreview")->click();
        QVERIFY(hold.waitForRow());
        const QString whole = QStringLiteral("开始准备 [ ") + deep + QStringLiteral("/a.jpg ] ...");
        QTRY_COMPARE(label->text(), whole);
        settle();
        QCOMPARE(w.width(), width);
        QCOMPARE(label->toolTip(), whole);
        const QString shown = label->shownText();
        QVERIFY2(shown.startsWith(QStringLiteral("开始准备 [ ")) && shown.endsWith(QStringLiteral("a.jpg ] ..."))
                     && shown.contains(QChar(0x2026)),
                 qPrintable(shown));
        QVERIFY(label->fontMetrics().horizontalAdvance(shown) <= label->contentsRect().width());
        // A wider window elides it again, to the new width.
        w.resize(width + 150, w.height());
        settle();
        QCOMPARE(w.width(), width + 150);
        QVERIFY(label->shownText().size() > shown.size());
        QCOMPARE(label->toolTip(), whole);

        hold.release();
        QTRY_VERIFY(widget<QToolButton>(&w, "tbPreview")->isEnabled());
        settle();
        QCOMPARE(w.width(), width + 150);
        QCOMPARE(label->text(), QStringLiteral("Kadrelo工具，完成准备工作。"));
        QCOMPARE(label->shownText(), label->text());
        QCOMPARE(label->toolTip(), QString());
        w.close();
    }

    // A row the tidy will fail is predicted "将失败" in grey, and its tooltip gives the reason the
    // tidy then gives for its red "失败".
    void previewPredictsFailure()
    {
        writeFile(QStringLiteral("a.jpg"));
        QVERIFY(Fixtures::writeBytes(dst + QStringLiteral("/2021"), "a file where the year folder must go"));
        QKadrelo w;
        w.show();
        fillForm(&w);
        auto *list = widget<QTreeWidget>(&w, "twFileList");
        const auto tooltipAt = [list](int row, int column) {
            QToolTip::hideText();
            list->scrollTo(list->model()->index(row, column));
            const QRect cell = list->visualRect(list->model()->index(row, column));
            QHelpEvent help(QEvent::ToolTip, cell.center(), list->viewport()->mapToGlobal(cell.center()));
            QApplication::sendEvent(list->viewport(), &help);
            return QToolTip::isVisible() ? QToolTip::text() : QString();
        };
        const QString reason = QStringLiteral("路径中有文件挡住了文件夹");
        widget<QToolButton>(&w, "tbPreview")->click();
        QTRY_VERIFY(widget<QToolButton>(&w, "tbPreview")->isEnabled());
        QCOMPARE(list->topLevelItemCount(), 1);
        QCOMPARE(list->topLevelItem(0)->text(9), QStringLiteral("将失败"));
        QCOMPARE(list->topLevelItem(0)->foreground(9).color(), list->palette().color(QPalette::PlaceholderText));
        QCOMPARE(tooltipAt(0, 9), reason);

        widget<QToolButton>(&w, "tbTidy")->click();
        QTRY_COMPARE(summary.shown, 1);
        QCOMPARE(list->topLevelItem(0)->text(9), QStringLiteral("失败"));
        QVERIFY(isFailureRed(list->topLevelItem(0)->foreground(9).color(), list->palette()));
        QCOMPARE(tooltipAt(0, 9), reason);
        QVERIFY(QFile::exists(src + QStringLiteral("/a.jpg")));
        w.close();
    }

    // A row the tidy will skip is predicted "将跳过" with the reason in its 状态 tooltip, the one
    // the tidy then gives for its "跳过"; its 新目录 is "—", whose tooltip names the folder it
    // stays out of (where there is one).
    void previewAndTidySayWhySkipped_data()
    {
        QTest::addColumn<QString>("layout"); ///< taken, same, undated or in place
        QTest::addColumn<int>("existsOpt");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("folderNamed"); ///< the "—" tooltip names the planned folder
        QTest::newRow("name taken, skip option") << QStringLiteral("taken") << 0 << QStringLiteral("目标处已有同名文件") << true;
        QTest::newRow("same file, skip-same option") << QStringLiteral("same") << 3 << QStringLiteral("目标处已有相同的文件") << true;
        QTest::newRow("no capture time") << QStringLiteral("undated") << 1 << QStringLiteral("没有拍摄时间") << false;
        QTest::newRow("already in place") << QStringLiteral("in place") << 1 << QStringLiteral("文件已在目标位置") << true;
    }

    void previewAndTidySayWhySkipped()
    {
        QFETCH(QString, layout);
        QFETCH(int, existsOpt);
        QFETCH(QString, reason);
        QFETCH(bool, folderNamed);
        QString root = dst;
        if (layout == QLatin1String("in place")) {
            root = src;
            QVERIFY(QDir().mkpath(src + QStringLiteral("/2021/02/03")));
            writeFile(QStringLiteral("2021/02/03/a.jpg"));
        } else {
            writeFile(QStringLiteral("a.jpg"), layout != QLatin1String("undated"));
        }
        const QString day = root + QStringLiteral("/2021/02/03");
        QVERIFY(QDir().mkpath(day));
        if (layout == QLatin1String("taken"))
            QVERIFY(Fixtures::writeBytes(day + QStringLiteral("/a.jpg"), "taken"));
        else if (layout == QLatin1String("same"))
            QVERIFY(QFile::copy(src + QStringLiteral("/a.jpg"), day + QStringLiteral("/a.jpg")));
        QKadrelo w;
        w.show();
        fillForm(&w);
        widget<QLineEdit>(&w, "leDstPath")->setText(root);
        widget<QComboBox>(&w, "cbFileExistsOpt")->setCurrentIndex(existsOpt);
        auto *list = widget<QTreeWidget>(&w, "twFileList");
        const auto tooltipAt = [list](int row, int column) {
            QToolTip::hideText();
            if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 5000))
                return QStringLiteral("(the last tooltip stays)");
            list->scrollTo(list->model()->index(row, column));
            const QRect cell = list->visualRect(list->model()->index(row, column));
            QHelpEvent help(QEvent::ToolTip, cell.center(), list->viewport()->mapToGlobal(cell.center()));
            QApplication::sendEvent(list->viewport(), &help);
            return QToolTip::isVisible() ? QToolTip::text() : QString();
        };
        // With the time that named the folder, as the folder cell of every row says it.
        const QString folderTip = folderNamed
            ? reason + QStringLiteral("：") + day + QStringLiteral("\n拍摄时间（原始） Exif.Photo.DateTimeOriginal")
            : QStringLiteral("没有拍摄时间，跳过");

        widget<QToolButton>(&w, "tbPreview")->click();
        QTRY_VERIFY(widget<QToolButton>(&w, "tbPreview")->isEnabled());
        QCOMPARE(list->topLevelItemCount(), 1);
        QTreeWidgetItem *row = list->topLevelItem(0);
        QCOMPARE(row->text(9), QStringLiteral("将跳过"));
        QCOMPARE(tooltipAt(0, 9), reason);
        QCOMPARE(row->text(2), QStringLiteral("—"));
        QCOMPARE(row->text(3), QStringLiteral("a.jpg"));
        QCOMPARE(tooltipAt(0, 2), folderTip);
        // The picture pane does not name the folder either.
        QVERIFY2(QPicturePane::infoText(row, nullptr).endsWith(QStringLiteral("\n整理后：不变（将跳过）")),
                 qPrintable(QPicturePane::infoText(row, nullptr)));

        widget<QToolButton>(&w, "tbTidy")->click();
        QTRY_COMPARE(summary.shown, 1);
        QCOMPARE(summary.text, QStringLiteral("整理完成，其中：\n成功0 \n失败0 \n跳过1"));
        row = list->topLevelItem(0);
        QCOMPARE(row->text(9), QStringLiteral("跳过"));
        QCOMPARE(tooltipAt(0, 9), reason);
        QCOMPARE(row->text(2), QStringLiteral("—"));
        QCOMPARE(tooltipAt(0, 2), folderTip);
        QVERIFY(QPicturePane::infoText(row, nullptr).endsWith(QStringLiteral("\n整理后：不变（跳过）")));
        w.close();
    }

    // Rows hidden by the filter take no part; a tidy over no rows still ends with a summary.
    void hiddenRowsNotHandled()
    {
        writeFile(QStringLiteral("keep.jpg"));
        writeFile(QStringLiteral("other.jpg"));
        QKadrelo w;
        w.show();
        fillForm(&w);
        widget<QCheckBox>(&w, "cbLimitDepth")->setChecked(true);
        widget<QLineEdit>(&w, "leFilterText")->setText(QStringLiteral("other"));
        widget<QToolButton>(&w, "tbTidy")->click();
        QTRY_COMPARE(summary.shown, 1);
        QCOMPARE(summary.text, QStringLiteral("整理完成，其中：\n成功1 \n失败0 \n跳过0"));
        QCOMPARE(lockStates(&w), unlocked(true));
        QVERIFY(QFile::exists(src + QStringLiteral("/keep.jpg")));
        QVERIFY(QFile::exists(dst + QStringLiteral("/2021/02/03/other.jpg")));

        widget<QLineEdit>(&w, "leFilterText")->setText(QStringLiteral("nothing matches"));
        widget<QToolButton>(&w, "tbTidy")->click();
        QTRY_COMPARE(summary.shown, 2);
        QCOMPARE(summary.text, QStringLiteral("整理完成，其中：\n成功0 \n失败0 \n跳过0"));
        QVERIFY(QFile::exists(src + QStringLiteral("/keep.jpg")));
        w.close();
    }

    // A source folder that cannot be searched is no empty folder: the user is told, and no pass
    // starts (no worker, no summary).
    void unusableSourceRefused_data()
    {
        QTest::addColumn<QByteArray>("button");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("text");
        QTest::newRow("find, missing") << QByteArray("tbFindFile") << QStringLiteral("missing")
                                       << QStringLiteral("源文件夹不存在：%1");
        QTest::newRow("preview, a file") << QByteArray("tbPreview") << QStringLiteral("a.jpg")
                                         << QStringLiteral("源文件夹不是文件夹：%1");
        QTest::newRow("tidy, missing") << QByteArray("tbTidy") << QStringLiteral("missing")
                                       << QStringLiteral("源文件夹不存在：%1");
        QTest::newRow("tidy, none chosen") << QByteArray("tbTidy") << QString()
                                           << QStringLiteral("未指定源文件夹");
    }

    void unusableSourceRefused()
    {
        QFETCH(QByteArray, button);
        QFETCH(QString, source);
        QFETCH(QString, text);
        writeFile(QStringLiteral("a.jpg"));
        const QString folder = source.isEmpty() ? QString() : src + QLatin1Char('/') + source;
        QKadrelo w;
        w.show();
        fillForm(&w);
        widget<QLineEdit>(&w, "leSrcPath")->setText(folder);
        QStringList warnings;
        const auto previous = QKadrelo::warningBox;
        const auto restore = qScopeGuard([&previous] { QKadrelo::warningBox = previous; });
        QKadrelo::warningBox = [&](QWidget *parent, const QString &title, const QString &message) {
            warnings << QStringLiteral("%1|%2|%3").arg(parent == &w).arg(title, message);
        };
        widget<QToolButton>(&w, button.constData())->click();
        const QString expected = text.contains(QLatin1String("%1")) ? text.arg(folder) : text;
        QCOMPARE(warnings, QStringList{QStringLiteral("1|提示|") + expected});
        QCOMPARE(statusLabel(&w)->text(), expected);
        QCOMPARE(lockStates(&w), unlocked(false));
        QCOMPARE(widget<QTreeWidget>(&w, "twFileList")->topLevelItemCount(), 0);
        QTest::qWait(50);
        QCOMPARE(summary.shown, 0);
        QCOMPARE(statusLabel(&w)->text(), expected);
        QVERIFY(QFile::exists(src + QStringLiteral("/a.jpg")));

        // Once the folder is there, the same press runs and the warning leaves the status line.
        widget<QLineEdit>(&w, "leSrcPath")->setText(src);
        widget<QToolButton>(&w, button.constData())->click();
        if (button == "tbTidy")
            QTRY_COMPARE(summary.shown, 1);
        else if (button == "tbPreview")
            QTRY_COMPARE(statusLabel(&w)->text(), QStringLiteral("Kadrelo工具，完成准备工作。"));
        else
            QCOMPARE(statusLabel(&w)->text(), QStringLiteral("Kadrelo工具"));
        QCOMPARE(warnings.size(), 1);
        w.close();
    }

    // An entry the search cannot handle and no row can name (a name that is not UTF-8) shows in
    // the status line after a search and a preview, and as one more line of the tidy's summary.
    void searchProblemsShown()
    {
        writeFile(QStringLiteral("a.jpg"));
        // Qt cannot remove this name (it does not survive decoding): the test does.
        const QByteArray badName = QFile::encodeName(src) + "/\xff.jpg";
        QVERIFY(Fixtures::createNative(badName));
        const auto removeBadName = qScopeGuard([&badName] { ::unlink(badName.constData()); });
        const QString problem = src + QLatin1Char('/') + QFile::decodeName("\xff.jpg")
            + QStringLiteral("（文件名不是有效的 UTF-8 编码）");
        QKadrelo w;
        w.show();
        fillForm(&w);
        widget<QToolButton>(&w, "tbFindFile")->click();
        QCOMPARE(widget<QTreeWidget>(&w, "twFileList")->topLevelItemCount(), 1);
        QCOMPARE(statusLabel(&w)->text(), QStringLiteral("未能列出1个条目：") + problem);

        widget<QToolButton>(&w, "tbPreview")->click();
        QTRY_COMPARE(statusLabel(&w)->text(), QStringLiteral("Kadrelo工具，完成准备工作。未能列出1个条目。"));

        widget<QToolButton>(&w, "tbTidy")->click();
        QTRY_COMPARE(summary.shown, 1);
        QCOMPARE(summary.text, QStringLiteral("整理完成，其中：\n成功1 \n失败0 \n跳过0 \n未能列出1"));
        QCOMPARE(statusLabel(&w)->text(), QStringLiteral("Kadrelo工具，完成整理工作。未能列出1个条目。"));
        w.close();
    }

    // No destination, or the root of the file system: the tidy would put the dated folders into
    // the root. It is refused before anything starts, in the times-only mode too; a preview,
    // which writes nothing, runs.
    void rootDestinationRefused_data()
    {
        QTest::addColumn<QString>("dstPath");
        QTest::addColumn<bool>("timesOnly");
        QTest::addColumn<QByteArray>("button");
        QTest::addColumn<QString>("text"); // empty: not refused
        const QString none = QStringLiteral("请先选择整理后的照片目录：没有目录时，整理会把照片放到文件系统的根目录下。");
        const QByteArray tidy("tbTidy");
        QTest::newRow("empty") << QString() << false << tidy << none;
        QTest::newRow("slash") << QStringLiteral("/") << false << tidy
                               << QStringLiteral("整理后的目录是文件系统的根目录（/），请选择另一个目录。");
        QTest::newRow("backslash") << QStringLiteral("\\") << false << tidy
                                   << QStringLiteral("整理后的目录是文件系统的根目录（/），请选择另一个目录。");
        QTest::newRow("times only") << QString() << true << tidy << none;
        QTest::newRow("preview") << QString() << false << QByteArray("tbPreview") << QString();
    }

    void rootDestinationRefused()
    {
        QFETCH(QString, dstPath);
        QFETCH(bool, timesOnly);
        QFETCH(QByteArray, button);
        QFETCH(QString, text);
        writeFile(QStringLiteral("a.jpg"));
        const QDateTime before = QFileInfo(src + QStringLiteral("/a.jpg")).lastModified();
        // Should the refusal ever fail, the photo lands in one folder of this name at the root,
        // which is removed again.
        const QString stray = QStringLiteral("/kadrelo-test-root-destination");
        QVERIFY(!QFileInfo::exists(stray));
        const auto cleanup = qScopeGuard([&] { QDir(stray).removeRecursively(); });

        QKadrelo w;
        w.show();
        fillForm(&w);
        widget<QLineEdit>(&w, "leDstPath")->setText(dstPath);
        widget<QComboBox>(&w, "cbPathRuleTime")->setCurrentIndex(14);
        widget<QLineEdit>(&w, "lePathRuleTimeStr")->setText(QLatin1Char('\'') + stray.mid(1) + QLatin1Char('\''));
        widget<QCheckBox>(&w, "cbOnlyModFileTime")->setChecked(timesOnly);
        widget<QToolButton>(&w, "tbFindFile")->click();
        QStringList warnings;
        const auto previous = QKadrelo::warningBox;
        const auto restore = qScopeGuard([&previous] { QKadrelo::warningBox = previous; });
        QKadrelo::warningBox = [&](QWidget *, const QString &title, const QString &message) {
            warnings << title + QLatin1Char('|') + message;
        };
        widget<QToolButton>(&w, button.constData())->click();
        if (text.isEmpty()) {
            QTRY_COMPARE(statusLabel(&w)->text(), QStringLiteral("Kadrelo工具，完成准备工作。"));
            QCOMPARE(warnings, QStringList());
        } else {
            QCOMPARE(warnings, QStringList{QStringLiteral("提示|") + text});
            QCOMPARE(lockStates(&w), unlocked(false));
            // Nothing started: not even the search, which would have emptied the list first.
            QCOMPARE(widget<QTreeWidget>(&w, "twFileList")->topLevelItemCount(), 1);
            QVERIFY(!w.statusBar()->findChild<QProgressBar *>()->isVisible()); // no pass showed its progress
            QTest::qWait(50);
            QCOMPARE(summary.shown, 0);
            QCOMPARE(statusLabel(&w)->text(), QStringLiteral("Kadrelo工具"));
        }
        QVERIFY(!QFileInfo::exists(stray));
        QCOMPARE(QFileInfo(src + QStringLiteral("/a.jpg")).lastModified(), before);
        w.close();
    }

    // Closing during a tidy: the window goes, the form is saved, the pass runs to its end and
    // every file ends up whole in one place. Closing right after the press, before the worker
    // thread has taken the request, must not drop the pass either.

    // The stop button and Esc end a pass after the file in hand: that file is done, the rest
    // are untouched and keep their listed texts; status line and summary say how far it got.
    void stopDuringPass_data()
    {
        QTest::addColumn<bool>("tidy");
        QTest::addColumn<bool>("byEscape");
        QTest::newRow("tidy, button") << true << false;
        QTest::newRow("tidy, Esc") << true << true;
        QTest::newRow("preview, button") << false << false;
        QTest::newRow("preview, Esc") << false << true;
    }

    void stopDuringPass()
    {
        QFETCH(bool, tidy);
        QFETCH(bool, byEscape);
        const int files = 12;
        const int inHand = 4; // row index held while the stop is asked for
        const int handled = inHand + 1;
        for (int i = 0; i < files; ++i)
            writeFile(QStringLiteral("p%1.jpg").arg(i, 3, 10, QLatin1Char('0')));
        RowHold hold(inHand);
        QKadrelo w;
        const auto release = qScopeGuard([&hold] { hold.release(); });
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        fillForm(&w);
        auto *list = widget<QTreeWidget>(&w, "twFileList");

        widget<QToolButton>(&w, tidy ? "tbTidy" : "tbPreview")->click();
        auto *stop = widget<QToolButton>(&w, "tbStop");
        QVERIFY(stop);
        QCOMPARE(stop->text(), QStringLiteral("停止"));
        QVERIFY(stop->isVisible() && stop->isEnabled());
        QVERIFY(hold.waitForRow());
        if (byEscape)
            QTest::keyClick(&w, Qt::Key_Escape);
        else
            QTest::mouseClick(stop, Qt::LeftButton);
        QVERIFY(!stop->isEnabled());
        QCOMPARE(statusLabel(&w)->text(), QStringLiteral("正在停止，等待当前文件完成......"));
        QCOMPARE(lockStates(&w), locked());
        hold.release();

        if (tidy) {
            QTRY_COMPARE(summary.shown, 1);
            QCOMPARE(summary.title, QStringLiteral("提示"));
            QCOMPARE(summary.text, QStringLiteral("整理已停止，已处理%1个（共%2个），其中：\n成功%1 \n失败0 \n跳过0")
                                       .arg(handled)
                                       .arg(files));
            QCOMPARE(statusLabel(&w)->text(),
                     QStringLiteral("Kadrelo工具，整理已停止，已处理%1个（共%2个）。").arg(handled).arg(files));
        } else {
            QTRY_VERIFY(widget<QToolButton>(&w, "tbPreview")->isEnabled());
            QCOMPARE(statusLabel(&w)->text(),
                     QStringLiteral("Kadrelo工具，准备已停止，已处理%1个（共%2个）。").arg(handled).arg(files));
            QCOMPARE(summary.shown, 0);
        }
        QCOMPARE(lockStates(&w), unlocked(false));
        QVERIFY(!stop->isVisible());
        QCOMPARE(list->topLevelItemCount(), files);
        for (int i = 0; i < files; ++i) {
            const QString name = QStringLiteral("p%1.jpg").arg(i, 3, 10, QLatin1Char('0'));
            const bool reached = i < handled;
            const QTreeWidgetItem *row = list->topLevelItem(i);
            QCOMPARE(row->text(1), name);
            QCOMPARE(row->text(2).isEmpty(), !reached);
            QCOMPARE(row->text(9), tidy && reached ? QStringLiteral("成功") : QString());
            QCOMPARE(QFile::exists(src + QLatin1Char('/') + name), !(tidy && reached));
            QCOMPARE(QFile::exists(dst + QStringLiteral("/2021/02/03/") + name), tidy && reached);
        }

        // Esc outside a pass does nothing, and the next pass runs whole.
        QTest::keyClick(&w, Qt::Key_Escape);
        widget<QToolButton>(&w, "tbPreview")->click();
        QTRY_VERIFY(widget<QToolButton>(&w, "tbPreview")->isEnabled());
        QCOMPARE(statusLabel(&w)->text(), QStringLiteral("Kadrelo工具，完成准备工作。"));
        w.close();
    }

    // Closing during a tidy stops it after the file in hand: the window stays up, saying so,
    // until that file is done, then closes and saves the form, without a summary. Every file
    // is then whole in one place. Closing right after the press, before the worker thread has
    // taken the request, ends the pass before its first file. A window destroyed during a pass
    // (without a close) waits for the pass and leaves every file whole too.
    void closeDuringPass_data()
    {
        QTest::addColumn<int>("inHand"); // row held while closing; -1 before the request is taken
        QTest::addColumn<bool>("destroy");
        QTest::newRow("while a file is in hand") << 3 << false;
        QTest::newRow("right after the press") << -1 << false;
        QTest::newRow("window destroyed") << 3 << true;
    }

    void closeDuringPass()
    {
        QFETCH(int, inHand);
        QFETCH(bool, destroy);
        const int files = 40;
        QStringList names;
        for (int i = 0; i < files; ++i) {
            names << QStringLiteral("p%1.jpg").arg(i, 3, 10, QLatin1Char('0'));
            writeFile(names.last());
        }
        QFile firstFile(src + QStringLiteral("/p000.jpg"));
        QVERIFY(firstFile.open(QIODevice::ReadOnly));
        const QByteArray bytes = firstFile.readAll();
        firstFile.close();
        const QString day = dst + QStringLiteral("/2021/02/03/");

        RowHold hold(inHand);
        auto *w = new QKadrelo();
        auto release = qScopeGuard([&hold] { hold.release(); });
        w->show();
        fillForm(w);
        widget<QComboBox>(w, "cbFileModTimeSrc")->setCurrentIndex(3);
        // What the disk held when the window went away.
        QStringList movedWhenHidden;
        OnHide onHide([&] {
            movedWhenHidden = QDir(day).entryList(QDir::Files, QDir::Name);
        });
        w->installEventFilter(&onHide);

        widget<QToolButton>(w, "tbTidy")->click();
        QVERIFY(hold.waitForRow());
        if (destroy) {
            // The worker is let go first: the destructor waits for it.
            hold.release();
            delete w;
            w = nullptr;
        } else {
            w->close();
            QVERIFY(w->isVisible());
            QCOMPARE(statusLabel(w)->text(), QStringLiteral("正在停止，当前文件完成后退出......"));
            QVERIFY(!QFile::exists(QStringLiteral("Kadrelo.cfg")));
            hold.release();
            QTRY_VERIFY(!w->isVisible());
            delete w;
        }

        QStringList moved = QDir(day).entryList(QDir::Files, QDir::Name);
        QStringList left = QDir(src).entryList(QDir::Files, QDir::Name);
        QCOMPARE(moved + left, names);
        for (const QString &name : std::as_const(moved)) {
            QFile file(day + name);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY2(file.readAll() == bytes, qPrintable(name));
        }
        QCOMPARE(summary.shown, 0);
        // The worker was let go before the destructor asked for the stop: how far it got is
        // open, but the file in hand is done.
        if (destroy) {
            QVERIFY(moved.size() >= inHand + 1);
            return;
        }
        // The window stayed until the file in hand was done, and nothing moved after it went.
        QCOMPARE(moved.size(), inHand + 1);
        QCOMPARE(movedWhenHidden, moved);

        QFile config(QStringLiteral("Kadrelo.cfg"));
        QVERIFY(config.open(QIODevice::ReadOnly));
        const QJsonObject stored = QJsonDocument::fromJson(config.readAll()).object();
        QCOMPARE(stored.value(QLatin1String("DstPath")).toString(), dst);
        QCOMPARE(stored.value(QLatin1String("FileModTimeSrc")).toInt(), 3);
        QCOMPARE(stored.value(QLatin1String("FileExistsOpt")).toInt(), 1);
    }
};

QTEST_MAIN(TestWorkflow)
#include "test_workflow.moc"
