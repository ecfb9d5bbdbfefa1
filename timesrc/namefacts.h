#pragma once
// What naming a file and grouping it with its companions in a pass take from it beyond its
// capture time: the camera, the sub-second and file number that order a burst, and the content
// identifier Apple writes into both halves of a Live Photo. Read only when a pass needs them.

#include <QByteArray>
#include <QString>

struct XNameFileFacts {
    bool bRead = false;      ///< the file was looked at (whatever it held)
    QString strCamera;       ///< Exif.Image.Model, trimmed; empty when none
    /// Exif.Photo.SubSecTimeOriginal (else SubSecTime) as a fraction in millionths; -1 when none.
    int iSubSec = -1;
    /// The camera's own number of the shot (Exif.Canon.FileNumber); -1 when none.
    long long iFileNumber = -1;
    /// Apple's content identifier: in a still's Apple maker note (tag 0x0011), in a movie's
    /// QuickTime metadata (com.apple.quicktime.content.identifier); empty when none.
    QString strContentId;
};

/// Reads the facts of the still picture or movie at filePath (a movie by its QuickTime
/// metadata, anything else through the capture reader's first-bytes check). Never throws.
XNameFileFacts readNameFacts(const QString &filePath, bool moreTypes);

/// The content identifier in an Apple maker note (the bytes of Exif.Photo.MakerNote), read with
/// every offset checked against the note's size; empty when there is none.
QString appleMakerNoteContentId(const unsigned char *data, size_t size);
/// The content identifier in a QuickTime movie's moov/meta keys and items; empty when none.
/// Every atom's size is checked against its parent's, and no more than a few MB is read.
QString quickTimeContentId(const QString &filePath);
