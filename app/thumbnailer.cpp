// Thumbnails: the shared thumbnail cache (its file names, freshness and writing), the making of a
// thumbnail from an embedded picture or a reduced decode, and the thread pool that makes them.

#include "app/thumbnailer.h"

#include <QBuffer>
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

#include <array>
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

/// Why a picture of a kind read here could not be shown: no reader of its format here (left
/// to the file manager, which may have one), or a damaged picture.
QString reasonForUnreadable(const QString &path, bool unsupported)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    const bool known = QImageReader::supportedImageFormats().contains(suffix.toLatin1())
                       || suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg");
    if (unsupported && !known && !suffix.isEmpty())
        return QStringLiteral("没有读取%1图片的程序").arg(suffix.toUpper());
    return QStringLiteral("图片已损坏或无法读取");
}

/// The name Qt's image reader has for a kind of still picture; empty for the RAW kinds, which
/// it has no reader for.
QByteArray qtFormat(const QString &kind)
{
    if (kind == QLatin1String("JPEG"))
        return QByteArrayLiteral("jpeg");
    if (kind == QLatin1String("PNG"))
        return QByteArrayLiteral("png");
    if (kind == QLatin1String("TIFF"))
        return QByteArrayLiteral("tiff");
    if (kind == QLatin1String("HEIF"))
        return QByteArrayLiteral("heif");
    return QByteArray();
}

/// CRC-32 as PNG chunks carry it (ISO 3309, the polynomial reversed, 0xEDB88320), over the
/// chunk's type and data.
quint32 pngCrc(const QByteArray &bytes)
{
    static const auto table = [] {
        std::array<quint32, 256> t{};
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    quint32 c = 0xFFFFFFFFu;
    for (const char byte : bytes)
        c = table[(c ^ quint8(byte)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void appendBe32(QByteArray &out, quint32 v)
{
    out.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
}

quint32 be32(const QByteArray &bytes, qsizetype at)
{
    return (quint32(quint8(bytes[at])) << 24) | (quint32(quint8(bytes[at + 1])) << 16)
           | (quint32(quint8(bytes[at + 2])) << 8) | quint32(quint8(bytes[at + 3]));
}

} // namespace

QByteArray XThumbnailCache::withTextChunks(const QByteArray &png, const QList<QPair<QByteArray, QByteArray>> &texts)
{
    static const QByteArray signature("\x89PNG\r\n\x1A\n", 8);
    if (!png.startsWith(signature))
        return QByteArray();
    QByteArray out = signature;
    qsizetype at = signature.size();
    bool header = true;
    bool ended = false;
    while (!ended) {
        // Length, type, data, CRC: every length checked against what is left.
        if (png.size() - at < 12)
            return QByteArray();
        const quint32 length = be32(png, at);
        if (length > 0x7FFFFFFFu || quint64(png.size() - at - 12) < length)
            return QByteArray();
        const QByteArray type = png.mid(at + 4, 4);
        const qsizetype size = 12 + qsizetype(length);
        if (header != (type == "IHDR"))
            return QByteArray();
        ended = type == "IEND";
        if (type != "tEXt" && type != "zTXt" && type != "iTXt")
            out.append(png.constData() + at, size);
        at += size;
        if (header) {
            header = false;
            for (const auto &text : texts) {
                const QByteArray &key = text.first;
                const QByteArray &value = text.second;
                if (key.isEmpty() || key.size() > 79 || key.contains('\0') || value.contains('\0'))
                    return QByteArray();
                const QByteArray chunk = QByteArrayLiteral("tEXt") + key + '\0' + value;
                appendBe32(out, quint32(chunk.size() - 4));
                out.append(chunk);
                appendBe32(out, pngCrc(chunk));
            }
        }
    }
    return at == png.size() ? out : QByteArray();
}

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

qint64 XThumbnailCache::modificationTime(const QString &path, qint64 *size)
{
    if (size)
        *size = -1;
    struct stat st;
    const QByteArray bytes = QFile::encodeName(path);
    if (bytes.contains('\0') || ::stat(bytes.constData(), &st) != 0)
        return -1;
    if (size)
        *size = qint64(st.st_size);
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

QString XThumbnailCache::write(const QString &folder, const QString &path, qint64 iMTime, qint64 iSize,
                               const QImage &image, int iMaxSize, const QSize &sourceSize)
{
    if (!makePrivateFolder(folder))
        return QString();
    const QString target = folder + QLatin1Char('/') + fileName(path);
    // Qt's PNG writer compresses a long text (the URI, mostly) into a zTXt chunk, which the
    // desktop's check of a thumbnail does not read: the picture is written without its texts,
    // and the keys go in as tEXt chunks of their own.
    QImage picture = fitted(image, iMaxSize);
    QByteArray encoded;
    {
        QBuffer buffer(&encoded);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "png");
        if (!writer.write(picture))
            return QString();
    }
    QList<QPair<QByteArray, QByteArray>> texts{{"Thumb::URI", fileUri(path)},
                                               {"Thumb::MTime", QByteArray::number(iMTime)}};
    if (iSize >= 0)
        texts.append({"Thumb::Size", QByteArray::number(iSize)});
    if (sourceSize.isValid()) {
        texts.append({"Thumb::Image::Width", QByteArray::number(sourceSize.width())});
        texts.append({"Thumb::Image::Height", QByteArray::number(sourceSize.height())});
    }
    texts.append({"Software", kSoftware.toLatin1()});
    const QByteArray png = withTextChunks(encoded, texts);
    if (png.isEmpty())
        return QString();
    // Under a temporary name in the same folder, renamed into place when complete: a reader
    // never sees half a thumbnail, and two writers leave one whole one.
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(png) != png.size() || !file.commit())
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

namespace {

/// Why a file named as a photo is shown as no picture: what its bytes are, or, nothing known,
/// a damaged photo.
QString notAPictureReason(const XImageFacts &facts)
{
    if (facts.bOtherKind)
        return facts.strProblem;
    QString reason = QStringLiteral("图片已损坏或无法读取");
    if (!facts.strProblem.isEmpty())
        reason += QLatin1Char('\n') + facts.strProblem;
    return reason;
}

/// A thumbnail of thumb's file that the desktop made while the file was as it is now, from the
/// cache folders below root (ending in "/") under name; false when there is none.
bool fromDesktopCache(XThumbnail &thumb, const QString &root, const QString &name, qint64 mtime)
{
    for (const CacheFolder &folder : kLookup) {
        const QString file = root + QLatin1String(folder.name) + QLatin1Char('/') + name;
        QImage image;
        if (!QFileInfo::exists(file) || !XThumbnailCache::isCurrent(file, thumb.strPath, mtime, &image))
            continue;
        thumb.image = fitted(image, XThumbnailer::Size);
        thumb.iOrigin = XThumbnail::Cache;
        thumb.strCacheFile = file;
        return true;
    }
    return false;
}

} // namespace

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

    qint64 size = -1;
    const qint64 mtime = XThumbnailCache::modificationTime(path, &size);
    const QString root = XThumbnailCache::root();
    const QString name = XThumbnailCache::fileName(path);
    const QString failFile = XThumbnailCache::failFolder() + QLatin1Char('/') + name;
    const QString absolute = QDir::cleanPath(info.absoluteFilePath());
    // What was made goes to the shared cache, so the file manager has it too; never a
    // thumbnail of the cache's own files.
    const bool cacheable = mtime >= 0 && !absolute.startsWith(root + QLatin1Char('/'));
    const auto recordFailure = [&] {
        if (!cacheable || (QFileInfo::exists(failFile) && XThumbnailCache::isCurrent(failFile, path, mtime)))
            return;
        QImage empty(1, 1, QImage::Format_ARGB32);
        empty.fill(Qt::transparent);
        XThumbnailCache::write(XThumbnailCache::failFolder(), path, mtime, size, empty, 0);
    };

    // The file's first bytes, not its name, decide which reader of pictures may have it: the
    // metadata library's readers and Qt's crash or never end on some videos and damaged files.
    XImageFacts facts;
    const bool factsRead = readImageFacts(path, facts, XThumbnailer::Size) == 0;
    thumb.strModel = facts.strModel;
    const bool movie = isMovie(path);
    // A file named as a photo whose bytes are no picture read here is shown as what it is,
    // whatever a cache may hold under its name.
    if (facts.strKind.isEmpty() && !movie) {
        thumb.strReason = notAPictureReason(facts);
        recordFailure();
        return thumb;
    }
    // 1. A thumbnail the desktop already made, while the file is as it was then.
    if (fromDesktopCache(thumb, root + QLatin1Char('/'), name, mtime))
        return thumb;
    if (movie) {
        thumb.strReason = QStringLiteral("视频文件，没有可显示的图片");
        return thumb;
    }
    // Known to fail: the file has not changed since it last could not be read.
    if (QFileInfo::exists(failFile) && XThumbnailCache::isCurrent(failFile, path, mtime)) {
        thumb.strReason = QStringLiteral("图片已损坏或无法读取");
        return thumb;
    }

    // Qt reads the file only in the format its bytes name, so no other of its readers is tried.
    const QByteArray format = qtFormat(facts.strKind);
    std::unique_ptr<QImageReader> reader;
    QSize sourceSize;
    if (!format.isEmpty() && QImageReader::supportedImageFormats().contains(format)) {
        reader = std::make_unique<QImageReader>(path, format);
        reader->setDecideFormatFromContent(false);
        sourceSize = reader->size();
    }
    // 2. The picture the camera embedded: an Exif thumbnail, a RAW file's preview.
    if (!facts.baPreview.isEmpty()) {
        QImage preview;
        // The preview's own orientation tag, if any, is not the file's: the file's is applied.
        if (preview.loadFromData(facts.baPreview, facts.baPreviewFormat.constData()) && !preview.isNull()) {
            thumb.image = orientImage(fitted(preview, XThumbnailer::Size), facts.iOrientation);
            thumb.iOrigin = XThumbnail::Embedded;
        }
    }
    // 3. The picture itself, decoded at about the size shown (JPEG decodes at 1/2 to 1/8).
    if (thumb.image.isNull()) {
        QImage image;
        if (reader) {
            reader->setAutoTransform(!factsRead || facts.iOrientation == 0);
            if (sourceSize.isValid()
                && (sourceSize.width() > XThumbnailer::Size || sourceSize.height() > XThumbnailer::Size))
                reader->setScaledSize(sourceSize.scaled(XThumbnailer::Size, XThumbnailer::Size, Qt::KeepAspectRatio));
            if (reader->canRead())
                image = reader->read();
        }
        if (image.isNull()) {
            thumb.strReason = reasonForUnreadable(path, !reader);
            // A format no reader here knows may be read by the file manager: no failure entry.
            if (thumb.strReason == QStringLiteral("图片已损坏或无法读取"))
                recordFailure();
            return thumb;
        }
        if (!reader->autoTransform())
            image = orientImage(image, facts.iOrientation);
        thumb.image = fitted(image, XThumbnailer::Size);
        thumb.iOrigin = XThumbnail::Decoded;
    }

    if (cacheable) {
        const bool large = qMax(thumb.image.width(), thumb.image.height()) > 128;
        thumb.strCacheFile = XThumbnailCache::write(root + (large ? QStringLiteral("/large") : QStringLiteral("/normal")),
                                                    path, mtime, size, thumb.image, large ? 256 : 128, sourceSize);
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
