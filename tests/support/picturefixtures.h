#pragma once
// Fixtures for the picture pane: images whose orientation shows (left half red, right half
// blue), tagged with Exiv2 as cameras tag them.

#include <QImage>
#include <QString>

namespace Fixtures {

/// A width × height picture, left half red, right half blue.
QImage halvesImage(int width, int height);
/// Saves image as a JPEG at path and tags it with an Exif orientation (0: none) and a camera
/// model (empty: none); with thumbnail, the Exif block also carries it as its thumbnail.
bool writeTaggedJpeg(const QString &path, const QImage &image, int orientation, const QString &model = {},
                     const QImage &thumbnail = {});
/// A RAW-like file: a minimal DNG whose only real picture is preview, embedded as its Exif
/// thumbnail, with the orientation given. Returns false when anything failed.
bool writeDngWithPreview(const QString &path, const QImage &preview, int orientation);

/// A RAF file whose only picture is the camera JPEG it carries: image, tagged with the
/// orientation given. Returns false when anything failed.
bool writeRafWithJpeg(const QString &path, const QImage &image, int orientation);

} // namespace Fixtures
