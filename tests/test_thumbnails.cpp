// The picture pane through the window: the pane's state, the picture upright, the shared
// thumbnail cache, damaged files, the context menu and the picture in the name's tooltip.

#include <QtTest>

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QImageWriter>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHelpEvent>
#include <QImageReader>
#include <QLabel>
#include <QMenu>
#include <QTemporaryDir>
#include <QToolButton>
#include <QToolTip>
#include <QTreeWidget>

#include <memory>
#include <sys/stat.h>

#include "app/desktop.h"
#include "app/desktopactions.h"
#include "app/picturepane.h"
#include "app/qkadrelo.h"
#include "app/thumbnailer.h"
#include "fixtures.h"
#include "picturefixtures.h"
#include "rules/xpath.h"

namespace {

const QString configFile = QStringLiteral("./Kadrelo.cfg");

template <typename T> T *child(QWidget *window, const char *name)
{
    T *w = window->findChild<T *>(QString::fromLatin1(name));
    if (!w)
        qFatal("no widget %s", name);
    return w;
}

/// Which of red and blue the pixel is closest to: 'r', 'b', or '?' for neither.
char hue(const QImage &image, int x, int y)
{
    const QColor c = image.pixelColor(x, y);
    if (c.red() > 150 && c.blue() < 100)
        return 'r';
    if (c.blue() > 150 && c.red() < 100)
        return 'b';
    return '?';
}

/// What the picture shows: "wide"/"tall", and the colours at its ends ("rb": first end red).
QString layout(const QImage &image)
{
    if (image.isNull())
        return QStringLiteral("none");
    const bool wide = image.width() > image.height();
    const int w = image.width(), h = image.height();
    const char first = wide ? hue(image, w / 8, h / 2) : hue(image, w / 2, h / 8);
    const char last = wide ? hue(image, w - 1 - w / 8, h / 2) : hue(image, w / 2, h - 1 - h / 8);
    return QString::fromLatin1(wide ? "wide " : "tall ") + QLatin1Char(first) + QLatin1Char(last);
}

/// The shared cache's name for a file, spelled out independently of the program's code.
QByteArray uriOf(const QString &path)
{
    return QUrl::fromLocalFile(path).toEncoded();
}

QString cacheNameOf(const QString &path)
{
    return QString::fromLatin1(QCryptographicHash::hash(uriOf(path), QCryptographicHash::Md5).toHex()) + QStringLiteral(".png");
}

QString cacheRoot()
{
    return qEnvironmentVariable("XDG_CACHE_HOME") + QStringLiteral("/thumbnails");
}

qint64 mtimeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? qint64(st.st_mtime) : -1;
}

/// Writes a cache entry as another program would.
bool writeCacheEntry(const QString &folder, const QString &path, const QImage &image, qint64 mtime)
{
    QDir().mkpath(folder);
    QImage entry = image;
    entry.setText(QStringLiteral("Thumb::URI"), QString::fromUtf8(uriOf(path)));
    entry.setText(QStringLiteral("Thumb::MTime"), QString::number(mtime));
    entry.setText(QStringLiteral("Software"), QStringLiteral("Another file manager"));
    return entry.save(folder + QLatin1Char('/') + cacheNameOf(path), "png");
}

struct Call {
    QString what;
    QString path;
};

class RecordingActions : public XDesktopActions
{
public:
    QList<Call> calls;
    int openFile(const QString &path) override { calls.append({QStringLiteral("open"), path}); return 0; }
    int showInFolder(const QString &path) override { calls.append({QStringLiteral("folder"), path}); return 0; }
    int copyPath(const QString &path) override { calls.append({QStringLiteral("copy"), path}); return 0; }
};

} // namespace

class TestThumbnails : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> workDir;
    QString oldCwd;
    QString photos;

    /// A window listing the photos folder, with its pane open.
    std::unique_ptr<QKadrelo> openWindow(bool pane = true)
    {
        XPath::releaseInstance();
        XPath settings;
        settings.SrcPath = photos;
        settings.DstPath = workDir->filePath(QStringLiteral("out"));
        settings.saveFile(configFile);
        auto w = std::make_unique<QKadrelo>();
        if (pane)
            child<QToolButton>(w.get(), "tbShowPictures")->setChecked(true);
        return w;
    }

    /// The picture the pane shows once the current row's thumbnail is in.
    static QImage shownPicture(QKadrelo *w)
    {
        auto *pane = w->findChild<QPicturePane *>();
        auto *label = child<QLabel>(w, "lbPicture");
        if (!QTest::qWaitFor([&] { return pane->thumbnailer()->cached(pane->shownPath()); }, 10000))
            return QImage();
        QCoreApplication::processEvents();
        return label->pixmap().toImage();
    }

    void selectRow(QKadrelo *w, const QString &name)
    {
        auto *list = child<QTreeWidget>(w, "twFileList");
        for (int i = 0; i < list->topLevelItemCount(); ++i)
            if (list->topLevelItem(i)->text(1) == name)
                list->setCurrentItem(list->topLevelItem(i));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(!qEnvironmentVariable("XDG_CACHE_HOME").isEmpty());
        installChineseQtTexts();
    }

    void init()
    {
        workDir = std::make_unique<QTemporaryDir>();
        QVERIFY(workDir->isValid());
        oldCwd = QDir::currentPath();
        QDir::setCurrent(workDir->path());
        photos = workDir->filePath(QStringLiteral("photos"));
        QVERIFY(QDir().mkpath(photos));
        QDir(cacheRoot()).removeRecursively();
        XDesktopActions::setInstance(nullptr);
    }

    void cleanup()
    {
        XDesktopActions::setInstance(nullptr);
        XPath::releaseInstance();
        QDir::setCurrent(oldCwd);
        workDir.reset();
    }

    void paneClosedAtFirstStartAndKeptOpen()
    {
        auto w = openWindow(false);
        w->show();
        auto *button = child<QToolButton>(w.get(), "tbShowPictures");
        QCOMPARE(button->text(), QStringLiteral("显示图片"));
        QVERIFY(!button->isChecked());
        QVERIFY(!w->findChild<QPicturePane *>()->isVisible());
        // Closed, the configuration file is what it always was.
        w->close();
        w.reset();
        QFile file(configFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!file.readAll().contains("ShowPictures"));
        file.close();

        QVERIFY(Fixtures::writePng(photos + QStringLiteral("/a.png")));
        w = std::make_unique<QKadrelo>();
        w->show();
        child<QToolButton>(w.get(), "tbShowPictures")->setChecked(true);
        // Opened beside a filled list with no current row, the first row becomes current.
        QVERIFY(child<QTreeWidget>(w.get(), "twFileList")->currentItem());
        w->close();
        w.reset();
        XPath::releaseInstance();
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains("\"ShowPictures\": true"));
        file.close();
        w = std::make_unique<QKadrelo>();
        w->show();
        QVERIFY(child<QToolButton>(w.get(), "tbShowPictures")->isChecked());
        QVERIFY(w->findChild<QPicturePane *>()->isVisible());
    }

    void pictureUpright_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("origin");
        // Stored wide, red left; the orientation tag says how it is seen.
        QTest::newRow("jpeg turned right") << "turned.jpg" << "tall rb" << "解码原图";
        QTest::newRow("jpeg with its thumbnail, upside down") << "thumbed.jpg" << "wide br" << "文件内嵌的预览";
        QTest::newRow("png") << "plain.png" << "wide rb" << "解码原图";
        QTest::newRow("raw preview turned left") << "raw.dng" << "tall br" << "文件内嵌的预览";
    }

    void pictureUpright()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QFETCH(QString, origin);
        const QString path = photos + QLatin1Char('/') + name;
        const QImage halves = Fixtures::halvesImage(400, 200);
        if (name == QLatin1String("turned.jpg"))
            QVERIFY(Fixtures::writeTaggedJpeg(path, halves, 6, QStringLiteral("Test Camera")));
        else if (name == QLatin1String("thumbed.jpg"))
            // A main picture of another colour: the thumbnail must be what is shown.
        {
            QImage grey(400, 200, QImage::Format_RGB32);
            grey.fill(Qt::gray);
            QVERIFY(Fixtures::writeTaggedJpeg(path, grey, 3, {}, Fixtures::halvesImage(160, 80)));
        }
        else if (name == QLatin1String("plain.png"))
            QVERIFY(halves.save(path, "PNG"));
        else
            QVERIFY(Fixtures::writeDngWithPreview(path, Fixtures::halvesImage(256, 128), 8));

        XPath::releaseInstance();
        XPath settings;
        settings.MoreFileTypes = true; // lists the DNG
        settings.SrcPath = photos;
        settings.saveFile(configFile);
        QKadrelo w;
        w.show();
        child<QToolButton>(&w, "tbShowPictures")->setChecked(true);
        selectRow(&w, name);
        const QImage shown = shownPicture(&w);
        QCOMPARE(layout(shown), expected);
        QVERIFY(qMax(shown.width(), shown.height()) <= 256);
        const QString info = child<QLabel>(&w, "lbPictureInfo")->text();
        QVERIFY2(info.contains(origin), qPrintable(info));
        QVERIFY2(info.contains(QStringLiteral("大小：")), qPrintable(info));
        if (name == QLatin1String("turned.jpg"))
            QVERIFY2(info.contains(QStringLiteral("相机：Test Camera")), qPrintable(info));
        if (name == QLatin1String("raw.dng"))
            QVERIFY2(info.contains(QStringLiteral("拍摄时间：2021-02-03 04:05:06（Exif 原始拍摄时间）")), qPrintable(info));
    }

    void earlierCacheEntryUsedNotRemade()
    {
        const QString path = photos + QStringLiteral("/a.png");
        QVERIFY(Fixtures::halvesImage(300, 100).save(path, "PNG"));
        // A green thumbnail another program made for the file as it is now.
        QImage green(128, 64, QImage::Format_RGB32);
        green.fill(Qt::green);
        const QString entry = cacheRoot() + QStringLiteral("/normal/") + cacheNameOf(path);
        QVERIFY(writeCacheEntry(cacheRoot() + QStringLiteral("/normal"), path, green, mtimeOf(path)));
        const QByteArray before = [&] { QFile f(entry); f.open(QIODevice::ReadOnly); return f.readAll(); }();

        XThumbnail thumb = makeThumbnail(path, false);
        QCOMPARE(thumb.iOrigin, int(XThumbnail::Cache));
        QCOMPARE(thumb.image.pixelColor(10, 10), QColor(Qt::green));
        QCOMPARE(thumb.strCacheFile, entry);
        QFile f(entry);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
        QVERIFY(!QFileInfo::exists(cacheRoot() + QStringLiteral("/large/") + cacheNameOf(path)));

        // Once the file changes, the entry is stale: the picture is made again from the file.
        QVERIFY(Fixtures::setTimes(path, QDateTime::currentDateTime().addSecs(-3600)));
        thumb = makeThumbnail(path, false);
        QCOMPARE(thumb.iOrigin, int(XThumbnail::Decoded));
        QCOMPARE(layout(thumb.image), QStringLiteral("wide rb"));
    }

    void madeEntryFoundByTheCacheRule_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("plain name") << "a.png";
        QTest::newRow("Chinese name with spaces and signs") << "照片 #1 (100%).png";
    }

    void madeEntryFoundByTheCacheRule()
    {
        QFETCH(QString, name);
        const QString path = photos + QLatin1Char('/') + name;
        QVERIFY(Fixtures::halvesImage(600, 300).save(path, "PNG"));
        const XThumbnail thumb = makeThumbnail(path, false);
        QCOMPARE(thumb.iOrigin, int(XThumbnail::Decoded));
        const QString entry = cacheRoot() + QStringLiteral("/large/") + cacheNameOf(path);
        QCOMPARE(thumb.strCacheFile, entry);
        const QImage image(entry, "png");
        QCOMPARE(image.size(), QSize(256, 128));
        QCOMPARE(image.text(QStringLiteral("Thumb::URI")).toUtf8(), uriOf(path));
        QCOMPARE(image.text(QStringLiteral("Thumb::MTime")), QString::number(mtimeOf(path)));
        QCOMPARE(image.text(QStringLiteral("Software")), QStringLiteral("Kadrelo 1.0"));
        QCOMPARE(QFileInfo(entry).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                 QFile::Permissions());
        // No temporary file left beside it.
        QCOMPARE(QDir(cacheRoot() + QStringLiteral("/large")).entryList(QDir::Files).size(), 1);
        // Asked again, it is found there rather than made again.
        QCOMPARE(makeThumbnail(path, false).iOrigin, int(XThumbnail::Cache));
    }

    void damagedFileShowsIconAndReason()
    {
        const QString path = photos + QStringLiteral("/broken.jpg");
        QVERIFY(Fixtures::writeBytes(path, QByteArray("this is no picture at all").repeated(20)));
        auto w = openWindow();
        w->show();
        selectRow(w.get(), QStringLiteral("broken.jpg"));
        const QImage shown = shownPicture(w.get());
        QVERIFY(!shown.isNull()); // the plain icon
        QVERIFY(child<QLabel>(w.get(), "lbPictureInfo")->text().contains(QStringLiteral("图片已损坏或无法读取")));
        QVERIFY(!QApplication::activeModalWidget());
        // Recorded as failed for this program, so it is not tried again while unchanged.
        const QString fail = cacheRoot() + QStringLiteral("/fail/kadrelo-1.0/") + cacheNameOf(path);
        QVERIFY(QFileInfo::exists(fail));
        QCOMPARE(QImage(fail, "png").text(QStringLiteral("Thumb::MTime")), QString::number(mtimeOf(path)));
        QVERIFY(makeThumbnail(path, false).strReason.contains(QStringLiteral("图片已损坏")));

        // A movie has no picture here either, and is no failure.
        const QString movie = photos + QStringLiteral("/clip.mp4");
        QVERIFY(Fixtures::writeMovie(movie, {}));
        QVERIFY(makeThumbnail(movie, true).strReason.contains(QStringLiteral("视频")));
        QVERIFY(!QFileInfo::exists(cacheRoot() + QStringLiteral("/fail/kadrelo-1.0/") + cacheNameOf(movie)));
    }

    void contextMenuActions()
    {
        QVERIFY(Fixtures::writePng(photos + QStringLiteral("/a.png")));
        QVERIFY(Fixtures::writePng(photos + QStringLiteral("/b.png")));
        RecordingActions actions;
        XDesktopActions::setInstance(&actions);
        auto w = openWindow(false);
        w->show();
        auto *list = child<QTreeWidget>(w.get(), "twFileList");
        QCOMPARE(list->topLevelItemCount(), 2);
        QTreeWidgetItem *b = list->topLevelItem(1);
        const QPoint at = list->visualItemRect(b).center();
        const QString bPath = photos + QStringLiteral("/b.png");

        const auto choose = [&](const QString &text) {
            QTimer::singleShot(0, [text] {
                auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
                QVERIFY(menu);
                QStringList texts;
                for (QAction *action : menu->actions())
                    texts << action->text();
                QCOMPARE(texts, (QStringList{QStringLiteral("打开"), QStringLiteral("打开所在文件夹"), QStringLiteral("复制路径")}));
                for (QAction *action : menu->actions())
                    if (action->text() == text)
                        action->trigger();
                menu->close();
            });
            emit list->customContextMenuRequested(at);
        };
        choose(QStringLiteral("打开"));
        choose(QStringLiteral("打开所在文件夹"));
        choose(QStringLiteral("复制路径"));
        emit list->itemDoubleClicked(b, 1);
        QCOMPARE(actions.calls.size(), 4);
        QCOMPARE(actions.calls.at(0).what, QStringLiteral("open"));
        QCOMPARE(actions.calls.at(1).what, QStringLiteral("folder"));
        QCOMPARE(actions.calls.at(2).what, QStringLiteral("copy"));
        QCOMPARE(actions.calls.at(3).what, QStringLiteral("open"));
        for (const Call &call : actions.calls)
            QCOMPARE(call.path, bPath);

        // After a tidy moved the file, the row's actions follow it to its new place.
        const QString moved = workDir->filePath(QStringLiteral("out/2021"));
        QVERIFY(QDir().mkpath(moved));
        QVERIFY(QFile::rename(bPath, moved + QStringLiteral("/b.png")));
        b->setText(2, moved);
        b->setText(3, QStringLiteral("b.png"));
        b->setText(9, QStringLiteral("成功"));
        actions.calls.clear();
        choose(QStringLiteral("复制路径"));
        QCOMPARE(actions.calls.size(), 1);
        QCOMPARE(actions.calls.at(0).path, moved + QStringLiteral("/b.png"));
    }

    void copyPathPutsItOnTheClipboard()
    {
        XDesktopActions::instance()->copyPath(QStringLiteral("/照片/a b.jpg"));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("/照片/a b.jpg"));
    }

    void nameTooltipShowsThePicture()
    {
        const QString path = photos + QStringLiteral("/a.png");
        QVERIFY(Fixtures::halvesImage(300, 100).save(path, "PNG"));
        auto w = openWindow(false);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        auto *list = child<QTreeWidget>(w.get(), "twFileList");
        QTreeWidgetItem *a = list->topLevelItem(0);
        QRect cell = list->visualItemRect(a);
        const QPoint at(list->columnViewportPosition(1) + 10, cell.center().y());
        auto *pane = w->findChild<QPicturePane *>();
        const auto hover = [&] {
            QHelpEvent help(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
            QCoreApplication::sendEvent(list->viewport(), &help);
        };
        hover();
        QVERIFY(QTest::qWaitFor([&] { return pane->thumbnailer()->cached(path); }, 10000));
        hover();
        QTRY_VERIFY(QToolTip::isVisible());
        QVERIFY2(QToolTip::text().contains(QStringLiteral("<img src=")), qPrintable(QToolTip::text()));
        QVERIFY(QToolTip::text().contains(QStringLiteral("a.png")));
        // The picture is drawn: the text is as tall as the thumbnail.
        QLabel label;
        label.setText(QToolTip::text());
        QVERIFY(label.sizeHint().height() >= pane->thumbnailer()->cached(path)->image.height());
    }
};

QTEST_MAIN(TestThumbnails)
#include "test_thumbnails.moc"
