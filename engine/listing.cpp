// The listing of image files: which names are images, the walk of the folder tree with the
// reasons for folders that cannot be read, and the order of the listed files.

#include "engine/listing.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "rules/xpath.h"

namespace {

bool suffixIs(const QString &name, qsizetype from, QLatin1String suffix)
{
    return name.size() - from == suffix.size()
        && QStringView(name).mid(from).compare(suffix, Qt::CaseInsensitive) == 0;
}

bool isBasicImageName(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return false;
    const qsizetype from = dot + 1;
    return suffixIs(name, from, QLatin1String("jpg")) || suffixIs(name, from, QLatin1String("jpeg"))
        || suffixIs(name, from, QLatin1String("jpe")) || suffixIs(name, from, QLatin1String("jfif"))
        || suffixIs(name, from, QLatin1String("png"));
}

bool isImageName(const QString &name, bool moreTypes)
{
    return isBasicImageName(name) || (moreTypes && isMoreFileType(name));
}

/// Why an entry is not listed but reported.
enum class Problem : unsigned char { None, BadName, TooLong, NoAccess };

QString problemText(Problem problem)
{
    switch (problem) {
    case Problem::BadName:
        return QStringLiteral("文件名不是有效的 UTF-8 编码");
    case Problem::TooLong:
        return QStringLiteral("路径太长");
    case Problem::NoAccess:
        return QStringLiteral("无法访问");
    case Problem::None:
        break;
    }
    return QString();
}

/// Why a folder cannot be listed, from the errno of opening or reading it.
QString folderErrorText(int error)
{
    switch (error) {
    case ENAMETOOLONG:
        return QStringLiteral("路径太长");
    case ENOENT:
        return QStringLiteral("文件夹不存在");
    default:
        return QStringLiteral("无法读取文件夹");
    }
}

struct Entry {
    QString name;
    QString key; ///< the name lower-cased; left empty for an ASCII name, lowered while comparing
    QByteArray raw; ///< the name's bytes, kept only for a name that does not decode
    bool ascii;
    bool dir;
    Problem problem;
};

/// Compares the lower-cased names code unit by code unit. Most names are ASCII, whose lower case
/// is one code unit each: those are lowered on the fly instead of through a copy per entry.
int compareLowered(const Entry &a, const Entry &b)
{
    const QString &sa = a.ascii ? a.name : a.key;
    const QString &sb = b.ascii ? b.name : b.key;
    const auto lower = [](char16_t c, bool ascii) -> char16_t {
        return ascii && c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
    };
    const qsizetype n = qMin(sa.size(), sb.size());
    const char16_t *pa = reinterpret_cast<const char16_t *>(sa.constData());
    const char16_t *pb = reinterpret_cast<const char16_t *>(sb.constData());
    qsizetype i = 0;
    // Names of one folder mostly share a long start ("IMG_0"): equal units need no lowering,
    // and are passed over four at a time.
    for (; i + 4 <= n; i += 4) {
        quint64 wa, wb;
        std::memcpy(&wa, pa + i, sizeof wa);
        std::memcpy(&wb, pb + i, sizeof wb);
        if (wa != wb)
            break;
    }
    for (; i < n; ++i) {
        if (pa[i] == pb[i])
            continue;
        const char16_t ca = lower(pa[i], a.ascii);
        const char16_t cb = lower(pb[i], b.ascii);
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return sa.size() == sb.size() ? 0 : (sa.size() < sb.size() ? -1 : 1);
}

bool isAscii(const char *name, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        if (static_cast<unsigned char>(name[i]) >= 0x80)
            return false;
    }
    return true;
}

/// What a directory entry is, as the directory class of Qt sees it without QDir::System: a
/// folder, a file (a regular file, or a link to anything else that exists), or skipped (a
/// dangling link, a device, pipe or socket). Links are followed; the entry type of the
/// directory saves a status read for everything else.
enum class Kind { Skip, File, Dir, Unreadable };

Kind entryKind(int dirFd, const dirent *d)
{
    struct stat st;
    bool link = d->d_type == DT_LNK;
    if (d->d_type == DT_DIR)
        return Kind::Dir;
    if (d->d_type == DT_REG)
        return Kind::File;
    if (d->d_type == DT_UNKNOWN) {
        // Some file systems leave the type to a status read.
        if (::fstatat(dirFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? Kind::Skip : Kind::Unreadable;
        if (S_ISDIR(st.st_mode))
            return Kind::Dir;
        if (S_ISREG(st.st_mode))
            return Kind::File;
        link = S_ISLNK(st.st_mode);
    }
    if (!link)
        return Kind::Skip;
    if (::fstatat(dirFd, d->d_name, &st, 0) != 0) {
        // A link whose target is missing, or a loop of links: not an entry, as for Qt.
        return errno == ENOENT || errno == ELOOP || errno == ENOTDIR ? Kind::Skip : Kind::Unreadable;
    }
    return S_ISDIR(st.st_mode) ? Kind::Dir : Kind::File;
}

struct FolderId {
    quint64 device;
    quint64 inode;
    bool operator==(const FolderId &o) const { return device == o.device && inode == o.inode; }
};

size_t qHash(const FolderId &id, size_t seed = 0)
{
    return qHashMulti(seed, id.device, id.inode);
}

struct Walker {
    const XPath &settings;
    const std::function<void(const QFileInfo &)> &appendFile;
    const SearchProblem &reportProblem;
    bool moreTypes;
    const SearchProblemNative &reportNative;
    /// Every real folder entered during this search: links can reach a folder by many paths
    /// (two links to the same folder in each of n nested folders reach the last one 2^n ways).
    QSet<FolderId> entered;

    bool beyondDepth(int depth) const
    {
        return settings.LimitDepth && settings.PathDepth > 0 && settings.PathDepth < depth;
    }

    void report(const QString &path, const QString &reason, const QByteArray &native = {}) const
    {
        if (reportProblem)
            reportProblem(path, reason);
        if (reportNative)
            reportNative(native.isNull() ? QFile::encodeName(path) : native, reason);
    }

    /// Reads the entries of folder that the list needs: image files and folders, no hidden
    /// entries, each with its problem if it cannot be handled, in list order. false when the
    /// folder was searched before in this search; a problem with the folder itself goes to
    /// problem, to be reported before its entries.
    bool readFolder(const QString &folder, int depth, std::vector<Entry> &entries, QString &problem)
    {
        const QByteArray native = QFile::encodeName(folder);
        DIR *dir = ::opendir(native.constData());
        if (!dir) {
            problem = folderErrorText(errno);
            return false;
        }
        const int fd = ::dirfd(dir);
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            problem = folderErrorText(errno);
            ::closedir(dir);
            return false;
        }
        const FolderId id{quint64(st.st_dev), quint64(st.st_ino)};
        if (entered.contains(id)) {
            ::closedir(dir);
            return false;
        }
        entered.insert(id);

        // The length of the path of an entry, as the file system takes it, is this plus its name.
        const size_t prefixLength = size_t(native.size()) + (native.endsWith('/') ? 0 : 1);
        const bool subFoldersSearched = !beyondDepth(depth + 1);
        int readError = 0;
        for (;;) {
            errno = 0;
            const dirent *d = ::readdir(dir);
            if (!d) {
                readError = errno;
                break;
            }
            const char *raw = d->d_name;
            if (raw[0] == '.') // hidden, and "." and ".."
                continue;
            const Kind kind = entryKind(fd, d);
            if (kind == Kind::Skip)
                continue;
            const size_t length = std::strlen(raw);
            Entry e;
            e.ascii = isAscii(raw, length);
            e.dir = kind == Kind::Dir;
            e.problem = Problem::None;
            if (e.ascii) {
                e.name = QString::fromLatin1(raw, qsizetype(length));
            } else {
                e.name = QFile::decodeName(raw);
                // Invalid bytes decode to U+FFFD: under that name the entry cannot be opened,
                // or another entry would be.
                if (QFile::encodeName(e.name) != QByteArray::fromRawData(raw, qsizetype(length))) {
                    e.problem = Problem::BadName;
                    e.raw = QByteArray(raw, qsizetype(length));
                }
                e.key = e.name.toLower();
            }
            // Only what the list would show or search matters.
            if (e.dir ? !subFoldersSearched : !isImageName(e.name, moreTypes))
                continue;
            if (e.problem == Problem::None) {
                if (kind == Kind::Unreadable)
                    e.problem = Problem::NoAccess;
                else if (prefixLength + length >= PATH_MAX)
                    e.problem = Problem::TooLong;
            }
            entries.push_back(std::move(e));
        }
        ::closedir(dir);
        if (readError != 0)
            problem = folderErrorText(readError);
        // QDir's order for Name | IgnoreCase | DirsLast: files first, then by the lower-cased
        // name, the exact name breaking ties.
        std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
            if (a.dir != b.dir)
                return !a.dir;
            const int r = compareLowered(a, b);
            if (r != 0)
                return r < 0;
            // A name that is not valid UTF-8 can decode to the name of another entry.
            return a.name != b.name ? a.name < b.name : a.problem < b.problem;
        });
        return true;
    }

    static QString entryPath(const QString &folder, const Entry &item)
    {
        return (folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/')) + item.name;
    }

    /// The bytes of an entry's path where its name does not decode; null otherwise.
    static QByteArray nativePath(const QString &folder, const Entry &item)
    {
        if (item.raw.isNull())
            return QByteArray();
        return QFile::encodeName(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/')) + item.raw;
    }

    /// Without a depth limit: each real folder is searched at the first path that reaches it.
    void walk(const QString &folder, int depth)
    {
        if (beyondDepth(depth))
            return;
        std::vector<Entry> entries;
        QString problem;
        const bool fresh = readFolder(folder, depth, entries, problem);
        if (!problem.isEmpty())
            report(folder, problem);
        if (!fresh)
            return;
        for (const Entry &item : entries) {
            const QString path = entryPath(folder, item);
            if (item.problem != Problem::None)
                report(path, problemText(item.problem), nativePath(folder, item));
            else if (!item.dir)
                appendFile(QFileInfo(path));
            else
                walk(QFileInfo(path).absoluteFilePath(), depth + 1);
        }
    }

    /// One folder of a search under a depth limit.
    struct Node {
        QString path;
        int depth;
        QString problem;
        std::vector<Entry> entries;
        std::vector<int> children; ///< per entry: the node searched there, or -1
    };

    /// Under a depth limit a folder reached through a link can lie deeper on that path than on
    /// its own, and searched there first, the limit would cut its sub-folders that lie within
    /// it along the folder's own path. So every real folder is searched at its smallest depth
    /// (the first such path in list order): the folders are read breadth first, which meets
    /// each at its smallest depth first and, among paths of one depth, in list order; then the
    /// rows go out in list order.
    void walkShallowest(const QString &folder, int depth)
    {
        if (beyondDepth(depth))
            return;
        std::vector<Node> nodes;
        nodes.push_back(Node{folder, depth, {}, {}, {}});
        for (size_t at = 0; at < nodes.size(); ++at) {
            std::vector<Entry> entries;
            QString problem;
            const QString path = nodes[at].path;
            const int nodeDepth = nodes[at].depth;
            const bool fresh = readFolder(path, nodeDepth, entries, problem);
            nodes[at].problem = problem;
            if (!fresh)
                continue;
            std::vector<int> children(entries.size(), -1);
            for (size_t i = 0; i < entries.size(); ++i) {
                const Entry &item = entries[i];
                if (item.dir && item.problem == Problem::None && !beyondDepth(nodeDepth + 1)) {
                    children[i] = int(nodes.size());
                    nodes.push_back(Node{QFileInfo(entryPath(path, item)).absoluteFilePath(), nodeDepth + 1, {}, {}, {}});
                }
            }
            nodes[at].entries = std::move(entries);
            nodes[at].children = std::move(children);
        }
        emitRows(nodes, 0);
    }

    void emitRows(std::vector<Node> &nodes, int index)
    {
        Node &node = nodes[size_t(index)];
        if (!node.problem.isEmpty())
            report(node.path, node.problem);
        for (size_t i = 0; i < node.entries.size(); ++i) {
            const Entry &item = node.entries[i];
            if (item.problem != Problem::None)
                report(entryPath(node.path, item), problemText(item.problem), nativePath(node.path, item));
            else if (!item.dir)
                appendFile(QFileInfo(entryPath(node.path, item)));
            else if (node.children[i] >= 0)
                emitRows(nodes, node.children[i]);
        }
        // What has gone out is not needed again.
        std::vector<Entry>().swap(node.entries);
    }
};

} // namespace

bool isImageFile(const QFileInfo &info, bool moreTypes)
{
    return isImageName(info.fileName(), moreTypes);
}

bool isMoreFileType(const QString &name)
{
    static const char *const suffixes[] = {"heic", "heif", "avif", "cr2", "cr3", "nef", "nrw",
                                           "arw",  "sr2",  "srf",  "dng", "orf", "rw2", "pef",
                                           "raf",  "srw",  "mp4",  "mov", "m4v", "3gp"};
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return false;
    for (const char *suffix : suffixes) {
        if (suffixIs(name, dot + 1, QLatin1String(suffix)))
            return true;
    }
    return false;
}

void searchImageFolder(const QString &folder, int depth, const XPath &settings,
                       const std::function<void(const QFileInfo &)> &appendFile,
                       const SearchProblem &reportProblem, bool moreTypes,
                       const SearchProblemNative &reportNative)
{
    if (folder.isEmpty())
        return;
    Walker walker{settings, appendFile, reportProblem, moreTypes, reportNative, {}};
    if (settings.LimitDepth && settings.PathDepth > 0)
        walker.walkShallowest(folder, depth);
    else
        walker.walk(folder, depth);
}

bool searchableFolder(const QString &folder, QString *reason)
{
    const auto fail = [reason](const QString &text) {
        if (reason)
            *reason = text;
        return false;
    };
    if (folder.isEmpty())
        return fail(QStringLiteral("未指定源文件夹"));
    const QByteArray native = QFile::encodeName(folder);
    struct stat st;
    if (::stat(native.constData(), &st) != 0) {
        switch (errno) {
        case ENOENT:
        case ENOTDIR:
            return fail(QStringLiteral("源文件夹不存在"));
        case ENAMETOOLONG:
            return fail(QStringLiteral("源文件夹路径太长"));
        default:
            return fail(QStringLiteral("无法读取源文件夹"));
        }
    }
    if (!S_ISDIR(st.st_mode))
        return fail(QStringLiteral("源文件夹不是文件夹"));
    DIR *dir = ::opendir(native.constData());
    if (!dir)
        return fail(QStringLiteral("无法读取源文件夹"));
    ::closedir(dir);
    if (reason)
        reason->clear();
    return true;
}
