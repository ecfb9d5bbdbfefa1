#pragma once
// What the picture pane needs from an image's metadata: its orientation, the camera and the
// pictures embedded in it. The one place besides the capture time reader that talks to Exiv2.

#include <QByteArray>
#include <QString>

struct XImageFacts {
    int iOrientation = 0;   ///< Exif orientation 1 to 8; 0 when the file has none
    QString strModel;       ///< Exif.Image.Model, trimmed; empty when none
    QByteArray baPreview;   ///< an embedded picture Qt can read (JPEG or PNG); empty when none
    int iPreviewWidth = 0;  ///< its size as the metadata tells it
    int iPreviewHeight = 0;
};

/// Reads the orientation, the camera model and the embedded picture best suited to iWanted
/// pixels (the smallest at least that big, else the biggest) of the file at filePath. Exif
/// thumbnails and the previews RAW files carry both count. 0 when the metadata was read (the
/// facts may still be empty), -1 when it could not be. Never throws.
int readImageFacts(const QString &filePath, XImageFacts &facts, int iWanted);
