#pragma once
// The bounds-checked reader of a movie's boxes (ISO media and QuickTime), and the capture time it
// finds in them. No metadata library here.

#include <QByteArray>
#include <QtGlobal>

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "timesrc/byteorder.h"

struct XCaptureInfo;

/// More boxes than this in one file: not a movie worth reading to the end.
constexpr int maxBoxes = 100000;

struct Box {
    char type[4];
    quint64 begin; ///< first byte of the payload
    quint64 end;   ///< one past the last byte of the box
};

/// A file read at any position, every read checked against its size. Movies are read through it,
/// and the pictures that RAW files embed.
class MovieFile
{
public:
    explicit MovieFile(const std::string &path)
    {
        // Only a regular file is a movie; a pipe is opened without waiting for a writer.
        m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        struct stat st;
        // Once it is known to be a file, its reads may wait for the disk again (some file
        // systems refuse a read that would have to wait).
        const int flags = m_fd >= 0 ? ::fcntl(m_fd, F_GETFL) : -1;
        if (flags >= 0 && ::fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0
            && ::fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
            m_size = quint64(st.st_size);
    }
    ~MovieFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    MovieFile(const MovieFile &) = delete;
    MovieFile &operator=(const MovieFile &) = delete;

    quint64 size() const { return m_size; }

    /// Reads exactly n bytes at pos; false when they are not all there.
    bool read(quint64 pos, void *buffer, size_t n)
    {
        if (m_fd < 0 || pos > m_size || n > m_size - pos)
            return false;
        size_t done = 0;
        while (done < n) {
            const ssize_t got = ::pread(m_fd, static_cast<char *>(buffer) + done, n - done, off_t(pos + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            done += size_t(got);
        }
        return true;
    }

    /// The box starting at pos, which must end by end; false when it does not fit or too many
    /// boxes were read already.
    bool box(quint64 pos, quint64 end, Box &box)
    {
        unsigned char header[16];
        if (++m_boxes > maxBoxes || pos > end || end - pos < 8 || !read(pos, header, 8))
            return false;
        std::memcpy(box.type, header + 4, 4);
        quint64 size = be32At(header);
        quint64 headerSize = 8;
        if (size == 1) {
            if (end - pos < 16 || !read(pos + 8, header + 8, 8))
                return false;
            size = be64At(header + 8);
            headerSize = 16;
        } else if (size == 0) {
            size = end - pos; // to the end of the file
        }
        if (size < headerSize || size > end - pos)
            return false;
        box.begin = pos + headerSize;
        box.end = pos + size;
        return true;
    }

    /// Calls visit for each child box of [begin, end), in order, until it returns false; stops at
    /// a damaged box. false when a box was damaged.
    template <typename Visit>
    bool children(quint64 begin, quint64 end, Visit visit)
    {
        for (quint64 pos = begin; pos < end;) {
            Box child;
            if (!box(pos, end, child))
                return false;
            if (!visit(child))
                return true;
            pos = child.end;
        }
        return true;
    }

    /// The payload of a box, or its first max bytes.
    QByteArray payload(const Box &box, quint64 max)
    {
        const quint64 n = qMin(box.end - box.begin, max);
        QByteArray bytes(qsizetype(n), Qt::Uninitialized);
        if (!read(box.begin, bytes.data(), size_t(n)))
            return QByteArray();
        return bytes;
    }

private:
    int m_fd = -1;
    quint64 m_size = 0;
    int m_boxes = 0;
};

/// Result of reading a file as a movie.
enum class MovieRead { NotMovie, Read, Failed };
MovieRead readMovieTime(const std::string &path, std::string &text, XCaptureInfo &info);
