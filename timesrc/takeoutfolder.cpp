// The folders of a pass's looks for export sidecars: each opened and listed once per pass, the
// listing kept as the hashes of the names' bytes with the kind of each entry, so that a name
// that is not there costs no system call and a regular file is read without a status read.

#include "timesrc/takeoutfolder.h"

#include <QFile>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/contents.h"
#include "timesrc/takeout.h"

XTakeoutFolder::~XTakeoutFolder()
{
    if (iFd >= 0)
        ::close(iFd);
}

quint64 XTakeoutFolders::nextPass()
{
    static std::atomic<quint64> s_passes{0};
    return ++s_passes;
}

namespace {

constexpr size_t kFoldersKept = 8;

/// The folders of the pass this thread works for (XTakeoutPassScope).
thread_local std::shared_ptr<XTakeoutFolders> t_passFolders;

/// A name's hash in a listing, its two lowest bits left for the kind of its entry.
quint64 nameKey(const char *name, size_t size)
{
    return quint64(std::hash<std::string_view>()(std::string_view(name, size))) & ~quint64(3);
}

/// A regular file read whole into buffer of capacity bytes, with one read: what a read of a
/// regular file returns short of what was asked is its end. -1 on an error.
ssize_t readRegular(int fd, char *buffer, size_t capacity)
{
    for (;;) {
        const ssize_t n = ::read(fd, buffer, capacity);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

/// Opens and lists folder; without a listing (it cannot be read whole) names are asked for one
/// by one.
std::shared_ptr<XTakeoutFolder> openFolder(const QByteArray &path, bool list)
{
    auto folder = std::make_shared<XTakeoutFolder>();
    folder->baPath = path;
    if (!list)
        return folder;
    const char *local = path.isEmpty() ? "./" : path.constData();
    folder->iFd = ::open(local, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The listing reads the folder just opened, not the path again.
    const int listFd = folder->iFd >= 0 ? ::fcntl(folder->iFd, F_DUPFD_CLOEXEC, 0) : -1;
    DIR *dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        return folder;
    }
    bool complete = true;
    for (;;) {
        errno = 0;
        const dirent *d = ::readdir(dir);
        if (!d) {
            complete = errno == 0;
            break;
        }
        const XTakeoutEntry entry = d->d_type == DT_REG                              ? XTakeoutEntry::Regular
                                  : d->d_type == DT_LNK || d->d_type == DT_UNKNOWN ? XTakeoutEntry::Unknown
                                                                                   : XTakeoutEntry::Other;
        folder->aNames.push_back(nameKey(d->d_name, std::strlen(d->d_name)) | quint64(entry));
    }
    ::closedir(dir);
    std::sort(folder->aNames.begin(), folder->aNames.end());
    folder->bListed = complete;
    if (!complete)
        folder->aNames.clear();
    return folder;
}

} // namespace

std::shared_ptr<const XTakeoutFolder> XTakeoutFolders::folder(const QByteArray &path)
{
    // The pass's readers come to a new folder at about the same time, and one listing serves
    // them all. The lock is not held while a folder is read: one on a share that stopped
    // answering holds up only the threads that need that folder.
    std::shared_ptr<Slot> slot;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < m_recent.size(); ++i) {
            if (m_recent[i]->baPath == path) {
                slot = m_recent[i];
                if (i > 0) {
                    m_recent.erase(m_recent.begin() + qsizetype(i));
                    m_recent.insert(m_recent.begin(), slot);
                }
                break;
            }
        }
        if (!slot) {
            slot = std::make_shared<Slot>();
            slot->baPath = path;
            m_recent.insert(m_recent.begin(), slot);
            if (m_recent.size() > kFoldersKept)
                m_recent.pop_back();
        }
    }
    std::call_once(slot->listed, [&slot] { slot->folder = openFolder(slot->baPath, true); });
    return slot->folder;
}

XTakeoutPassScope::XTakeoutPassScope(std::shared_ptr<XTakeoutFolders> folders)
    : m_folders(std::move(t_passFolders))
{
    // The scope keeps the folders of the scope it hides, the thread the new ones.
    t_passFolders = std::move(folders);
}

XTakeoutPassScope::~XTakeoutPassScope()
{
    t_passFolders = std::move(m_folders);
}

std::shared_ptr<XTakeoutFolders> XTakeoutPassScope::newPass()
{
    return std::make_shared<XTakeoutFolders>();
}

std::shared_ptr<XTakeoutFolders> XTakeoutPassScope::current()
{
    return t_passFolders;
}

namespace {

/// The folder a thread looked in last, of the pass it looked for: the next photo is most often
/// in it. Held weakly, so that it goes with its pass.
struct LastFolder {
    quint64 uPass = 0;
    QString strFolder;
    std::weak_ptr<const XTakeoutFolder> folder;
};
thread_local LastFolder t_lastFolder;

} // namespace

std::shared_ptr<const XTakeoutFolder> takeoutFolderOf(QStringView folder)
{
    XTakeoutFolders *const pass = t_passFolders.get();
    if (!pass)
        return openFolder(QFile::encodeName(folder.toString()), false);
    if (t_lastFolder.uPass == pass->uPass && t_lastFolder.strFolder == folder) {
        if (std::shared_ptr<const XTakeoutFolder> known = t_lastFolder.folder.lock())
            return known;
    }
    const QString text = folder.toString();
    std::shared_ptr<const XTakeoutFolder> found = pass->folder(QFile::encodeName(text));
    t_lastFolder = {pass->uPass, text, found};
    return found;
}

std::shared_ptr<const XTakeoutFolder> unlistedTakeoutFolder(const QByteArray &path)
{
    return openFolder(path, false);
}

bool XTakeoutFolderLook::listed() const
{
    return m_folder->bListed;
}

XTakeoutEntry XTakeoutFolderLook::entry(const char *name, qsizetype size) const
{
    if (!m_folder->bListed)
        return XTakeoutEntry::Unknown;
    const std::vector<quint64> &names = m_folder->aNames;
    const quint64 key = nameKey(name, size_t(size));
    const auto it = std::lower_bound(names.begin(), names.end(), key);
    return it != names.end() && (*it & ~quint64(3)) == key ? XTakeoutEntry(*it & 3) : XTakeoutEntry::Absent;
}

bool XTakeoutFolderLook::has(const QByteArray &name) const
{
    struct stat st;
    return m_folder->bListed ? mayHave(name) : status(name.constData(), name.size(), st, AT_SYMLINK_NOFOLLOW);
}

bool XTakeoutFolderLook::holds(const QByteArray &name) const
{
    struct stat st;
    return (!m_folder->bListed || mayHave(name)) && status(name.constData(), name.size(), st, AT_SYMLINK_NOFOLLOW);
}

bool XTakeoutFolderLook::isFile(const char *name, qsizetype size) const
{
    const XTakeoutEntry kind = entry(name, size);
    struct stat st;
    return (kind == XTakeoutEntry::Regular || kind == XTakeoutEntry::Unknown) && status(name, size, st, 0)
        && S_ISREG(st.st_mode);
}

int XTakeoutFolderLook::fetch(const char *name, qsizetype size, QByteArray &bytes) const
{
    if (m_withBytes)
        return read(name, size, bytes);
    bytes.clear();
    // What the listing says is a regular file is taken at its word: a companion that has
    // gone by the time it is to follow has nothing left to lose.
    switch (entry(name, size)) {
    case XTakeoutEntry::Absent:
        return 0;
    case XTakeoutEntry::Regular:
        return 1;
    case XTakeoutEntry::Other:
        return -1;
    case XTakeoutEntry::Unknown:
        break;
    }
    return isFile(name, size) ? 1 : -1;
}

int XTakeoutFolderLook::read(const char *name, qsizetype size, QByteArray &bytes) const
{
    bytes.clear();
    const XTakeoutEntry kind = entry(name, size);
    if (kind == XTakeoutEntry::Absent)
        return 0;
    // Not even opened: an open alone may wait, or do something, on a device or a pipe.
    if (kind == XTakeoutEntry::Other)
        return -1;
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    const int fd = m_folder->iFd >= 0
                     ? ::openat(m_folder->iFd, name, flags)
                     : ::open((m_folder->baPath + QByteArray(name, size)).constData(), flags);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    bool whole = false;
    if (kind == XTakeoutEntry::Regular) {
        // A name replaced since the listing by something that is no regular file fails the
        // read or reads nothing a sidecar holds (the open waited for nothing).
        thread_local std::unique_ptr<char[]> buffer(new char[size_t(kMaxSidecarSize) + 1]);
        const ssize_t got = readRegular(fd, buffer.get(), size_t(kMaxSidecarSize) + 1);
        whole = got >= 0 && got <= kMaxSidecarSize;
        if (whole)
            bytes = QByteArray(buffer.get(), qsizetype(got));
    } else {
        struct stat st;
        whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxSidecarSize;
        if (whole) {
            bytes.resize(qsizetype(st.st_size));
            whole = platform::readFull(fd, bytes.data(), size_t(bytes.size())) == ssize_t(bytes.size());
        }
    }
    ::close(fd);
    if (!whole)
        bytes.clear();
    return whole ? 1 : -1;
}

bool XTakeoutFolderLook::status(const char *name, qsizetype size, struct stat &st, int flags) const
{
    if (m_folder->iFd >= 0)
        return ::fstatat(m_folder->iFd, name, &st, flags) == 0;
    const QByteArray path = m_folder->baPath + QByteArray(name, size);
    return (flags ? ::lstat(path.constData(), &st) : ::stat(path.constData(), &st)) == 0;
}
