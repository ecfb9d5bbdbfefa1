// The folders of a pass's looks for export sidecars: each opened and listed once per pass, the
// listing kept as the hashes of the names' bytes with the kind of each entry, so that a name
// that is not there costs no system call and a regular file is read without a status read. A
// later pass takes an earlier pass's listing of a folder whose status says it has not changed.

#include "timesrc/takeoutfolder.h"

#include <QFile>
#include <QString>

#include <algorithm>
#include <map>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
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

/// A change to a folder within this long before it was listed may leave its times as they were
/// (they move with the clock's tick, FAT's by two seconds): such a listing is not kept.
constexpr qint64 kRacyNanoseconds = 3000000000LL;

/// File systems whose folders' status changes with every entry made, removed or renamed in them,
/// and keeps doing so across mounts: ext2 to ext4, XFS, Btrfs, F2FS, tmpfs. Elsewhere (FAT and
/// exFAT, whose root has no times at all; network and FUSE file systems, which other machines
/// change) a folder is listed again by each pass.
bool timesTellChanges(int fd)
{
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:     // ext2, ext3, ext4
    case 0x58465342: // XFS
    case 0x9123683E: // Btrfs
    case 0xF2F52010: // F2FS
    case 0x01021994: // tmpfs
        return true;
    default:
        return false;
    }
}

qint64 nanoseconds(const struct timespec &t)
{
    return qint64(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

/// The listings of earlier passes, by folder, kept while the folder's status says that its
/// entries have not changed since: its device, inode and both times as they were when it was
/// listed. A preview and the tidy after it, or a second preview, then list no folder twice.
/// Bounded: past kKeptNames names in all, the listings used longest ago go.
class KeptListings
{
public:
    static KeptListings &instance()
    {
        static KeptListings kept;
        return kept;
    }

    /// The listing of path kept for a folder whose status is st; null for none.
    std::shared_ptr<const std::vector<quint64>> find(const QByteArray &path, const struct stat &st)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_kept.find(path);
        if (it == m_kept.end())
            return nullptr;
        Kept &kept = it->second;
        if (kept.dev != st.st_dev || kept.ino != st.st_ino || kept.mtime != nanoseconds(st.st_mtim)
            || kept.ctime != nanoseconds(st.st_ctim)) {
            m_names -= kept.names->size();
            m_kept.erase(it);
            return nullptr;
        }
        kept.use = ++m_uses;
        return kept.names;
    }

    /// Keeps the listing of path, made from started on (the realtime clock) of a folder whose
    /// status before it was st; unless a change so shortly before could have gone unseen.
    void keep(const QByteArray &path, const struct stat &st, qint64 started,
              std::shared_ptr<const std::vector<quint64>> names)
    {
        const qint64 changed = std::max(nanoseconds(st.st_mtim), nanoseconds(st.st_ctim));
        if (started - changed < racyNanoseconds())
            return;
        const std::lock_guard<std::mutex> lock(m_mutex);
        Kept &kept = m_kept[path];
        if (kept.names)
            m_names -= kept.names->size();
        kept = {st.st_dev, st.st_ino, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim), std::move(names), ++m_uses};
        m_names += kept.names->size();
        if (m_names > kKeptNames)
            dropOldest();
    }

private:
    /// Some 32 MB of listings at most: a million photos and their sidecars, twice over.
    static constexpr size_t kKeptNames = size_t(1) << 22;

    struct Kept {
        dev_t dev = 0;
        ino_t ino = 0;
        qint64 mtime = 0, ctime = 0;
        std::shared_ptr<const std::vector<quint64>> names;
        quint64 use = 0;
    };

    static qint64 racyNanoseconds()
    {
        // A test trusts a folder it has just made.
        bool set = false;
        const int racy = qEnvironmentVariableIntValue("KADRELO_TAKEOUT_RACY_MS", &set);
        return set && racy >= 0 ? qint64(racy) * 1000000 : kRacyNanoseconds;
    }

    /// Drops the listings used longest ago, down to half the bound.
    void dropOldest()
    {
        std::vector<std::pair<quint64, QByteArray>> byUse;
        byUse.reserve(m_kept.size());
        for (const auto &[path, kept] : m_kept)
            byUse.emplace_back(kept.use, path);
        std::sort(byUse.begin(), byUse.end());
        for (const auto &[use, path] : byUse) {
            if (m_names <= kKeptNames / 2)
                break;
            const auto it = m_kept.find(path);
            m_names -= it->second.names->size();
            m_kept.erase(it);
        }
    }

    std::mutex m_mutex;
    std::map<QByteArray, Kept> m_kept;
    size_t m_names = 0;
    quint64 m_uses = 0;
};

/// Opens and lists folder; without a listing (it cannot be read whole) names are asked for one
/// by one. A folder that has not changed since an earlier pass listed it takes that listing.
std::shared_ptr<XTakeoutFolder> openFolder(const QByteArray &path, bool list)
{
    auto folder = std::make_shared<XTakeoutFolder>();
    folder->baPath = path;
    if (!list)
        return folder;
    const char *local = path.isEmpty() ? "./" : path.constData();
    folder->iFd = ::open(local, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    const bool keepable = folder->iFd >= 0 && ::fstat(folder->iFd, &st) == 0 && timesTellChanges(folder->iFd);
    if (keepable) {
        if (std::shared_ptr<const std::vector<quint64>> kept = KeptListings::instance().find(path, st)) {
            folder->pNames = std::move(kept);
            folder->bListed = true;
            return folder;
        }
    }
    struct timespec started;
    ::clock_gettime(CLOCK_REALTIME, &started);
    // The listing reads the folder just opened, not the path again.
    const int listFd = folder->iFd >= 0 ? ::fcntl(folder->iFd, F_DUPFD_CLOEXEC, 0) : -1;
    DIR *dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        return folder;
    }
    auto names = std::make_shared<std::vector<quint64>>();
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
        names->push_back(nameKey(d->d_name, std::strlen(d->d_name)) | quint64(entry));
    }
    ::closedir(dir);
    if (!complete)
        return folder;
    std::sort(names->begin(), names->end());
    folder->pNames = names;
    folder->bListed = true;
    if (keepable)
        KeptListings::instance().keep(path, st, nanoseconds(started), std::move(names));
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
    const std::vector<quint64> &names = *m_folder->pNames;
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
