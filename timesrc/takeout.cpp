// Google Photos' export sidecars: finding the one of a photo by the names the exports give it,
// and the moment it holds.
//
// A whole export is dated this way, one sidecar per photo, so the look costs what a second
// small file costs and little more: the folder is opened and listed once per pass and its
// names are asked for relative to it, an ASCII name (most are) is worked on as its bytes, and
// the member that dates the photo is read in place (takeoutjson.h).

#include "timesrc/takeout.h"

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/contents.h"
#include "timesrc/filetimes.h"
#include "timesrc/takeoutjson.h"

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
    bool bListed = false;      ///< aNames holds every name in it
    /// Its names: each name's hash with its two lowest bits the listing's kind of entry
    /// (XTakeoutEntry), sorted.
    std::vector<quint64> aNames;

    XTakeoutFolder() = default;
    XTakeoutFolder(const XTakeoutFolder &) = delete; // owns iFd
    XTakeoutFolder &operator=(const XTakeoutFolder &) = delete;
    ~XTakeoutFolder()
    {
        if (iFd >= 0)
            ::close(iFd);
    }
};

class XTakeoutFolders
{
public:
    /// Tells the passes apart, for what a thread keeps of the last one it worked for.
    const quint64 uPass = nextPass();

    /// The folder at path (file-system form, ending in "/"), opened and listed at the first ask.
    std::shared_ptr<const XTakeoutFolder> folder(const QByteArray &path);

private:
    static quint64 nextPass()
    {
        static std::atomic<quint64> s_passes{0};
        return ++s_passes;
    }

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

namespace {

/// The exports cut a sidecar's name to this many characters before ".json" (51 with it).
constexpr int kCutLength = 46;
/// A sidecar holds a few kilobytes; anything much larger is no sidecar.
constexpr qint64 kMaxSidecarSize = 256 * 1024;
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

/// The folder of the pass this thread works for, or, outside a pass, one that asks for its
/// names one by one.
std::shared_ptr<const XTakeoutFolder> folderOf(QStringView folder)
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

// The naming rules over a name's text: a QString for any name, or its bytes for an ASCII name,
// whose bytes are its characters one for one (so the cuts fall where they fall in the text).

QString textOf(const QString &text)
{
    return text;
}
QString textOf(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes);
}
QByteArray bytesOf(const QString &text)
{
    return QFile::encodeName(text);
}
const QByteArray &bytesOf(const QByteArray &bytes)
{
    return bytes;
}
char16_t unitAt(const QString &text, qsizetype i)
{
    return text.at(i).unicode();
}
char16_t unitAt(const QByteArray &bytes, qsizetype i)
{
    return char16_t((unsigned char)bytes.at(i));
}

template <typename Text>
struct Words;
template <>
struct Words<QString> {
    static QString supplemental() { return QStringLiteral(".supplemental-metadata"); }
    static QString json() { return QStringLiteral(".json"); }
    /// The endings an edited copy's stem gets, in the languages the exports are known to write.
    static const QStringList &edited()
    {
        static const QStringList endings = [] {
            QStringList list{QStringLiteral("-edited"), QStringLiteral("-bearbeitet"), QStringLiteral("-modifié")};
            // A name may come composed or decomposed (the accent as its own character).
            list << QStringLiteral("-modifié").normalized(QString::NormalizationForm_D);
            return list;
        }();
        return endings;
    }
};
template <>
struct Words<QByteArray> {
    static QByteArray supplemental() { return QByteArrayLiteral(".supplemental-metadata"); }
    static QByteArray json() { return QByteArrayLiteral(".json"); }
    /// The ASCII ones (an ASCII name cannot end in the French one).
    static const QList<QByteArray> &edited()
    {
        static const QList<QByteArray> endings{QByteArrayLiteral("-edited"),
                                               QByteArrayLiteral("-bearbeitet")};
        return endings;
    }
};

/// The name's stem and its suffix with the dot ("IMG_1", ".jpg"); no suffix without a dot.
template <typename Text>
void splitName(const Text &name, Text &stem, Text &suffix)
{
    const qsizetype dot = name.lastIndexOf('.');
    if (dot <= 0) {
        stem = name;
        suffix.clear();
    } else {
        stem = name.left(dot);
        suffix = name.mid(dot);
    }
}

/// A copy's counter at the end of a stem: "(1)" of "IMG_1(1)"; empty for none.
template <typename Text>
Text copyCounter(const Text &stem)
{
    if (!stem.endsWith(')'))
        return Text();
    const qsizetype open = stem.lastIndexOf('(');
    if (open <= 0 || open + 2 >= stem.size())
        return Text();
    for (qsizetype i = open + 1; i + 1 < stem.size(); ++i) {
        const char16_t unit = unitAt(stem, i);
        if (unit < u'0' || unit > u'9')
            return Text();
    }
    return stem.mid(open);
}

/// The names of one folder, as the pass's listing has them or asked for one by one.
class FolderLook
{
public:
    /// withBytes: a name found is read (fetch), for its moment; without, only its kind is asked.
    FolderLook(std::shared_ptr<const XTakeoutFolder> folder, bool withBytes)
        : m_folder(std::move(folder)), m_withBytes(withBytes)
    {
    }

    /// What the listing says name is; Unknown without a listing.
    XTakeoutEntry entry(const char *name, qsizetype size) const
    {
        if (!m_folder->bListed)
            return XTakeoutEntry::Unknown;
        const std::vector<quint64> &names = m_folder->aNames;
        const quint64 key = nameKey(name, size_t(size));
        const auto it = std::lower_bound(names.begin(), names.end(), key);
        return it != names.end() && (*it & ~quint64(3)) == key ? XTakeoutEntry(*it & 3) : XTakeoutEntry::Absent;
    }
    /// The listing has name, or there is no listing to ask: worth an open.
    bool mayHave(const char *name, qsizetype size) const { return entry(name, size) != XTakeoutEntry::Absent; }
    bool mayHave(const QByteArray &name) const { return mayHave(name.constData(), name.size()); }
    /// The folder's names are known from its listing.
    bool listed() const { return m_folder->bListed; }
    /// An entry named name may lie in the folder (without following a link): what the listing
    /// says, for a look that a read of the name settles.
    bool has(const QByteArray &name) const
    {
        struct stat st;
        return m_folder->bListed ? mayHave(name) : status(name, st, AT_SYMLINK_NOFOLLOW);
    }
    /// An entry named name lies in the folder now, for a name that rules a sidecar out: the
    /// listing only says where there is surely none (an entry may have gone since, an earlier
    /// row moved it, and two names may share a hash).
    bool holds(const QByteArray &name) const
    {
        struct stat st;
        return (!m_folder->bListed || mayHave(name)) && status(name, st, AT_SYMLINK_NOFOLLOW);
    }
    /// A regular file, or a link to one.
    bool isFile(const QByteArray &name) const { return isFile(name.constData(), name.size()); }
    bool isFile(const char *name, qsizetype size) const
    {
        const XTakeoutEntry kind = entry(name, size);
        struct stat st;
        return (kind == XTakeoutEntry::Regular || kind == XTakeoutEntry::Unknown) && status(name, size, st, 0)
            && S_ISREG(st.st_mode);
    }
    /// A sidecar name as the look needs it: read whole with withBytes (read), else only known
    /// to be a regular file (bytes stays empty). 1 found, 0 nothing there, -1 anything else.
    int fetch(const char *name, qsizetype size, QByteArray &bytes) const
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
    int fetch(const QByteArray &name, QByteArray &bytes) const { return fetch(name.constData(), name.size(), bytes); }
    /// A name found is read.
    bool withBytes() const { return m_withBytes; }

    /// Reads the sidecar name whole: 1 read, 0 nothing there, -1 anything else (no regular
    /// file, larger than a sidecar can be, a failed read). One open and one read for what the
    /// listing says is a regular file; one status read more for a link or without a listing.
    int read(const QByteArray &name, QByteArray &bytes) const
    {
        return read(name.constData(), name.size(), bytes);
    }
    /// The same for the size bytes of name, which end in a NUL.
    int read(const char *name, qsizetype size, QByteArray &bytes) const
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

private:
    bool status(const QByteArray &name, struct stat &st, int flags) const
    {
        return status(name.constData(), name.size(), st, flags);
    }
    /// name: size bytes that end in a NUL.
    bool status(const char *name, qsizetype size, struct stat &st, int flags) const
    {
        if (m_folder->iFd >= 0)
            return ::fstatat(m_folder->iFd, name, &st, flags) == 0;
        const QByteArray path = m_folder->baPath + QByteArray(name, size);
        return (flags ? ::lstat(path.constData(), &st) : ::stat(path.constData(), &st)) == 0;
    }

    std::shared_ptr<const XTakeoutFolder> m_folder;
    bool m_withBytes;
};

/// The sidecar's title names the photo named title (either may be composed or decomposed).
bool titleNames(const QByteArray &bytes, const QString &title)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonValue value = document.object().value(QStringLiteral("title"));
    return value.isString()
        && value.toString().normalized(QString::NormalizationForm_C) == title.normalized(QString::NormalizationForm_C);
}

/// The own sidecar of the photo named name, by the naming rules; empty for none.
template <typename Text>
Text ownSidecar(const Text &name, const FolderLook &names, QByteArray &sidecarBytes)
{
    Text stem, suffix;
    splitName(name, stem, suffix);
    const Text counter = copyCounter(stem);
    // The name the photo had before the export numbered its copy.
    const Text original = counter.isEmpty() ? name : stem.left(stem.size() - counter.size()) + suffix;
    const Text full = original + Words<Text>::supplemental();

    // The full name first, then each shorter cut down to NAME.EXT.json, then a cut into the name.
    std::vector<qsizetype> lengths;
    lengths.reserve(size_t(full.size() - original.size() + 2));
    for (qsizetype k = full.size(); k >= original.size(); --k)
        lengths.push_back(k);
    if (original.size() > kCutLength)
        lengths.push_back(kCutLength);
    // For an ASCII name with a listing, each candidate is looked up before it is made.
    char bytes[256];
    const bool inPlace = std::is_same_v<Text, QByteArray> && names.listed()
                      && full.size() + counter.size() + 5 <= qsizetype(sizeof bytes);
    const QByteArray fullBytes = inPlace ? bytesOf(full) : QByteArray();
    const QByteArray counterBytes = inPlace ? bytesOf(counter) : QByteArray();
    for (const qsizetype k : lengths) {
        if (inPlace) {
            std::memcpy(bytes, fullBytes.constData(), size_t(k));
            std::memcpy(bytes + k, counterBytes.constData(), size_t(counterBytes.size()));
            std::memcpy(bytes + k + counterBytes.size(), ".json", 5);
            if (!names.mayHave(bytes, k + counterBytes.size() + 5))
                continue;
        }
        const Text base = full.left(k);
        const Text candidate = base + counter + Words<Text>::json();
        const QByteArray local = bytesOf(candidate);
        if (!names.has(local))
            continue;
        // A shortened name that another file's own NAME.EXT.json is: it belongs to that file.
        if (k > original.size() && k < full.size() && names.holds(bytesOf(base)))
            continue;
        // Read here, relative to the folder, when it can be; what cannot be read is asked for.
        if (names.fetch(local, sidecarBytes) != 1 && !names.isFile(local))
            continue;
        // Cut inside the name, it could be any photo's whose name begins the same: its title
        // must name this one (as it was before the export numbered its copy, or with the
        // number), or it is another photo's and neither dates nor follows this one.
        if (k < original.size()) {
            const bool hadBytes = !sidecarBytes.isEmpty();
            if ((!hadBytes && names.read(local, sidecarBytes) != 1)
                || (!titleNames(sidecarBytes, textOf(original)) && !titleNames(sidecarBytes, textOf(name)))) {
                sidecarBytes.clear();
                continue;
            }
            if (!hadBytes && !names.withBytes())
                sidecarBytes.clear();
        }
        return candidate;
    }
    return Text();
}

/// The look of findTakeoutSidecar in the folder folderText (ending in "/"), for name.
template <typename Text>
XTakeoutSidecar findIn(const QString &folderText, const Text &name, const FolderLook &names, bool ownOnly,
                       bool commonTried)
{
    XTakeoutSidecar found;
    const auto take = [&](const Text &candidate, bool own) {
        found.strPath = folderText + textOf(candidate);
        found.bOwn = own;
    };
    Text stem, suffix;
    splitName(name, stem, suffix);
    // The names the exports give most photos, asked for first: no rule needs to be gone
    // through. The whole name cut to 46 characters before its counter and ".json", as the
    // exports cut (commonSidecar asked for them already with commonTried).
    if (!commonTried) {
        const Text counter = copyCounter(stem);
        const Text original = counter.isEmpty() ? name : stem.left(stem.size() - counter.size()) + suffix;
        // A cut inside the name needs its title checked, and a cut one may be another file's
        // own: those are left to the full rules below.
        const Text full = original + Words<Text>::supplemental();
        if (original.size() < kCutLength && full.size() > kCutLength) {
            // Cut to 46 after the name: unless a file of that very name lies beside it (whose
            // own NAME.EXT.json it then is).
            const Text base = full.left(kCutLength);
            const Text candidate = base + counter + Words<Text>::json();
            if (names.fetch(bytesOf(candidate), found.baBytes) == 1 && !names.holds(bytesOf(base))) {
                take(candidate, true);
                return found;
            }
            found.baBytes.clear();
        }
        if (full.size() <= kCutLength) {
            // Opened straight away: the open tells whether it is there, and reads it when it is.
            for (const Text &base : {full, original}) {
                const Text candidate = base + counter + Words<Text>::json();
                if (names.fetch(bytesOf(candidate), found.baBytes) == 1) {
                    take(candidate, true);
                    return found;
                }
            }
            found.baBytes.clear();
        }
    }
    Text own = ownSidecar(name, names, found.baBytes);
    if (!own.isEmpty()) {
        take(own, true);
        return found;
    }
    if (ownOnly)
        return found;
    // An edited copy shares the sidecar of the photo it was made from.
    for (const Text &ending : Words<Text>::edited()) {
        if (stem.size() > ending.size() && stem.endsWith(ending)) {
            const Text original = stem.left(stem.size() - ending.size()) + suffix;
            own = ownSidecar(original, names, found.baBytes);
            if (!own.isEmpty()) {
                take(own, false);
                return found;
            }
        }
    }
    return found;
}

bool asciiOnly(QStringView text)
{
    for (const QChar c : text) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

/// The sidecar names most photos have, tried first and built in place for an ASCII name:
/// NAME.EXT.supplemental-metadata.json and NAME.EXT.json (a copy's counter before ".json"),
/// and the whole name cut to 46 after NAME.EXT. The same names, in the same order, as the
/// first look of findIn: 1 when one was read (found then holds it), 0 when none was, -1 when
/// the name is too long to be built here (findIn then looks).
int commonSidecar(QStringView folder, QStringView name, const FolderLook &names, XTakeoutSidecar &found)
{
    static constexpr char kSupplementalBytes[] = ".supplemental-metadata";
    constexpr qsizetype supplementalSize = sizeof kSupplementalBytes - 1;
    char text[256];
    if (name.size() + supplementalSize + 8 > qsizetype(sizeof text))
        return -1;
    // The stem's copy counter "(1)", as copyCounter reads it: [open, stemEnd).
    const qsizetype dot = name.lastIndexOf(u'.');
    const qsizetype stemEnd = dot <= 0 ? name.size() : dot;
    qsizetype open = stemEnd;
    if (stemEnd > 0 && name.at(stemEnd - 1) == u')') {
        const qsizetype paren = name.left(stemEnd).lastIndexOf(u'(');
        if (paren > 0 && paren + 2 < stemEnd) {
            open = paren;
            for (qsizetype i = paren + 1; i + 1 < stemEnd; ++i) {
                if (name.at(i) < u'0' || name.at(i) > u'9')
                    open = stemEnd;
            }
        }
    }
    // text: the original name (without the counter), then ".supplemental-metadata".
    qsizetype length = 0;
    const auto put = [&](QStringView part) {
        for (const QChar c : part)
            text[length++] = char(c.unicode());
    };
    put(name.left(open));
    put(name.mid(stemEnd));
    const qsizetype original = length;
    std::memcpy(text + length, kSupplementalBytes, supplementalSize);
    const qsizetype full = original + supplementalSize;
    const QStringView counter = name.mid(open, stemEnd - open);
    // The candidate of base length k, ending in the counter and ".json".
    char candidate[256];
    const auto tryBase = [&](qsizetype k) {
        std::memcpy(candidate, text, size_t(k));
        qsizetype size = k;
        for (const QChar c : counter)
            candidate[size++] = char(c.unicode());
        std::memcpy(candidate + size, ".json", 6);
        size += 5;
        if (names.fetch(candidate, size, found.baBytes) != 1)
            return false;
        // The path made in one go: the folder's text, then the name's bytes as its characters.
        found.strPath = QString(folder.size() + size, Qt::Uninitialized);
        QChar *out = found.strPath.data();
        std::memcpy(static_cast<void *>(out), folder.data(), size_t(folder.size()) * sizeof(QChar));
        for (qsizetype i = 0; i < size; ++i)
            out[folder.size() + i] = QLatin1Char(candidate[i]);
        found.bOwn = true;
        return true;
    };
    if (original < kCutLength && full > kCutLength) {
        // Unless a file of the cut name itself lies beside it, whose own NAME.EXT.json it is.
        text[kCutLength] = '\0';
        if (tryBase(kCutLength)) {
            if (!names.holds(QByteArray(text, kCutLength)))
                return 1;
            found = XTakeoutSidecar();
        }
        std::memcpy(text + original, kSupplementalBytes, supplementalSize);
    }
    if (full <= kCutLength) {
        if (tryBase(full) || tryBase(original))
            return 1;
    }
    found.baBytes.clear();
    return 0;
}

/// The last moment a photo time may have: the end of next year (a clock a little ahead).
qint64 latestSeconds()
{
    // Worked out again only when the local year changed. Kept per thread, so that no thread
    // sees half of it.
    thread_local int yearKnown = 0;
    thread_local qint64 latest = 0;
    const int year = currentLocalYear();
    if (year != yearKnown) {
        latest = QDateTime(QDate(year + 2, 1, 1), QTime(0, 0), Qt::UTC).toSecsSinceEpoch() - 1;
        yearKnown = year;
    }
    return latest;
}

/// The moment as readTakeoutTime takes it: 0 is what the exports write for a time they do not
/// know; digital photos begin around 1990.
bool plausibleMoment(qint64 value, qint64 &seconds)
{
    constexpr qint64 k1990 = 631152000;
    if (value < k1990 || value > latestSeconds())
        return false;
    seconds = value;
    return true;
}

bool parseTakeoutTime(const QByteArray &bytes, qint64 &seconds);

} // namespace

XTakeoutSidecar findTakeoutSidecar(const QString &photoPath, bool ownOnly)
{
    const qsizetype slash = photoPath.lastIndexOf(QLatin1Char('/'));
    const QStringView folder = QStringView(photoPath).left(slash + 1);
    const QStringView name = QStringView(photoPath).mid(slash + 1);
    if (name.isEmpty() || name.endsWith(QLatin1String(".json"), Qt::CaseInsensitive))
        return XTakeoutSidecar();
    const FolderLook names(folderOf(folder), !ownOnly);
    if (!asciiOnly(name))
        return findIn(folder.toString(), name.toString(), names, ownOnly, false);
    XTakeoutSidecar found;
    const int common = commonSidecar(folder, name, names, found);
    if (common == 1)
        return found;
    return findIn(folder.toString(), name.toLatin1(), names, ownOnly, common == 0);
}

bool readTakeoutTime(const QString &path, qint64 &seconds)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const FolderLook folder(openFolder(QFile::encodeName(path.left(slash + 1)), false), true);
    QByteArray bytes;
    if (folder.read(QFile::encodeName(path.mid(slash + 1)), bytes) != 1)
        return false;
    return parseTakeoutTime(bytes, seconds);
}

namespace {

bool parseTakeoutTime(const QByteArray &bytes, qint64 &seconds)
{
    // Read in place when it can be told for certain (every sidecar as exported); whatever is
    // unusual, through Qt's parser.
    qint64 scanned = 0;
    switch (scanTakeoutTimestamp(bytes.constData(), bytes.size(), scanned)) {
    case TakeoutScan::Found:
        return plausibleMoment(scanned, seconds);
    case TakeoutScan::Absent:
        return false;
    case TakeoutScan::Unsure:
        break;
    }
    // The parser refuses what is cut short or damaged, and bytes that are not UTF-8.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonObject object = document.object();
    const QJsonValue taken = object.value(QStringLiteral("photoTakenTime")).toObject().value(QStringLiteral("timestamp"));
    qint64 value = 0;
    if (taken.isString()) {
        // Written as a string of digits; anything else in it is no timestamp.
        const QString text = taken.toString();
        if (text.isEmpty() || text.size() > 12)
            return false;
        for (const QChar c : text) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
        }
        value = text.toLongLong();
    } else if (taken.isDouble()) {
        const double number = taken.toDouble();
        if (!(number >= 0 && number < 1e12) || double(qint64(number)) != number)
            return false;
        value = qint64(number);
    } else {
        return false;
    }
    return plausibleMoment(value, seconds);
}

} // namespace

bool takeoutTime(const QString &photoPath, qint64 &seconds, XTakeoutSidecar *found)
{
    XTakeoutSidecar sidecar = findTakeoutSidecar(photoPath);
    const QByteArray bytes = std::move(sidecar.baBytes);
    sidecar.baBytes.clear();
    if (found)
        *found = sidecar;
    if (sidecar.strPath.isEmpty())
        return false;
    return bytes.isEmpty() ? readTakeoutTime(sidecar.strPath, seconds) : parseTakeoutTime(bytes, seconds);
}

QString takeoutSidecarNameFor(const QString &newPhotoName)
{
    return newPhotoName + QStringLiteral(".supplemental-metadata.json");
}
