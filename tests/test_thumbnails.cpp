// The picture pane through the window: the pane's state, the picture upright, the shared
// thumbnail cache, damaged files, the context menu and the picture in the name's tooltip.

#include <QtTest>

#include <QApplication>
#include <QBuffer>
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
#include <QRandomGenerator>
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
#include "timesrc/imagefacts.h"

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

QByteArray bytesOf(const QString &file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray be32(quint32 v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char(v >> (24 - 8 * i));
    return b;
}

/// One chunk of a PNG file, as read back byte by byte.
struct Chunk {
    QByteArray type;
    QByteArray data;
};

/// The chunks of a PNG file in order; empty when it is no well-formed PNG.
QList<Chunk> pngChunks(const QByteArray &png)
{
    QList<Chunk> chunks;
    if (!png.startsWith(QByteArray("\x89PNG\r\n\x1A\n", 8)))
        return chunks;
    for (qsizetype at = 8; at + 12 <= png.size();) {
        const quint32 length = (quint32(quint8(png[at])) << 24) | (quint32(quint8(png[at + 1])) << 16)
                               | (quint32(quint8(png[at + 2])) << 8) | quint32(quint8(png[at + 3]));
        if (length > quint32(png.size() - at - 12))
            return {};
        chunks.append({png.mid(at + 4, 4), png.mid(at + 8, length)});
        at += 12 + qsizetype(length);
    }
    return chunks;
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
        QTest::newRow("RAF's own JPEG turned right") << "raw.raf" << "tall rb" << "文件内嵌的预览";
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
        else if (name == QLatin1String("raw.raf"))
            QVERIFY(Fixtures::writeRafWithJpeg(path, halves, 6));
        else
            QVERIFY(Fixtures::writeDngWithPreview(path, Fixtures::halvesImage(256, 128), 8));

        XPath::releaseInstance();
        XPath settings;
        settings.MoreFileTypes = true; // lists the DNG and the RAF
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

    void disguisedFilesRefused_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("problem");
        QTest::addColumn<QString>("reason");

        // Files on which the metadata library, choosing its reader by content, fails an
        // assertion or reads without end.
        const QByteArray matroska = bytesOf(QFINDTESTDATA("data/capture/matroska-assertion.jpg"));
        const QByteArray asf = bytesOf(QFINDTESTDATA("data/capture/asf-endless-loop.jpg"));
        QVERIFY(!matroska.isEmpty() && !asf.isEmpty());
        const QByteArray mp4 = be32(24) + "ftypisom" + be32(0x200) + "isomiso2" + be32(0x10000) + "moov"
                               + be32(108) + "mvhd" + QByteArray(3000, '\x07');
        // A photo with its Exif block cut short.
        QTemporaryDir scratch; // the data table is made before init()
        const QString whole = scratch.filePath(QStringLiteral("whole.jpg"));
        QVERIFY(Fixtures::writeTaggedJpeg(whole, Fixtures::halvesImage(400, 200), 6, QStringLiteral("Test Camera"),
                                          Fixtures::halvesImage(160, 80)));
        const QByteArray full = bytesOf(whole);
        const qsizetype exif = full.indexOf(QByteArray("Exif\0\0", 6));
        QVERIFY(full.startsWith("\xFF\xD8\xFF") && exif > 0);
        const QByteArray cut = full.left(exif + 100);
        QByteArray noise(4096, '\0');
        QRandomGenerator random(26);
        for (char &c : noise)
            c = char(random.bounded(256));
        noise[0] = '\x01'; // no kind of file starts so

        QTest::newRow("Matroska header named .jpg") << "a.jpg" << matroska << QString() << "文件内容是 Matroska 视频，不是图片"
                                                    << "文件内容是 Matroska 视频，不是图片";
        QTest::newRow("ASF header named .JPG") << "b.JPG" << asf << QString() << "文件内容是 ASF/WMV 视频，不是图片"
                                               << "文件内容是 ASF/WMV 视频，不是图片";
        QTest::newRow("MP4 'ftyp isom' named .jpg") << "c.jpg" << mp4 << QString()
                                                    << "文件内容是 MP4/QuickTime 视频，不是图片"
                                                    << "文件内容是 MP4/QuickTime 视频，不是图片";
        QTest::newRow("random bytes named .png") << "d.png" << noise << QString() << "文件内容不是可读取的图片格式"
                                                 << "图片已损坏或无法读取\n文件内容不是可读取的图片格式";
        // A JPEG by its bytes goes to the JPEG reader alone, which finds it damaged.
        QTest::newRow("truncated JPEG") << "e.jpg" << cut << "JPEG" << "JPEG 图像已损坏" << "图片已损坏或无法读取";
    }

    void disguisedFilesRefused()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, kind);
        QFETCH(QString, problem);
        QFETCH(QString, reason);
        const QString path = photos + QLatin1Char('/') + name;
        QVERIFY(Fixtures::writeBytes(path, bytes));

        XImageFacts facts;
        facts.strModel = QStringLiteral("stale");
        QCOMPARE(readImageFacts(path, facts, XThumbnailer::Size), -1);
        QCOMPARE(facts.strProblem, problem);
        QCOMPARE(facts.strKind, kind);
        QCOMPARE(facts.strModel, QString());
        QVERIFY(facts.baPreview.isEmpty());
        QCOMPARE(facts.iOrientation, 0);

        // The thumbnail's whole path, with movies and phone formats read or not.
        for (const bool more : {false, true}) {
            const XThumbnail thumb = makeThumbnail(path, more);
            QVERIFY(thumb.image.isNull());
            QCOMPARE(thumb.iOrigin, int(XThumbnail::None));
            QCOMPARE(thumb.strReason, reason);
            QCOMPARE(thumb.iFileSize, qint64(bytes.size()));
        }
    }

    void windowStartsWithDisguisedVideo()
    {
        // A video named as a photo, first in the list, with a photo after it.
        QVERIFY(QFile::copy(QFINDTESTDATA("data/capture/matroska-assertion.jpg"), photos + QStringLiteral("/a.jpg")));
        QVERIFY(Fixtures::writeTaggedJpeg(photos + QStringLiteral("/b.jpg"), Fixtures::halvesImage(400, 200), 1));
        auto w = openWindow();
        w->show();
        auto *list = child<QTreeWidget>(w.get(), "twFileList");
        QCOMPARE(list->topLevelItemCount(), 2);
        QCOMPARE(list->currentItem(), list->topLevelItem(0));
        QCOMPARE(list->currentItem()->text(1), QStringLiteral("a.jpg"));
        const QImage shown = shownPicture(w.get());
        QVERIFY(!shown.isNull()); // the plain icon
        const QString info = child<QLabel>(w.get(), "lbPictureInfo")->text();
        QVERIFY2(info.contains(QStringLiteral("文件内容是 Matroska 视频，不是图片")), qPrintable(info));
        QVERIFY2(!info.contains(QStringLiteral("图片取自")), qPrintable(info));
        QVERIFY(!QApplication::activeModalWidget());
        // The next row's photo is shown as ever.
        selectRow(w.get(), QStringLiteral("b.jpg"));
        QCOMPARE(layout(shownPicture(w.get())), QStringLiteral("wide rb"));
    }

    void cacheEntryKeysArePlainText_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("folder");
        QTest::newRow("thumbnail, a long name") << "一张名字很长的照片 2021-02-03 第一次旅行 (1).png" << QByteArray()
                                                << "large";
        QTest::newRow("failure entry") << "broken.jpg" << QByteArray("no picture").repeated(30) << "fail/kadrelo-1.0";
    }

    void cacheEntryKeysArePlainText()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QString, folder);
        const QString path = photos + QLatin1Char('/') + name;
        const bool picture = content.isEmpty();
        if (picture)
            QVERIFY(Fixtures::halvesImage(600, 300).save(path, "PNG"));
        else
            QVERIFY(Fixtures::writeBytes(path, content));
        makeThumbnail(path, false);
        const QString entry = cacheRoot() + QLatin1Char('/') + folder + QLatin1Char('/') + cacheNameOf(path);
        const QByteArray png = bytesOf(entry);
        const QList<Chunk> chunks = pngChunks(png);
        QVERIFY(!chunks.isEmpty());
        QCOMPARE(chunks.first().type, QByteArray("IHDR"));
        QCOMPARE(chunks.last().type, QByteArray("IEND"));
        QMap<QByteArray, QByteArray> texts;
        bool pictureData = false;
        for (const Chunk &chunk : chunks) {
            QVERIFY2(chunk.type != "zTXt" && chunk.type != "iTXt", chunk.type.constData());
            pictureData = pictureData || chunk.type == "IDAT";
            if (chunk.type != "tEXt")
                continue;
            // Ahead of the picture data, where a check reading only the file's start finds them.
            QVERIFY(!pictureData);
            const qsizetype nul = chunk.data.indexOf('\0');
            QVERIFY(nul > 0);
            QVERIFY(!texts.contains(chunk.data.left(nul)));
            texts.insert(chunk.data.left(nul), chunk.data.mid(nul + 1));
        }
        QCOMPARE(texts.value("Thumb::URI"), uriOf(path));
        QCOMPARE(texts.value("Thumb::MTime"), QByteArray::number(mtimeOf(path)));
        QCOMPARE(texts.value("Thumb::Size"), QByteArray::number(QFileInfo(path).size()));
        QCOMPARE(texts.value("Software"), QByteArray("Kadrelo 1.0"));
        if (picture) {
            QVERIFY(uriOf(path).size() > 79); // long enough for Qt's writer to have compressed it
            QCOMPARE(texts.value("Thumb::Image::Width"), QByteArray("600"));
            QCOMPARE(texts.value("Thumb::Image::Height"), QByteArray("300"));
        }
        // The chunks' checksums hold: a PNG reader drops a text chunk whose checksum is wrong,
        // as it does here once one byte of it is changed.
        QImage image;
        QVERIFY(image.loadFromData(png, "png"));
        QCOMPARE(image.text(QStringLiteral("Thumb::URI")).toUtf8(), uriOf(path));
        QCOMPARE(image.text(QStringLiteral("Thumb::Size")), QString::number(QFileInfo(path).size()));
        QByteArray damaged = png;
        const qsizetype uri = damaged.indexOf("Thumb::URI");
        damaged[uri + 12] = 'X';
        QVERIFY(image.loadFromData(damaged, "png"));
        QCOMPARE(image.text(QStringLiteral("Thumb::URI")), QString());
    }

    void textChunksOnlyInWellFormedPngs_data()
    {
        QTest::addColumn<QByteArray>("png");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("written");

        QImage small(4, 2, QImage::Format_RGB32);
        small.fill(Qt::red);
        // Texts Qt writes itself, a long one compressed: all replaced.
        small.setText(QStringLiteral("Comment"), QString(200, QLatin1Char('x')));
        small.setText(QStringLiteral("Thumb::URI"), QStringLiteral("file:///old"));
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(QImageWriter(&buffer, "png").write(small));
        QVERIFY(png.contains("zTXt"));
        QTest::newRow("well-formed") << png << QByteArray("Thumb::URI") << QByteArray("file:///new") << true;
        QTest::newRow("empty value") << png << QByteArray("Thumb::URI") << QByteArray() << true;
        QTest::newRow("cut short") << png.left(png.size() - 6) << QByteArray("Thumb::URI") << QByteArray("a") << false;
        QTest::newRow("no PNG") << QByteArray("GIF89a").append(png.mid(6)) << QByteArray("Thumb::URI") << QByteArray("a")
                                << false;
        QTest::newRow("bytes after the end") << png + "x" << QByteArray("Thumb::URI") << QByteArray("a") << false;
        QTest::newRow("key too long") << png << QByteArray(80, 'k') << QByteArray("a") << false;
        QTest::newRow("empty key") << png << QByteArray() << QByteArray("a") << false;
        QTest::newRow("NUL in the value") << png << QByteArray("Thumb::URI") << QByteArray("a\0b", 3) << false;
    }

    void textChunksOnlyInWellFormedPngs()
    {
        QFETCH(QByteArray, png);
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, value);
        QFETCH(bool, written);
        const QByteArray out = XThumbnailCache::withTextChunks(png, {{key, value}, {"Software", "Kadrelo 1.0"}});
        QCOMPARE(!out.isEmpty(), written);
        if (!written)
            return;
        QList<QByteArray> types;
        for (const Chunk &chunk : pngChunks(out))
            types << chunk.type;
        QCOMPARE(types.count("tEXt"), 2);
        QCOMPARE(types.count("zTXt") + types.count("iTXt"), 0);
        QImage image;
        QVERIFY(image.loadFromData(out, "png"));
        QCOMPARE(image.size(), QSize(4, 2));
        QCOMPARE(image.pixelColor(1, 1), QColor(Qt::red));
        QStringList keys = image.textKeys();
        keys.sort();
        QCOMPARE(keys, (QStringList{QStringLiteral("Software"), QString::fromLatin1(key)}));
        QCOMPARE(image.text(QString::fromLatin1(key)), QString::fromLatin1(value));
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
