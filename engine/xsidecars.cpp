#include "engine/xsidecars.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <string>
#include <sys/stat.h>

#include "engine/xtidypass.h"
#include "platform/win32.h"

namespace {

/// The status of path without following a link; false when nothing is there (or the path
/// cannot be spelt for the file system).
bool entryAt(const QString &path, struct stat &st)
{
    QByteArray local;
    return toLocalPath(path, local) && ::lstat(local.constData(), &st) == 0;
}

/// A file a companion can be: a regular file, or a link to one. path in the file-system form.
bool companionFile(const char *path, struct stat &st)
{
    if (::lstat(path, &st) != 0)
        return false;
    if (S_ISREG(st.st_mode))
        return true;
    struct stat target;
    return S_ISLNK(st.st_mode) && ::stat(path, &target) == 0 && S_ISREG(target.st_mode);
}

QString nameOf(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

/// The name without its last suffix: "IMG_1" for "IMG_1.CR2"; the whole name without a dot.
QString stemOf(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? name : name.left(dot);
}

/// The listed types by how strongly companions named after a stem belong to them: a raw file's
/// edits are kept beside it (a raw and a JPEG of one shot share them), then the pictures of
/// phones, then the other pictures, then movies (a phone's live photo keeps its edits beside
/// the picture).
// Each rank in the list's order (code-unit order of the lower-case suffix).
const char *const rawRank[] = {"arw", "cr2", "cr3", "dng", "nef", "nrw", "orf", "pef",
                               "raf", "rw2", "sr2", "srf", "srw", nullptr};
const char *const phoneRank[] = {"avif", "heic", "heif", nullptr};
const char *const imageRank[] = {"jfif", "jpe", "jpeg", "jpg", "png", nullptr};
const char *const movieRank[] = {"3gp", "m4v", "mov", "mp4", nullptr};
const char *const *const ownerRanks[] = {rawRank, phoneRank, imageRank, movieRank};
constexpr int rankCount = int(sizeof ownerRanks / sizeof ownerRanks[0]);

int rankOf(const QString &lowerSuffix)
{
    for (int rank = 0; rank < rankCount; ++rank) {
        for (const char *const *s = ownerRanks[rank]; *s; ++s) {
            if (lowerSuffix == QLatin1String(*s))
                return rank;
        }
    }
    return rankCount;
}

/// Another photo named stem in the folder comes before the photo name as the owner of the
/// companions named after the stem: one of a higher rank, or of the same rank and earlier in the
/// list's order. Those companions then go with that photo, never with two.
bool ownedByAnother(const QByteArray &stemPath, const QString &lowerSuffix)
{
    const int rank = rankOf(lowerSuffix);
    for (int r = 0; r <= rank && r < rankCount; ++r) {
        for (const char *const *s = ownerRanks[r]; *s; ++s) {
            const QByteArray other(*s);
            if (r == rank && QLatin1String(other) >= lowerSuffix)
                break;
            for (const QByteArray &form : {other, other.toUpper()}) {
                struct stat st;
                if (companionFile((stemPath + '.' + form).constData(), st))
                    return true;
            }
        }
    }
    return false;
}

} // namespace

void XSidecars::find(const QString &photoPath)
{
    m_items.clear();
    const qsizetype slash = photoPath.lastIndexOf(QLatin1Char('/'));
    const QString name = photoPath.mid(slash + 1);
    const QString stem = stemOf(name);
    QByteArray namePath;
    if (name.isEmpty() || !toLocalPath(photoPath, namePath))
        return;
    // Every look-up below is the photo's path in the file-system form, cut at the end of its
    // stem or kept whole, with an ASCII ending: no text conversion per name asked for.
    // "/" and "." are single bytes in UTF-8, never parts of another character.
    const qsizetype byteDot = namePath.lastIndexOf('.');
    const qsizetype stemLength = byteDot > namePath.lastIndexOf('/') ? byteDot : namePath.size();
    std::string path;
    path.reserve(size_t(namePath.size()) + 8);

    // The few spellings that programs write, asked for by name: a look-up of a name that is not
    // there costs far less than listing the folder for every photo. Both cases of the ending, as
    // cameras and phones write upper case and most programs lower case.
    struct Candidate {
        const char *ending;
        bool afterName;
    };
    static const Candidate candidates[] = {
        {".xmp", true}, {".XMP", true}, {".xmp", false}, {".XMP", false}, {".aae", false}, {".AAE", false},
    };
    QList<QPair<quint64, quint64>> seen;
    int owner = -1; // whether this photo owns what is named after its stem: unknown yet
    for (const Candidate &c : candidates) {
        // A photo without a suffix has no stem of its own: its name is its stem.
        if (!c.afterName && stem == name)
            continue;
        path.assign(namePath.constData(), size_t(c.afterName ? namePath.size() : stemLength));
        path.append(c.ending);
        struct stat st;
        if (!companionFile(path.c_str(), st))
            continue;
        // Only asked when there is such a companion: most photos have none.
        if (!c.afterName && owner < 0)
            owner = ownedByAnother(namePath.left(stemLength), name.mid(stem.size() + 1).toLower()) ? 0 : 1;
        if (!c.afterName && owner == 0)
            continue;
        const QPair<quint64, quint64> id(quint64(st.st_dev), quint64(st.st_ino));
        if (seen.contains(id))
            continue;
        seen.append(id);
        const QString ending = QLatin1String(c.ending);
        m_items.append({photoPath.left(slash + 1) + (c.afterName ? name : stem) + ending, ending, c.afterName});
    }
}

QString XSidecars::target(int index, const QString &folderPrefix, const QString &photoName) const
{
    const Item &item = m_items.at(index);
    return folderPrefix + (item.afterName ? photoName : stemOf(photoName)) + item.ending;
}

bool XSidecars::taken(const QString &folderPrefix, const QString &photoName) const
{
    for (int i = 0; i < m_items.size(); ++i) {
        struct stat st;
        if (entryAt(target(i, folderPrefix, photoName), st))
            return true;
    }
    return false;
}

QString XSidecars::follow(const QString &folderPrefix, const QString &photoName, bool keepSource,
                          bool overwrite) const
{
    QStringList stayed;
    for (int i = 0; i < m_items.size(); ++i) {
        const QString from = m_items.at(i).path;
        const QString to = target(i, folderPrefix, photoName);
        const QString toName = to.mid(folderPrefix.size());
        const QByteArray folderBytes = QFile::encodeName(folderPrefix);
        const QByteArray nameBytes = QFile::encodeName(toName);

        // Under overwrite the file in the way goes aside first, as the photo's did.
        XSetAside aside;
        struct stat st;
        if (overwrite && entryAt(to, st) && !S_ISDIR(st.st_mode)) {
            const int error = XTidyPass::setAside(folderBytes, nameBytes, aside);
            if (error) {
                stayed << nameOf(from) + QStringLiteral("（") + reasonText(error) + QStringLiteral("）");
                continue;
            }
        }
        const BOOL done = keepSource ? CopyFileW(widePath(from), widePath(to), TRUE)
                                     : MoveFileExW(widePath(from), widePath(to), MOVEFILE_COPY_ALLOWED);
        const int error = done ? 0 : int(GetLastError());
        QString why;
        if (!done) {
            // A companion that another program took away meanwhile has nothing left to lose.
            if (error == ENOENT && !entryAt(from, st)) {
                if (!aside.path.isEmpty())
                    XTidyPass::putBack(aside, folderBytes, nameBytes);
                continue;
            }
            why = reasonText(error);
            if (!aside.path.isEmpty()) {
                const int backError = XTidyPass::putBack(aside, folderBytes, nameBytes);
                if (backError) {
                    why += QStringLiteral("；旧文件未能放回原名（%1），现保留为 %2")
                               .arg(reasonText(backError), QFile::decodeName(aside.path));
                }
            }
        } else if (!aside.path.isEmpty()) {
            // The replaced file goes only once its replacement is on disk.
            if (flushFile(to) != 0) {
                why = QStringLiteral("已复制或移动，但未能写入磁盘（%1），旧文件保留为 %2")
                          .arg(reasonText(errno), QFile::decodeName(aside.path));
            } else {
                XTidyPass::discard(aside);
            }
        }
        if (!why.isEmpty())
            stayed << nameOf(from) + QStringLiteral("（") + why + QStringLiteral("）");
    }
    if (stayed.isEmpty())
        return QString();
    return QStringLiteral("附属文件未能随照片整理：") + stayed.join(QStringLiteral("，"));
}
