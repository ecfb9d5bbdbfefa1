#pragma once
// What the picture pane needs from an image's metadata: its orientation, the camera and the
// pictures embedded in it. It reaches the metadata library only through the library's one
// loader (exiv2loader.h), which looks at the file's first bytes first.

#include <QByteArray>
#include <QString>

struct XImageFacts {
    int iOrientation = 0;   ///< Exif orientation 1 to 8; 0 when the file has none
    QString strModel;       ///< Exif.Image.Model, trimmed; empty when none
    QByteArray baPreview;   ///< an embedded picture Qt can read (JPEG or PNG); empty when none
    int iPreviewWidth = 0;  ///< its size as the metadata tells it
    int iPreviewHeight = 0;
    QByteArray baPreviewFormat; ///< the preview's format as Qt's image reader names it ("jpeg", "png")
    /// The kind of still picture the file's first bytes name, whatever its name: "JPEG", "PNG",
    /// "TIFF", "CR2", "ORF", "RW2", "RAF" or "HEIF"; empty for any other file, which is to be
    /// given to no reader of pictures. Set whether or not the metadata could be read.
    QString strKind;
    /// The first bytes name a kind of file that is no still picture read here (a movie, a GIF, ...).
    bool bOtherKind = false;
    /// Why the metadata could not be read, in the capture time reader's words ("文件内容是
    /// Matroska 视频，不是图片", "JPEG 图像已损坏", ...); empty when it was read or the reason
    /// is not known.
    QString strProblem;
};

/// Reads the orientation, the camera model and the embedded picture best suited to iWanted
/// pixels (the smallest at least that big, else the biggest) of the file at filePath. Exif
/// thumbnails, the previews RAW files carry and the JPEG inside a RAF or RW2 file all count.
/// 0 when the metadata was read (the facts may still be empty), -1 when it could not be, with
/// the kind and the reason kept. Never throws.
int readImageFacts(const QString &filePath, XImageFacts &facts, int iWanted);
