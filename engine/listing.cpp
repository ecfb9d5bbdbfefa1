// The listing of image files: which names are images, the walk of the folder tree with the
// reasons for folders that cannot be read, and the order of the listed files.

#include "engine/listing.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QString>
#include <QtAlgorithms>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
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

/// The suffixes of the images listed without the phone and camera formats, lower case.
constexpr const char *kImageSuffixes[] = {"jpg", "jpeg", "jpe", "jfif", "png"};

bool isBasicImageName(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return false;
    return std::any_of(std::begin(kImageSuffixes), std::end(kImageSuffixes),
                       [&](const char *suffix) { return suffixIs(name, dot + 1, QLatin1String(suffix)); });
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

/// One entry of a folder; its name's bytes lie in the folder's Names.
struct Entry {
    quint32 offset;
    quint32 length;
    qint32 wide; ///< index of its decoded name and lowered key in Names::wide; -1 for an ASCII name
    bool dir;
    Problem problem;
};

/// A name that is not ASCII: decoded, and lower-cased once for the order.
struct WideName {
    QString name;
    QString key;
};

/// The names of one folder's entries: all their bytes in one buffer, a decoded form only for
/// the few that are not ASCII (an ASCII name is its own code units, and lowers in place).
struct Names {
    std::string bytes;
    std::vector<WideName> wide;

    const char *at(const Entry &e) const { return bytes.data() + e.offset; }
    QString name(const Entry &e) const
    {
        return e.wide >= 0 ? wide[size_t(e.wide)].name : QString::fromLatin1(at(e), qsizetype(e.length));
    }
};

char16_t lowerAscii(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
}

/// Compares two ASCII names by their lower case, byte by byte: the order of their lower-cased
/// code units. Names of one folder mostly share a long start ("IMG_0"): equal bytes need no
/// lowering, and are passed over eight at a time up to the first that differs.
inline int compareLoweredAscii(const char *pa, size_t na, const char *pb, size_t nb)
{
    const size_t n = std::min(na, nb);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const quint64 diff = qFromLittleEndian<quint64>(pa + i) ^ qFromLittleEndian<quint64>(pb + i);
        if (diff != 0) {
            i += size_t(qCountTrailingZeroBits(diff) / 8);
            break;
        }
    }
    for (; i < n; ++i) {
        if (pa[i] == pb[i])
            continue;
        const char16_t ca = lowerAscii(char16_t(pa[i]));
        const char16_t cb = lowerAscii(char16_t(pb[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return na == nb ? 0 : (na < nb ? -1 : 1);
}

/// The code units of a name, lowered or not: an ASCII name's bytes or a wide name's QString.
struct Units {
    const char *bytes;
    const char16_t *wide;
    qsizetype size;
    bool lower;
    char16_t at(qsizetype i) const { return wide ? wide[i] : (lower ? lowerAscii(char16_t(bytes[i])) : char16_t(bytes[i])); }
};

Units unitsOf(const Names &names, const Entry &e, bool lowered)
{
    if (e.wide < 0)
        return Units{names.at(e), nullptr, qsizetype(e.length), lowered};
    const QString &text = lowered ? names.wide[size_t(e.wide)].key : names.wide[size_t(e.wide)].name;
    return Units{nullptr, reinterpret_cast<const char16_t *>(text.constData()), text.size(), false};
}

int compareUnits(const Units &a, const Units &b)
{
    const qsizetype n = std::min(a.size, b.size);
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t ca = a.at(i);
        const char16_t cb = b.at(i);
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return a.size == b.size ? 0 : (a.size < b.size ? -1 : 1);
}

/// listedBefore for names of which one at least is not ASCII.
Q_NEVER_INLINE bool listedBeforeWide(const Names &names, const Entry &a, const Entry &b)
{
    const int r = compareUnits(unitsOf(names, a, true), unitsOf(names, b, true));
    if (r != 0)
        return r < 0;
    // A name that is not valid UTF-8 can decode to the name of another entry.
    const int exact = compareUnits(unitsOf(names, a, false), unitsOf(names, b, false));
    return exact != 0 ? exact < 0 : a.problem < b.problem;
}

/// QDir's order for Name | IgnoreCase | DirsLast: files first, then by the lower-cased name code
/// unit by code unit, the exact name breaking ties.
inline bool listedBefore(const Names &names, const Entry &a, const Entry &b)
{
    if (a.dir != b.dir)
        return !a.dir;
    if (a.wide >= 0 || b.wide >= 0)
        return listedBeforeWide(names, a, b);
    const int r = compareLoweredAscii(names.at(a), a.length, names.at(b), b.length);
    if (r != 0)
        return r < 0;
    return std::string_view(names.at(a), a.length) < std::string_view(names.at(b), b.length);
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

/// What a folder's files show: the folder's text as the list shows it and its bytes, made once
/// per folder rather than once per file.
struct ShownFolder {
    QString text;
    QByteArray native;
};

/// The entries of one folder that the list needs, in list order.
struct FolderList {
    Names names;
    std::vector<Entry> entries;
};

bool isImageAsciiName(const char *name, size_t length, bool moreTypes)
{
    // The suffix is what follows the last dot, as isBasicImageName takes it; the phone and
    // camera formats' longer list goes the general way.
    const std::string_view whole(name, length);
    const size_t dot = whole.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    // Every suffix either list holds has three or four letters.
    const size_t n = length - (dot + 1);
    if (n < 3 || n > 4)
        return false;
    char suffix[4];
    for (size_t i = 0; i < n; ++i)
        suffix[i] = char(lowerAscii(char16_t(name[dot + 1 + i])));
    const std::string_view lowered(suffix, n);
    if (std::any_of(std::begin(kImageSuffixes), std::end(kImageSuffixes), [&](const char *s) { return lowered == s; }))
        return true;
    return moreTypes && isMoreFileType(QString::fromLatin1(name, qsizetype(length)));
}

struct Walker {
    const XPath &settings;
    const std::function<void(const XListedFile &)> &appendFile;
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

    /// Adds the entry d of the folder to list when the list needs it: an image file or a folder
    /// to search, with its problem if it cannot be handled.
    void addEntry(const dirent *d, Kind kind, size_t prefixLength, bool subFoldersSearched, FolderList &list) const
    {
        const char *raw = d->d_name;
        const size_t length = std::strlen(raw);
        Entry e{quint32(list.names.bytes.size()), quint32(length), -1, kind == Kind::Dir, Problem::None};
        if (isAscii(raw, length)) {
            if (e.dir ? !subFoldersSearched : !isImageAsciiName(raw, length, moreTypes))
                return;
        } else {
            WideName wide{QFile::decodeName(raw), QString()};
            // Only what the list would show or search matters.
            if (e.dir ? !subFoldersSearched : !isImageName(wide.name, moreTypes))
                return;
            // Invalid bytes decode to U+FFFD: under that name the entry cannot be opened,
            // or another entry would be.
            if (QFile::encodeName(wide.name) != QByteArray::fromRawData(raw, qsizetype(length)))
                e.problem = Problem::BadName;
            wide.key = wide.name.toLower();
            e.wide = qint32(list.names.wide.size());
            list.names.wide.push_back(std::move(wide));
        }
        if (e.problem == Problem::None) {
            if (kind == Kind::Unreadable)
                e.problem = Problem::NoAccess;
            else if (prefixLength + length >= PATH_MAX)
                e.problem = Problem::TooLong;
        }
        list.names.bytes.append(raw, length);
        list.entries.push_back(e);
    }

    /// Reads the entries of folder that the list needs: image files and folders, no hidden
    /// entries, each with its problem if it cannot be handled, in list order. false when the
    /// folder was searched before in this search; a problem with the folder itself goes to
    /// problem, to be reported before its entries.
    bool readFolder(const QString &folder, int depth, FolderList &list, QString &problem)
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
            if (d->d_name[0] == '.') // hidden, and "." and ".."
                continue;
            const Kind kind = entryKind(fd, d);
            if (kind != Kind::Skip)
                addEntry(d, kind, prefixLength, subFoldersSearched, list);
        }
        ::closedir(dir);
        if (readError != 0)
            problem = folderErrorText(readError);
        const Names &names = list.names;
        std::sort(list.entries.begin(), list.entries.end(),
                  [&names](const Entry &a, const Entry &b) { return listedBefore(names, a, b); });
        return true;
    }

    static QString entryPath(const QString &folder, const QString &name)
    {
        return (folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/')) + name;
    }

    /// The bytes of an entry's path where its name does not decode; null otherwise.
    static QByteArray nativePath(const QString &folder, const FolderList &list, const Entry &item)
    {
        if (item.problem != Problem::BadName)
            return QByteArray();
        return QFile::encodeName(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'))
            + QByteArray(list.names.at(item), qsizetype(item.length));
    }

    /// What the files of folder show as their folder: the path of a file's path, as QFileInfo
    /// takes it apart.
    static ShownFolder shownFolder(const QString &folder)
    {
        ShownFolder shown{QFileInfo(entryPath(folder, QStringLiteral("x"))).path(), {}};
        shown.native = QFile::encodeName(shown.text);
        return shown;
    }

    /// The entries of one read folder in list order: its files handed over, its problems
    /// reported, and each sub-folder to search given to descend.
    template<typename Descend>
    void emitEntries(const QString &folder, const FolderList &list, Descend &&descend)
    {
        ShownFolder shown;
        for (size_t i = 0; i < list.entries.size(); ++i) {
            const Entry &item = list.entries[i];
            if (item.problem != Problem::None) {
                report(entryPath(folder, list.names.name(item)), problemText(item.problem),
                       nativePath(folder, list, item));
            } else if (!item.dir) {
                if (shown.text.isNull())
                    shown = shownFolder(folder);
                const QString *decoded = item.wide >= 0 ? &list.names.wide[size_t(item.wide)].name : nullptr;
                appendFile(XListedFile(folder, shown.text, shown.native, list.names.at(item), item.length, decoded));
            } else {
                descend(i, item);
            }
        }
    }

    /// Without a depth limit: each real folder is searched at the first path that reaches it.
    void walk(const QString &folder, int depth)
    {
        if (beyondDepth(depth))
            return;
        FolderList list;
        QString problem;
        const bool fresh = readFolder(folder, depth, list, problem);
        if (!problem.isEmpty())
            report(folder, problem);
        if (!fresh)
            return;
        emitEntries(folder, list, [&](size_t, const Entry &item) {
            walk(QFileInfo(entryPath(folder, list.names.name(item))).absoluteFilePath(), depth + 1);
        });
    }

    /// One folder of a search under a depth limit.
    struct Node {
        QString path;
        int depth;
        QString problem;
        FolderList list;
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
            FolderList list;
            QString problem;
            const QString path = nodes[at].path;
            const int nodeDepth = nodes[at].depth;
            const bool fresh = readFolder(path, nodeDepth, list, problem);
            nodes[at].problem = problem;
            if (!fresh)
                continue;
            std::vector<int> children(list.entries.size(), -1);
            for (size_t i = 0; i < list.entries.size(); ++i) {
                const Entry &item = list.entries[i];
                if (item.dir && item.problem == Problem::None && !beyondDepth(nodeDepth + 1)) {
                    children[i] = int(nodes.size());
                    nodes.push_back(Node{QFileInfo(entryPath(path, list.names.name(item))).absoluteFilePath(),
                                         nodeDepth + 1, {}, {}, {}});
                }
            }
            nodes[at].list = std::move(list);
            nodes[at].children = std::move(children);
        }
        emitRows(nodes, 0);
    }

    void emitRows(std::vector<Node> &nodes, int index)
    {
        if (!nodes[size_t(index)].problem.isEmpty())
            report(nodes[size_t(index)].path, nodes[size_t(index)].problem);
        // What has gone out is not needed again; the nodes may move as none are added now.
        const FolderList list = std::move(nodes[size_t(index)].list);
        const QString path = nodes[size_t(index)].path;
        const std::vector<int> children = std::move(nodes[size_t(index)].children);
        emitEntries(path, list, [&](size_t i, const Entry &) {
            if (children[i] >= 0)
                emitRows(nodes, children[i]);
        });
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

QString XListedFile::name() const
{
    return m_decoded ? *m_decoded : QString::fromLatin1(m_name, qsizetype(m_length));
}

QString XListedFile::filePath() const
{
    return Walker::entryPath(m_searched, name());
}

QFileInfo XListedFile::info() const
{
    return QFileInfo(filePath());
}

void searchImageFiles(const QString &folder, int depth, const XPath &settings,
                      const std::function<void(const XListedFile &)> &appendFile,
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

void searchImageFolder(const QString &folder, int depth, const XPath &settings,
                       const std::function<void(const QFileInfo &)> &appendFile,
                       const SearchProblem &reportProblem, bool moreTypes,
                       const SearchProblemNative &reportNative)
{
    searchImageFiles(
        folder, depth, settings, [&appendFile](const XListedFile &file) { appendFile(file.info()); },
        reportProblem, moreTypes, reportNative);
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
