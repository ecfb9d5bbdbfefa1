// The byte-for-byte compare of two files declared in contents.h, in large sequential blocks.

#include "platform/contents.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/// Large enough for the kernel's read-ahead to stream a photo in a few reads, small enough to
/// stay in the cache while the two blocks are compared.
constexpr size_t kBlock = 1 << 20;

class Fd
{
public:
    Fd(const QByteArray &path, bool follow)
    {
        m_fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
    }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd = -1;
};

} // namespace

ssize_t platform::readFull(int fd, char *buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += size_t(n);
    }
    return ssize_t(done);
}

bool platform::sameBytes(const QByteArray &a, const QByteArray &b, bool followB)
{
    const Fd fa(a, true), fb(b, followB);
    struct stat sa, sb;
    if (fa.get() < 0 || fb.get() < 0 || ::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0)
        return false;
    if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size)
        return false;
    // The very same file holds the same bytes.
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino)
        return true;
    ::posix_fadvise(fa.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    ::posix_fadvise(fb.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // One buffer pair per thread, kept from clash to clash.
    thread_local std::unique_ptr<char[]> bufferA(new char[kBlock]);
    thread_local std::unique_ptr<char[]> bufferB(new char[kBlock]);
    off_t left = sa.st_size;
    while (left > 0) {
        const size_t want = size_t(left) < kBlock ? size_t(left) : kBlock;
        const ssize_t na = platform::readFull(fa.get(), bufferA.get(), want);
        const ssize_t nb = platform::readFull(fb.get(), bufferB.get(), want);
        if (na != ssize_t(want) || nb != ssize_t(want))
            return false;
        if (std::memcmp(bufferA.get(), bufferB.get(), want) != 0)
            return false;
        left -= off_t(want);
    }
    // A file that grew while it was read is not the same as one that did not.
    char extra;
    return platform::readFull(fa.get(), &extra, 1) == 0 && platform::readFull(fb.get(), &extra, 1) == 0;
}
