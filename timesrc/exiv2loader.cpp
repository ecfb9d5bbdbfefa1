// The one loader of the metadata library (Exiv2): its set-up, the look at a file's first bytes,
// the JPEG taken out of RAF and RW2 files, the opening by the kind's own reader, and the guard
// that turns every exception of the library into a result; also the capture dates it reads.

#include "timesrc/exiv2loader.h"

#include <exiv2/bmffimage.hpp>
#include <exiv2/cr2image.hpp>
#include <exiv2/exiv2.hpp>
#include <exiv2/jpgimage.hpp>
#include <exiv2/orfimage.hpp>
#include <exiv2/pngimage.hpp>
#include <exiv2/tiffimage.hpp>

#include <QString>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "timesrc/byteorder.h"
#include "timesrc/filekind.h"
#include "timesrc/moviebox.h"

namespace {

// Exiv2 logs warnings about damaged files to stderr by default; this program keeps no log.
// The keys are parsed once, too: building an ExifKey looks its tag up by name.
struct Exiv2Setup {
    Exiv2Setup()
        : image("Exif.Image.DateTime"),
          original("Exif.Photo.DateTimeOriginal"),
          digitized("Exif.Photo.DateTimeDigitized"),
          // By number: the offset tags are younger than some tables of tag names.
          offset(0x9010, "Photo"),
          offsetOriginal(0x9011, "Photo"),
          offsetDigitized(0x9012, "Photo"),
          make("Exif.Image.Make"),
          model("Exif.Image.Model")
    {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        // HEIF, AVIF and CR3 keep their Exif in ISO media boxes; Exiv2 reads them once asked to.
        Exiv2::enableBMFF(true);
        // The XMP toolkit must be set up before two threads could use it.
        Exiv2::XmpParser::initialize();
        xmpDates.emplace_back("Xmp.exif.DateTimeOriginal");
        xmpDates.emplace_back("Xmp.photoshop.DateCreated");
        xmpDates.emplace_back("Xmp.xmp.CreateDate");
    }
    const Exiv2::ExifKey image;
    const Exiv2::ExifKey original;
    const Exiv2::ExifKey digitized;
    const Exiv2::ExifKey offset;
    const Exiv2::ExifKey offsetOriginal;
    const Exiv2::ExifKey offsetDigitized;
    const Exiv2::ExifKey make;
    const Exiv2::ExifKey model;
    std::vector<Exiv2::XmpKey> xmpDates; ///< in the order they are taken
};

const Exiv2Setup &exiv2Setup()
{
    static const Exiv2Setup setup; // initialised once, thread-safely
    return setup;
}

std::string exifText(const Exiv2::ExifData &exif, const Exiv2::ExifKey &key)
{
    const auto it = exif.findKey(key);
    // Exifdatum::toString is empty for a tag without a value, where value() would throw.
    return it == exif.end() ? std::string() : it->toString();
}

/// Files up to this size are read whole, with one read, and handed to Exiv2 in memory. Its own
/// file reader opens a file three times and reads it in small steps through stdio, about twenty
/// system calls per photo, which on small photos costs more than the parsing; larger files go to
/// that reader, which reads only the parts it needs.
constexpr off_t wholeReadLimit = 256 * 1024;
/// The first bytes of a file, which tell its kind.
constexpr size_t headSize = 512;

} // namespace

/// A buffer of wholeReadLimit bytes and how many of them hold the file; for a larger file only
/// its first bytes, in head.
struct XFileBuffer {
    std::unique_ptr<Exiv2::byte[]> data;
    size_t size = 0;
    unsigned char head[headSize];
    size_t headLength = 0;
    const XExiv2Loader *pHolder = nullptr; ///< the loader whose picture reads data, if any
};

namespace {

enum class WholeRead { Read, UseFileReader, Empty, Failed };

/// Reads up to n bytes at pos, as many as there are; -1 on an error. The file was opened without
/// waiting, so that a pipe put in its place cannot hold the reader up; once it is known to be a
/// regular file, a file system that refuses a read that would wait is read waiting.
ssize_t readFully(int fd, void *buffer, size_t n, off_t pos)
{
    size_t done = 0;
    bool waiting = false;
    while (done < n) {
        const ssize_t got = ::pread(fd, static_cast<char *>(buffer) + done, n - done, pos + off_t(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !waiting) {
            waiting = true;
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
                continue;
        }
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += size_t(got);
    }
    return ssize_t(done);
}

/// The bytes of a regular file no larger than wholeReadLimit; of a larger one, UseFileReader and
/// its first bytes. Empty for an empty file; Failed for anything that is not a regular file or a
/// failed read: where Exiv2 would read no image either.
WholeRead readWhole(const std::string &path, XFileBuffer &file)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return WholeRead::Failed;
    WholeRead result = WholeRead::Failed;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (st.st_size == 0) {
            result = WholeRead::Empty;
        } else if (st.st_size > wholeReadLimit) {
            const ssize_t got = readFully(fd, file.head, headSize, 0);
            file.headLength = got > 0 ? size_t(got) : 0;
            result = got > 0 ? WholeRead::UseFileReader : WholeRead::Failed;
        } else {
            if (!file.data)
                file.data.reset(new Exiv2::byte[size_t(wholeReadLimit)]);
            // A file that shrinks meanwhile is taken as far as it goes; one that grows, as it was
            // when its size was read.
            const ssize_t got = readFully(fd, file.data.get(), size_t(st.st_size), 0);
            file.size = got > 0 ? size_t(got) : 0;
            result = got > 0 ? WholeRead::Read : got == 0 ? WholeRead::Empty : WholeRead::Failed;
        }
    }
    ::close(fd);
    return result;
}

/// An embedded picture larger than this is no preview of a RAW file.
constexpr quint64 maxEmbeddedJpeg = 64 * 1024 * 1024;

/// A file read whole in memory, or piece by piece from the disk.
class FileBytes
{
public:
    FileBytes(const unsigned char *data, size_t size) : m_data(data), m_size(size) {}
    explicit FileBytes(XMovieFile &file) : m_file(&file), m_size(file.size()) {}
    quint64 size() const { return m_size; }
    bool read(quint64 pos, void *buffer, size_t n)
    {
        if (m_file)
            return m_file->read(pos, buffer, n);
        if (pos > m_size || n > m_size - pos)
            return false;
        std::memcpy(buffer, m_data + pos, n);
        return true;
    }

private:
    XMovieFile *m_file = nullptr;
    const unsigned char *m_data = nullptr;
    quint64 m_size = 0;
};

/// The JPEG at [offset, offset + length) of file: true with its bytes when it is one.
bool embeddedJpeg(FileBytes &file, quint64 offset, quint64 length, std::vector<unsigned char> &jpeg)
{
    if (length < 4 || length > maxEmbeddedJpeg || offset > file.size() || length > file.size() - offset)
        return false;
    jpeg.resize(size_t(length));
    return file.read(offset, jpeg.data(), jpeg.size()) && jpeg[0] == 0xFF && jpeg[1] == 0xD8 && jpeg[2] == 0xFF;
}

/// The JPEG that a RAF or RW2 file carries, whose Exif holds the capture dates. Exiv2's readers
/// of these two kinds hand that picture to its reader chosen by content, so it is taken out here
/// and read as the JPEG it must be. 1 found, 0 the file has none, -1 damaged.
int rawJpeg(Kind kind, FileBytes &file, std::vector<unsigned char> &jpeg)
{
    if (kind == Kind::Raf) {
        // Fixed header: the offset and length of the JPEG, big-endian, at byte 84.
        unsigned char at[8];
        if (!file.read(84, at, 8))
            return -1;
        return embeddedJpeg(file, be32At(at), be32At(at + 4), jpeg) ? 1 : -1;
    }
    // RW2: a little-endian TIFF directory whose tag 0x2E (JpgFromRaw) holds the JPEG.
    unsigned char header[8], count[2], entry[12];
    if (!file.read(0, header, 8))
        return -1;
    const quint64 ifd = le32At(header + 4);
    if (!file.read(ifd, count, 2))
        return -1;
    const int entries = count[0] | (count[1] << 8);
    for (int i = 0; i < entries; ++i) {
        if (!file.read(ifd + 2 + 12 * quint64(i), entry, 12))
            return -1;
        if ((entry[0] | (entry[1] << 8)) == 0x2E)
            return embeddedJpeg(file, le32At(entry + 8), le32At(entry + 4), jpeg) ? 1 : -1;
    }
    return 0;
}

/// The reader of kind on io: none for a kind that is not read.
std::unique_ptr<Exiv2::Image> imageOf(Kind kind, Exiv2::BasicIo::AutoPtr io)
{
    switch (kind) {
    case Kind::Jpeg:
        return std::unique_ptr<Exiv2::Image>(new Exiv2::JpegImage(std::move(io), false));
    case Kind::Png:
        return std::unique_ptr<Exiv2::Image>(new Exiv2::PngImage(std::move(io), false));
    case Kind::Tiff:
        return std::unique_ptr<Exiv2::Image>(new Exiv2::TiffImage(std::move(io), false));
    case Kind::Cr2:
        return std::unique_ptr<Exiv2::Image>(new Exiv2::Cr2Image(std::move(io), false));
    case Kind::Orf:
        return std::unique_ptr<Exiv2::Image>(new Exiv2::OrfImage(std::move(io), false));
    case Kind::HeifFamily:
        return std::unique_ptr<Exiv2::Image>(new Exiv2::BmffImage(std::move(io), false));
    default:
        return nullptr;
    }
}

} // namespace

void XExiv2Loader::setUp()
{
    exiv2Setup();
}

XExiv2Loader::XExiv2Loader() = default;

XExiv2Loader::~XExiv2Loader()
{
    release();
}

void XExiv2Loader::release()
{
    m_image.reset();
    m_embedded.clear();
    if (m_pHeld)
        m_pHeld->pHolder = nullptr;
    m_pHeld = nullptr;
}

int XExiv2Loader::damaged()
{
    if (const char *name = ::kindName(m_kind))
        m_strError = QString::fromLatin1(name) + QStringLiteral(" 图像已损坏");
    return -1;
}

int XExiv2Loader::load(const std::string &path, bool bmff)
{
    release();
    m_kind = Kind::Unknown;
    m_strError.clear();
    const int code = shielded([&] { return open(path, bmff); });
    if (code != 0)
        release();
    return code;
}

int XExiv2Loader::open(const std::string &path, bool bmff)
{
    exiv2Setup();
    // A NUL would silently cut the name short and read some other file.
    if (path.find('\0') != std::string::npos)
        return -1;
    // One buffer per reading thread, kept from photo to photo: no allocation per photo.
    thread_local XFileBuffer shared;
    XFileBuffer *whole = &shared;
    if (shared.pHolder) {
        if (!m_ownBuffer)
            m_ownBuffer.reset(new XFileBuffer);
        whole = m_ownBuffer.get();
    }
    const WholeRead got = readWhole(path, *whole);
    if (got == WholeRead::Failed)
        return -1;
    if (got == WholeRead::Empty) {
        m_strError = QStringLiteral("文件是空的");
        return -1;
    }
    const bool inMemory = got == WholeRead::Read;
    m_kind = inMemory ? fileKind(whole->data.get(), qMin(whole->size, headSize))
                      : fileKind(whole->head, whole->headLength);
    // Unless asked, files in ISO media boxes are not read, as before their reader was
    // switched on; nor is a movie named as one.
    if (!bmff
        && (m_kind == Kind::HeifFamily || ((m_kind == Kind::IsoMovie || m_kind == Kind::QuickTime) && hasMovieSuffix(path))))
        return 1;
    Kind reader = m_kind; // the kind of the picture read
    Exiv2::BasicIo::AutoPtr io;
    if (m_kind == Kind::Rw2 || m_kind == Kind::Raf) {
        std::unique_ptr<XMovieFile> onDisk;
        if (!inMemory)
            onDisk.reset(new XMovieFile(path));
        FileBytes bytes = onDisk ? FileBytes(*onDisk) : FileBytes(whole->data.get(), whole->size);
        const int found = rawJpeg(m_kind, bytes, m_embedded);
        if (found < 0)
            return damaged();
        if (found == 0)
            return 1;
        io.reset(new Exiv2::MemIo(m_embedded.data(), long(m_embedded.size())));
        reader = Kind::Jpeg;
    } else if (inMemory) {
        io.reset(new Exiv2::MemIo(whole->data.get(), long(whole->size)));
        whole->pHolder = this;
        m_pHeld = whole;
    } else {
        // The path always names a local file: no URL handling of the path text.
        io.reset(new Exiv2::FileIo(path));
    }
    m_image = imageOf(reader, std::move(io));
    if (!m_image) {
        m_strError = refusalText(reader);
        return -1;
    }
    m_image->readMetadata();
    return 0;
}

int XExiv2Loader::readCaptureDates(std::string &image, std::string &original, std::string &digitized)
{
    if (!m_image)
        return -1;
    return shielded([&] {
        const Exiv2Setup &setup = exiv2Setup();
        const Exiv2::ExifData &exif = m_image->exifData();
        image = exifText(exif, setup.image);
        original = exifText(exif, setup.original);
        digitized = exifText(exif, setup.digitized);
        return 0;
    });
}

namespace {

void exifExtras(const Exiv2::ExifData &exif, XCaptureExtras &extras)
{
    const Exiv2Setup &setup = exiv2Setup();
    extras.offset = exifText(exif, setup.offset);
    extras.offsetOriginal = exifText(exif, setup.offsetOriginal);
    extras.offsetDigitized = exifText(exif, setup.offsetDigitized);
    extras.make = exifText(exif, setup.make);
    extras.model = exifText(exif, setup.model);
}

} // namespace

int XExiv2Loader::readExifBlock(const std::vector<unsigned char> &tiff, std::string &image, std::string &original,
                                std::string &digitized, XCaptureExtras &extras)
{
    extras = XCaptureExtras();
    exiv2Setup();
    return shielded([&] {
        const Exiv2Setup &setup = exiv2Setup();
        Exiv2::ExifData exif;
        Exiv2::ExifParser::decode(exif, tiff.data(), uint32_t(tiff.size()));
        image = exifText(exif, setup.image);
        original = exifText(exif, setup.original);
        digitized = exifText(exif, setup.digitized);
        exifExtras(exif, extras);
        return 0;
    });
}

int XExiv2Loader::readCaptureExtras(XCaptureExtras &extras)
{
    extras = XCaptureExtras();
    if (!m_image)
        return -1;
    return shielded([&] {
        const Exiv2Setup &setup = exiv2Setup();
        exifExtras(m_image->exifData(), extras);
        const Exiv2::XmpData &xmp = m_image->xmpData();
        for (const Exiv2::XmpKey &key : setup.xmpDates) {
            const auto it = xmp.findKey(key);
            if (it != xmp.end()) {
                extras.xmpDate = it->toString();
                if (!extras.xmpDate.empty())
                    break;
            }
        }
        return 0;
    });
}
