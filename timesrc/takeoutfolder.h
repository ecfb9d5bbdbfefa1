#pragma once
// The folders the looks for export sidecars (takeout.h) ask in: within a pass, each one opened
// once and listed once for all the pass's threads; and the look at one folder's names that the
// naming rules make, which asks the listing first and the disk only where it must.

#include <QByteArray>
#include <QStringView>
#include <QtGlobal>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

/// A sidecar holds a few kilobytes; anything much larger is no sidecar.
constexpr qint64 kMaxSidecarSize = 256 * 1024;

/// What a folder's listing says a name is.
enum class XTakeoutEntry : quint64 {
    Absent = 0,  ///< no entry of that name (or no listing: asked for on disk)
    Other = 1,   ///< a folder, a pipe, a device: no sidecar
    Regular = 2, ///< a regular file
    Unknown = 3, ///< a link, or a file system whose listing gives no kinds: its status tells
};

/// One folder as a pass sees it: opened once, listed once.
struct XTakeoutFolder {
    QByteArray baPath;         ///< the file-system form, ending in "/"
    int iFd = -1;              ///< the folder, names are opened relative to it; -1: by full path
    bool bListed = false;      ///< pNames holds every name in it
    /// Its names: each name's hash with its two lowest bits the listing's kind of entry
    /// (XTakeoutEntry), sorted; shared with the listings kept across passes.
    std::shared_ptr<const std::vector<quint64>> pNames;

    XTakeoutFolder() = default;
    XTakeoutFolder(const XTakeoutFolder &) = delete; // owns iFd
    XTakeoutFolder &operator=(const XTakeoutFolder &) = delete;
    ~XTakeoutFolder();
};

class XTakeoutFolders
{
public:
    /// Tells the passes apart, for what a thread keeps of the last one it worked for.
    const quint64 uPass = nextPass();

    /// The folder at path (file-system form, ending in "/"), opened and listed at the first ask.
    std::shared_ptr<const XTakeoutFolder> folder(const QByteArray &path);

private:
    static quint64 nextPass();

    /// A folder asked for, listed by the first thread that asks; the others asking for it wait
    /// for that listing, and those asking for other folders do not.
    struct Slot {
        QByteArray baPath;
        std::once_flag listed;
        std::shared_ptr<const XTakeoutFolder> folder;
    };
    std::mutex m_mutex;
    /// The last folders asked for, the latest first: a pass goes through its folders one after
    /// another, its readers a few rows apart, so a few descriptors are held at once at most.
    std::vector<std::shared_ptr<Slot>> m_recent;
};

/// The folder (text ending in "/") as the pass this thread works for (XTakeoutPassScope) sees
/// it; outside a pass, one whose names are asked for one by one.
std::shared_ptr<const XTakeoutFolder> takeoutFolderOf(QStringView folder);
/// The folder at path (file-system form, ending in "/") with its names asked for one by one.
std::shared_ptr<const XTakeoutFolder> unlistedTakeoutFolder(const QByteArray &path);

/// The names of one folder, as the pass's listing has them or asked for one by one.
class XTakeoutFolderLook
{
public:
    /// withBytes: a name found is read (fetch), for its moment; without, only its kind is asked.
    XTakeoutFolderLook(std::shared_ptr<const XTakeoutFolder> folder, bool withBytes)
        : m_folder(std::move(folder)), m_withBytes(withBytes)
    {
    }

    /// What the listing says name (size bytes that end in a NUL) is; Unknown without a listing.
    XTakeoutEntry entry(const char *name, qsizetype size) const;
    /// The listing has name, or there is no listing to ask: worth an open.
    bool mayHave(const char *name, qsizetype size) const { return entry(name, size) != XTakeoutEntry::Absent; }
    bool mayHave(const QByteArray &name) const { return mayHave(name.constData(), name.size()); }
    /// The folder's names are known from its listing.
    bool listed() const;
    /// An entry named name may lie in the folder (without following a link): what the listing
    /// says, for a look that a read of the name settles.
    bool has(const QByteArray &name) const;
    /// An entry named name lies in the folder now, for a name that rules a sidecar out: the
    /// listing only says where there is surely none (an entry may have gone since, an earlier
    /// row moved it, and two names may share a hash).
    bool holds(const QByteArray &name) const;
    /// A regular file, or a link to one.
    bool isFile(const QByteArray &name) const { return isFile(name.constData(), name.size()); }
    bool isFile(const char *name, qsizetype size) const;
    /// A sidecar name as the look needs it: read whole with withBytes (read), else only known
    /// to be a regular file (bytes stays empty). 1 found, 0 nothing there, -1 anything else.
    int fetch(const char *name, qsizetype size, QByteArray &bytes) const;
    int fetch(const QByteArray &name, QByteArray &bytes) const { return fetch(name.constData(), name.size(), bytes); }
    /// A name found is read.
    bool withBytes() const { return m_withBytes; }

    /// Reads the sidecar name whole: 1 read, 0 nothing there, -1 anything else (no regular
    /// file, larger than a sidecar can be, a failed read). One open and one read for what the
    /// listing says is a regular file; one status read more for a link or without a listing.
    int read(const QByteArray &name, QByteArray &bytes) const { return read(name.constData(), name.size(), bytes); }
    /// The same for the size bytes of name, which end in a NUL.
    int read(const char *name, qsizetype size, QByteArray &bytes) const;

private:
    /// name: size bytes that end in a NUL.
    bool status(const char *name, qsizetype size, struct stat &st, int flags) const;

    std::shared_ptr<const XTakeoutFolder> m_folder;
    bool m_withBytes;
};
