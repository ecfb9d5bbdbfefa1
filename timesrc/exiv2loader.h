#pragma once
// The one way a file reaches the metadata library: a loader that looks at the file's first bytes,
// opens only a still picture with the library's reader of its own kind and turns every exception
// the library lets out into a result with its reason. Nothing of the library shows here.

#include <QString>

#include <memory>
#include <string>
#include <vector>

#include "timesrc/filekind.h"

namespace Exiv2 {
class Image;
}
struct XImageFacts;
struct XNameFileFacts;
struct XFileBuffer;

/// What the capture read takes from a picture besides its dates, each as stored, empty when absent.
struct XCaptureExtras {
    /// The UTC offsets of the dates (Exif.Photo.OffsetTimeOriginal, OffsetTimeDigitized and
    /// OffsetTime, the last for Exif.Image.DateTime), such as "+09:00".
    std::string offsetOriginal, offsetDigitized, offset;
    /// The camera (Exif.Image.Make and Exif.Image.Model).
    std::string make, model;
    /// The first date of the XMP packet of Xmp.exif.DateTimeOriginal, Xmp.photoshop.DateCreated
    /// and Xmp.xmp.CreateDate, in its ISO 8601 form ("2021-09-01T18:00:00+09:00").
    std::string xmpDate;
};

/// Loads the metadata of one still picture and reads from it; one loader per file read. Not for
/// use from two threads at once.
class XExiv2Loader
{
public:
    /// Sets the metadata library up once (quiet log, the readers of HEIF and similar files, the
    /// XMP toolkit, the keys read). The first load does it; call it first from the main thread to
    /// have it done before any other thread starts.
    static void setUp();

    XExiv2Loader();
    ~XExiv2Loader();
    XExiv2Loader(const XExiv2Loader &) = delete;
    XExiv2Loader &operator=(const XExiv2Loader &) = delete;

    /// Loads the metadata of the file at path, in the file-name encoding. Only a file whose first
    /// bytes name a still picture kind, whatever its name (JPEG, PNG, TIFF and the RAW formats
    /// built on it: CR2, ORF, RW2, RAF; with bmff HEIF, AVIF and CR3 too), is read, by the
    /// library's reader of that kind, so that none of its other readers (its video readers above
    /// all) ever runs on a file named as a photo. For RAF and RW2 the picture read is the JPEG
    /// that the file carries. Without bmff, HEIF, AVIF and CR3 and a movie named as one (.mp4,
    /// .mov, .m4v, .3gp) are left alone.
    /// 0 when loaded; 1 when the file holds nothing to read (left alone, or a RW2 without its
    /// JPEG); -1 when the file is of another kind, could not be read or is damaged (an exception
    /// the library lets out counts as damage), with the reason in errorMessage() where it is
    /// known. Never throws. A new load drops what the last one loaded.
    int load(const std::string &path, bool bmff);
    /// Why the last load or read failed, when that is known: a short Chinese text such as
    /// "文件内容是 Matroska 视频，不是图片" or "JPEG 图像已损坏"; empty otherwise.
    QString errorMessage() const { return m_strError; }
    /// The kind of still picture the last loaded file's first bytes name: "JPEG", "PNG", "TIFF",
    /// "CR2", "ORF", "RW2", "RAF" or "HEIF"; null for a file of any other kind, which no reader of
    /// pictures is to be given, and when the file could not be read.
    const char *kindName() const { return ::kindName(m_kind); }
    /// The first bytes name a kind of file that is no still picture read here: a movie, a GIF, ...
    bool isOtherKind() const { return m_kind != Kind::Unknown && !::kindName(m_kind); }

    /// The capture date texts of the loaded picture's Exif as stored (Exif.Image.DateTime,
    /// Exif.Photo.DateTimeOriginal, Exif.Photo.DateTimeDigitized), each empty when absent.
    /// 0, or -1 when nothing is loaded or the picture turns out damaged (errorMessage() says so).
    int readCaptureDates(std::string &image, std::string &original, std::string &digitized);
    /// The capture dates and extras (its XMP date aside) of an Exif block given as its TIFF
    /// bytes, such as one found through a HEIF file's item boxes: what the library's own reader
    /// of the kind did not find. 0, or -1 when the block is damaged. Needs no loaded picture.
    int readExifBlock(const std::vector<unsigned char> &tiff, std::string &image, std::string &original,
                      std::string &digitized, XCaptureExtras &extras);
    /// The offsets, the camera and the XMP date of the loaded picture. 0, or -1 when nothing is
    /// loaded or the picture turns out damaged.
    int readCaptureExtras(XCaptureExtras &extras);
    /// The orientation, camera model and the embedded picture best suited to iWanted pixels (the
    /// smallest at least that big, else the biggest) of the loaded picture: its Exif thumbnail,
    /// the previews of a RAW file and the JPEG inside a RAF or RW2 file all count. 0, or -1 when
    /// nothing is loaded or the picture turns out damaged (errorMessage() says so).
    int readFacts(XImageFacts &facts, int iWanted);
    /// What a pass names and groups the loaded picture by: its camera model, sub-second, file
    /// number and Apple's content identifier (see namefacts.h, where it is written). 0, or -1
    /// when nothing is loaded or the picture turns out damaged.
    int readNameFacts(XNameFileFacts &facts);

private:
    /// The work of load, which may throw.
    int open(const std::string &path, bool bmff);
    /// Runs work, which returns a result; an exception it lets out means a damaged file.
    template <typename Work>
    int shielded(Work work)
    {
        try {
            return work();
        } catch (...) {
        }
        return damaged();
    }
    /// -1, with the text of a damaged file of the loaded kind.
    int damaged();
    /// Drops the loaded picture and gives back the buffer it reads.
    void release();

    Kind m_kind = Kind::Unknown; ///< the kind the file's first bytes name
    QString m_strError;
    /// The JPEG of a RAF or RW2 file, which m_image reads: it outlives m_image.
    std::vector<unsigned char> m_embedded;
    /// A buffer of the loader's own, for a small file read while another loader on the same
    /// thread holds the thread's buffer.
    std::unique_ptr<XFileBuffer> m_ownBuffer;
    XFileBuffer *m_pHeld = nullptr; ///< the buffer m_image reads, when it reads one
    std::unique_ptr<Exiv2::Image> m_image;
};
