#pragma once
// Thumbnails of the listed files: found in the desktop's shared thumbnail cache, taken from the
// picture embedded in the file, or decoded at a reduced size, on a small pool of threads of
// their own, newest request first, kept in a bounded cache in memory.

#include <QCache>
#include <QDateTime>
#include <QImage>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QSize>
#include <QString>
#include <QThreadPool>

/// One file's thumbnail and what the picture pane says about the file.
struct XThumbnail {
    enum Origin { None = 0, Cache, Embedded, Decoded };
    QString strPath;       ///< the file
    QImage image;          ///< upright, at most XThumbnailer::Size pixels; null when there is none
    int iOrigin = None;    ///< where image came from
    QString strReason;     ///< why there is no picture (image null)
    QString strCacheFile;  ///< the shared cache's file holding the picture; empty when none
    QString strModel;      ///< the camera, from Exif; empty when none
    QString strCapture;    ///< capture text as read from the file; empty when none
    int iCaptureTag = 0;   ///< where it came from (a CaptureTag)
    qint64 iFileSize = -1; ///< -1 when the file could not be read
    QDateTime dtModified;  ///< the file's last modification
};

/// The desktop's shared thumbnail cache, as the freedesktop thumbnail rules lay it out.
namespace XThumbnailCache {
/// $XDG_CACHE_HOME/thumbnails (~/.cache/thumbnails when unset or not absolute).
QString root();
/// The file's URI as the cache names it: "file://" and the path's bytes, percent-encoded.
QByteArray fileUri(const QString &path);
/// The cache's file name for path: the MD5 of its URI in hex, with ".png".
QString fileName(const QString &path);
/// The whole modification time of the file, as Thumb::MTime holds it; -1 when unreadable.
/// size, when given, receives its size in bytes as Thumb::Size holds it (-1 when unreadable).
qint64 modificationTime(const QString &path, qint64 *size = nullptr);
/// Whether the thumbnail at cacheFile belongs to path as it is now (URI and MTime agree);
/// loaded, when given, receives the thumbnail.
bool isCurrent(const QString &cacheFile, const QString &path, qint64 iMTime, QImage *loaded = nullptr);
/// Writes image as path's thumbnail in folder ("normal", "large", ... or the failure folder),
/// scaled to fit iMaxSize (0: as it is), under a temporary name renamed into place. Every key
/// (Thumb::URI, Thumb::MTime, Thumb::Size when iSize >= 0, Thumb::Image::Width and Height when
/// sourceSize is valid, Software) is an uncompressed tEXt chunk ahead of the picture data, the
/// only text the desktop's own check of a thumbnail reads. Returns the file written, or an
/// empty text when it could not be written.
QString write(const QString &folder, const QString &path, qint64 iMTime, qint64 iSize, const QImage &image,
              int iMaxSize, const QSize &sourceSize = QSize());
/// png with its text chunks (tEXt, zTXt, iTXt) replaced by texts as tEXt chunks right after its
/// header, each key and value Latin-1 text (a key of 1 to 79 characters, no NUL in either);
/// empty when png is no well-formed PNG or a text cannot be written so.
QByteArray withTextChunks(const QByteArray &png, const QList<QPair<QByteArray, QByteArray>> &texts);
/// The folder of this program's failure entries.
QString failFolder();
} // namespace XThumbnailCache

/// Makes the thumbnail of path at once, on the calling thread: cache, embedded picture, decode,
/// writing what it made to the shared cache. Safe on any thread.
XThumbnail makeThumbnail(const QString &path, bool bMoreTypes);

/// The picture upright, for an Exif orientation 1 to 8 (others leave it as it is).
QImage orientImage(const QImage &image, int iOrientation);

class XThumbnailer : public QObject
{
    Q_OBJECT
public:
    /// Longest side of a thumbnail, the shared cache's "large" size.
    static constexpr int Size = 256;

    explicit XThumbnailer(QObject *parent = nullptr, int iThreads = 1);
    ~XThumbnailer() override;

    /// The thumbnail of path when it is in memory, else null. The pointer is valid until the
    /// next call into this object.
    const XThumbnail *cached(const QString &path) const;
    /// Asks for path's thumbnail: send_ready follows once it is in memory. A newer request is
    /// served first; the oldest waiting ones are dropped when too many wait.
    void request(const QString &path);
    /// Drops the requests not begun yet (a new pass, the window closing); with bForget the
    /// thumbnails in memory and those still being made go too.
    void dropPending(bool bForget = false);
    /// Waits until no thumbnail is being made (tests, benchmarks and the end).
    void waitForIdle();
    void setMoreTypes(bool bMoreTypes);
    /// Bytes of pictures held in memory.
    qint64 memoryUsed() const;
    /// Requests waiting.
    int pendingCount() const;

signals:
    void send_ready(const QString &strPath);

private:
    void drain();
    void on_made(quint64 uGeneration, XThumbnail *pThumb);

    QThreadPool pool;
    QCache<QString, XThumbnail> memory;
    mutable QMutex mutex;        ///< guards the members below
    QList<QString> pending;      ///< newest last
    QList<QString> inFlight;
    int iActive = 0;             ///< drain loops running
    int iThreads = 1;
    quint64 uGeneration = 0;     ///< raised by dropPending(true): older results are not kept
    bool bMoreTypes = false;
};
