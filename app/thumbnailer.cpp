// Thumbnails: the shared thumbnail cache (its file names, freshness and writing), the making of a
// thumbnail from an embedded picture or a reduced decode, and the thread pool that makes them.

#include "app/thumbnailer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QMutexLocker>
#include <QSaveFile>
#include <QThread>
#include <QTransform>

#include <memory>
#include <sys/stat.h>

#include "timesrc/capturetime.h"
#include "timesrc/imagefacts.h"

namespace {

/// Requests that wait beyond this many are dropped, oldest first: the user has moved on.
constexpr int kMaxPending = 8;
/// Memory for pictures, in KiB: a 256-pixel thumbnail takes 256 KiB, so about 160 of them.
constexpr int kMemoryKiB = 40 * 1024;
/// The shared cache's sizes by folder, largest usable first for a 256-pixel picture.
struct CacheFolder {
    const char *name;
    int size;
};
constexpr CacheFolder kLookup[] = {{"large", 256}, {"x-large", 512}, {"xx-large", 1024}, {"normal", 128}};

const QString kSoftware = QStringLiteral("Kadrelo 1.0");

/// Movie files: a file manager may have a thumbnail of one, but nothing here can make it.
bool isMovie(const QString &path)
{
    static const QStringList suffixes{QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("m4v"),
                                      QStringLiteral("3gp"), QStringLiteral("avi"), QStringLiteral("mts"),
                                      QStringLiteral("m2ts"), QStringLiteral("mkv")};
    return suffixes.contains(QFileInfo(path).suffix().toLower());
}

/// Makes folder and its missing parents, each private to the user as the cache rules ask.
bool makePrivateFolder(const QString &folder)
{
    if (QFileInfo(folder).isDir())
        return true;
    const QString parent = QFileInfo(folder).path();
    if (parent != folder && !makePrivateFolder(parent))
        return false;
    const QByteArray bytes = QFile::encodeName(folder);
    return ::mkdir(bytes.constData(), 0700) == 0 || QFileInfo(folder).isDir();
}

QImage fitted(const QImage &image, int iMaxSize)
{
    if (iMaxSize <= 0 || (image.width() <= iMaxSize && image.height() <= iMaxSize))
        return image;
    return image.scaled(iMaxSize, iMaxSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QString reasonForUnreadable(const QString &path, const QImageReader &reader)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    const bool known = QImageReader::supportedImageFormats().contains(suffix.toLatin1())
                       || suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg");
    if (reader.error() == QImageReader::UnsupportedFormatError && !known && !suffix.isEmpty())
        return QStringLiteral("没有读取%1图片的程序").arg(suffix.toUpper());
    return QStringLiteral("图片已损坏或无法读取");
}

} // namespace

QString XThumbnailCache::root()
{
    QString base = qEnvironmentVariable("XDG_CACHE_HOME");
    // The base directory rules ignore a relative path.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.cache");
    return QDir::cleanPath(base + QStringLiteral("/thumbnails"));
}

QByteArray XThumbnailCache::fileUri(const QString &path)
{
    // The path's own bytes, so a name that is not valid UTF-8 still has its one URI; escaped as
    // the desktop's file managers escape a file URI path.
    const QByteArray bytes = QFile::encodeName(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    return QByteArrayLiteral("file://") + bytes.toPercentEncoding("!$&'()*+,/:=@");
}

QString XThumbnailCache::fileName(const QString &path)
{
    return QString::fromLatin1(QCryptographicHash::hash(fileUri(path), QCryptographicHash::Md5).toHex())
           + QStringLiteral(".png");
}

qint64 XThumbnailCache::modificationTime(const QString &path)
{
    struct stat st;
    const QByteArray bytes = QFile::encodeName(path);
    if (bytes.contains('\0') || ::stat(bytes.constData(), &st) != 0)
        return -1;
    return qint64(st.st_mtime);
}

QString XThumbnailCache::failFolder()
{
    return root() + QStringLiteral("/fail/kadrelo-1.0");
}

bool XThumbnailCache::isCurrent(const QString &cacheFile, const QString &path, qint64 iMTime, QImage *loaded)
{
    // Read whole: a thumbnail is small, and its text chunks may follow the picture.
    QImage image;
    if (!image.load(cacheFile, "png"))
        return false;
    const bool current = image.text(QStringLiteral("Thumb::MTime")) == QString::number(iMTime)
                         && image.text(QStringLiteral("Thumb::URI")).toUtf8() == fileUri(path);
    if (current && loaded)
        *loaded = image;
    return current;
}

QString XThumbnailCache::write(const QString &folder, const QString &path, qint64 iMTime, const QImage &image,
                               int iMaxSize)
{
    if (!makePrivateFolder(folder))
        return QString();
    const QString target = folder + QLatin1Char('/') + fileName(path);
    // Under a temporary name in the same folder, renamed into place when complete: a reader
    // never sees half a thumbnail, and two writers leave one whole one.
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // The keys travel in the picture's own text, which the PNG writer stores as tEXt chunks.
    QImage picture = fitted(image, iMaxSize);
    for (const QString &key : picture.textKeys())
        picture.setText(key, QString());
    picture.setText(QStringLiteral("Thumb::URI"), QString::fromUtf8(fileUri(path)));
    picture.setText(QStringLiteral("Thumb::MTime"), QString::number(iMTime));
    picture.setText(QStringLiteral("Software"), kSoftware);
    if (!picture.isNull() && iMaxSize > 0) {
        QImageReader original(path);
        const QSize size = original.size();
        if (size.isValid()) {
            picture.setText(QStringLiteral("Thumb::Image::Width"), QString::number(size.width()));
            picture.setText(QStringLiteral("Thumb::Image::Height"), QString::number(size.height()));
        }
    }
    QImageWriter writer(&file, "png");
    if (!writer.write(picture) || !file.commit())
        return QString();
    return target;
}

QImage orientImage(const QImage &image, int iOrientation)
{
    switch (iOrientation) {
    case 2:
        return image.mirrored(true, false);
    case 3:
        return image.mirrored(true, true);
    case 4:
        return image.mirrored(false, true);
    case 5: // transposed
        return image.transformed(QTransform().rotate(90)).mirrored(true, false);
    case 6:
        return image.transformed(QTransform().rotate(90));
    case 7: // transversed
        return image.transformed(QTransform().rotate(270)).mirrored(true, false);
    case 8:
        return image.transformed(QTransform().rotate(270));
    default:
        return image;
    }
}

XThumbnail makeThumbnail(const QString &path, bool bMoreTypes)
{
    XThumbnail thumb;
    thumb.strPath = path;
    const QFileInfo info(path);
    if (!info.exists()) {
        thumb.strReason = QStringLiteral("文件不存在");
        return thumb;
    }
    if (!info.isFile()) {
        thumb.strReason = QStringLiteral("不是文件");
        return thumb;
    }
    thumb.iFileSize = info.size();
    thumb.dtModified = info.lastModified();
    readCaptureTime(path, thumb.strCapture, bMoreTypes, &thumb.iCaptureTag);

    const qint64 mtime = XThumbnailCache::modificationTime(path);
    const QString root = XThumbnailCache::root();
    const QString name = XThumbnailCache::fileName(path);
    // 1. A thumbnail the desktop already made, while the file is as it was then.
    for (const CacheFolder &folder : kLookup) {
        const QString file = root + QLatin1Char('/') + QLatin1String(folder.name) + QLatin1Char('/') + name;
        QImage image;
        if (!QFileInfo::exists(file) || !XThumbnailCache::isCurrent(file, path, mtime, &image))
            continue;
        thumb.image = fitted(image, XThumbnailer::Size);
        thumb.iOrigin = XThumbnail::Cache;
        thumb.strCacheFile = file;
        break;
    }
    XImageFacts facts;
    const bool factsRead = readImageFacts(path, facts, XThumbnailer::Size) == 0;
    thumb.strModel = facts.strModel;
    if (!thumb.image.isNull())
        return thumb;
    if (isMovie(path)) {
        thumb.strReason = QStringLiteral("视频文件，没有可显示的图片");
        return thumb;
    }
    // Known to fail: the file has not changed since it last could not be read.
    const QString failFile = XThumbnailCache::failFolder() + QLatin1Char('/') + name;
    if (QFileInfo::exists(failFile) && XThumbnailCache::isCurrent(failFile, path, mtime)) {
        thumb.strReason = QStringLiteral("图片已损坏或无法读取");
        return thumb;
    }

    // 2. The picture the camera embedded: an Exif thumbnail, a RAW file's preview.
    if (!facts.baPreview.isEmpty()) {
        QImage preview;
        // The preview's own orientation tag, if any, is not the file's: the file's is applied.
        if (preview.loadFromData(facts.baPreview) && !preview.isNull()) {
            thumb.image = orientImage(fitted(preview, XThumbnailer::Size), facts.iOrientation);
            thumb.iOrigin = XThumbnail::Embedded;
        }
    }
    // 3. The picture itself, decoded at about the size shown (JPEG decodes at 1/2 to 1/8).
    bool damaged = false;
    if (thumb.image.isNull()) {
        QImageReader reader(path);
        reader.setAutoTransform(!factsRead || facts.iOrientation == 0);
        const QSize size = reader.size();
        if (size.isValid() && (size.width() > XThumbnailer::Size || size.height() > XThumbnailer::Size))
            reader.setScaledSize(size.scaled(XThumbnailer::Size, XThumbnailer::Size, Qt::KeepAspectRatio));
        QImage image;
        if (reader.canRead())
            image = reader.read();
        if (image.isNull()) {
            thumb.strReason = reasonForUnreadable(path, reader);
            // A format no reader here knows may be read by the file manager: no failure entry.
            damaged = thumb.strReason == QStringLiteral("图片已损坏或无法读取");
        } else {
            if (!reader.autoTransform())
                image = orientImage(image, facts.iOrientation);
            thumb.image = fitted(image, XThumbnailer::Size);
            thumb.iOrigin = XThumbnail::Decoded;
        }
    }

    // What was made goes to the shared cache, so the file manager has it too; never a
    // thumbnail of the cache's own files.
    const QString absolute = QDir::cleanPath(info.absoluteFilePath());
    if (mtime < 0 || absolute.startsWith(root + QLatin1Char('/')))
        return thumb;
    if (!thumb.image.isNull()) {
        const bool large = qMax(thumb.image.width(), thumb.image.height()) > 128;
        thumb.strCacheFile = XThumbnailCache::write(root + (large ? QStringLiteral("/large") : QStringLiteral("/normal")),
                                                    path, mtime, thumb.image, large ? 256 : 128);
    } else if (damaged) {
        QImage empty(1, 1, QImage::Format_ARGB32);
        empty.fill(Qt::transparent);
        XThumbnailCache::write(XThumbnailCache::failFolder(), path, mtime, empty, 0);
    }
    return thumb;
}

XThumbnailer::XThumbnailer(QObject *parent, int iThreads) : QObject(parent), memory(kMemoryKiB), iThreads(qBound(1, iThreads, 2))
{
    pool.setMaxThreadCount(this->iThreads);
    pool.setObjectName(QStringLiteral("thumbnails"));
    // Exiv2's set-up once, before any of the pool's threads read a file.
    initCaptureTimeReader();
}

XThumbnailer::~XThumbnailer()
{
    dropPending(true);
    pool.waitForDone();
}

const XThumbnail *XThumbnailer::cached(const QString &path) const
{
    return memory.object(path);
}

void XThumbnailer::request(const QString &path)
{
    if (path.isEmpty() || memory.contains(path))
        return;
    QMutexLocker lock(&mutex);
    if (inFlight.contains(path))
        return;
    pending.removeOne(path);
    pending.append(path);
    while (pending.size() > kMaxPending)
        pending.removeFirst();
    if (iActive < iThreads) {
        ++iActive;
        pool.start([this] { drain(); });
    }
}

void XThumbnailer::dropPending(bool bForget)
{
    QMutexLocker lock(&mutex);
    pending.clear();
    if (bForget) {
        ++uGeneration;
        inFlight.clear();
        memory.clear();
    }
}

void XThumbnailer::waitForIdle()
{
    pool.waitForDone();
}

void XThumbnailer::setMoreTypes(bool bMore)
{
    QMutexLocker lock(&mutex);
    bMoreTypes = bMore;
}

qint64 XThumbnailer::memoryUsed() const
{
    qint64 bytes = 0;
    for (const QString &key : memory.keys())
        bytes += memory.object(key)->image.sizeInBytes();
    return bytes;
}

int XThumbnailer::pendingCount() const
{
    QMutexLocker lock(&mutex);
    return int(pending.size());
}

void XThumbnailer::drain()
{
    for (;;) {
        QString path;
        quint64 generation = 0;
        bool more = false;
        {
            QMutexLocker lock(&mutex);
            if (pending.isEmpty()) {
                --iActive;
                return;
            }
            path = pending.takeLast();
            inFlight.append(path);
            generation = uGeneration;
            more = bMoreTypes;
        }
        auto thumb = std::make_shared<XThumbnail>(makeThumbnail(path, more));
        // Handed to the GUI thread, which alone touches the cache in memory. The call is dropped
        // with this object if it is gone by then.
        QMetaObject::invokeMethod(
            this, [this, generation, thumb] { on_made(generation, new XThumbnail(std::move(*thumb))); },
            Qt::QueuedConnection);
    }
}

void XThumbnailer::on_made(quint64 uMadeIn, XThumbnail *pThumb)
{
    {
        QMutexLocker lock(&mutex);
        inFlight.removeOne(pThumb->strPath);
        if (uMadeIn != uGeneration) {
            delete pThumb;
            return;
        }
    }
    const QString path = pThumb->strPath;
    const int cost = int(qMax<qint64>(1, pThumb->image.sizeInBytes() / 1024));
    memory.insert(path, pThumb, cost);
    emit send_ready(path);
}
