#pragma once
// The bounds-checked reader of a movie's boxes (ISO media and QuickTime), and the capture time it
// finds in them. No metadata library here.

#include <QByteArray>
#include <QtGlobal>

#include <cstddef>
#include <string>

struct XCaptureInfo;

/// One box of a file: its type and where its payload lies.
struct XBox {
    char type[4];
    quint64 begin; ///< first byte of the payload
    quint64 end;   ///< one past the last byte of the box
};

/// A file read at any position, every read checked against its size. Movies are read through it,
/// and the pictures that RAW files embed.
class XMovieFile
{
public:
    /// Opens the file at path (in the file-name encoding); a file that is no regular file, or
    /// empty, has size 0 and reads nothing.
    explicit XMovieFile(const std::string &path);
    ~XMovieFile();
    XMovieFile(const XMovieFile &) = delete;
    XMovieFile &operator=(const XMovieFile &) = delete;

    quint64 size() const { return m_size; }

    /// Reads exactly n bytes at pos; false when they are not all there.
    bool read(quint64 pos, void *buffer, size_t n);

    /// The box starting at pos, which must end by end; false when it does not fit or too many
    /// boxes were read already.
    bool box(quint64 pos, quint64 end, XBox &box);

    /// Calls visit for each child box of [begin, end), in order, until it returns false; stops at
    /// a damaged box. false when a box was damaged.
    template <typename Visit>
    bool children(quint64 begin, quint64 end, Visit visit)
    {
        for (quint64 pos = begin; pos < end;) {
            XBox child;
            if (!box(pos, end, child))
                return false;
            if (!visit(child))
                return true;
            pos = child.end;
        }
        return true;
    }

    /// The payload of a box, or its first max bytes.
    QByteArray payload(const XBox &box, quint64 max);

private:
    int m_fd = -1;
    quint64 m_size = 0;
    int m_boxes = 0;
};

/// Result of reading a file as a movie.
enum class MovieRead { NotMovie, Read, Failed };
/// The capture text of the movie at path (in the file-name encoding), as local
/// "yyyy:MM:dd hh:mm:ss" text, empty when the movie gives none; info receives the instant when
/// the text is the local wall time of one. NotMovie when the first box is damaged or names no
/// movie (a HEIF picture, say), Failed when the movie has no movie box.
MovieRead readMovieTime(const std::string &path, std::string &text, XCaptureInfo &info);
