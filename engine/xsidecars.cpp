// Companion files: which endings are companions and whose photo they belong to, the index of a
// folder's companions, and their transfer after their photo.

#include "engine/xsidecars.h"

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "history/xjournal.h"
#include "engine/xtidypass.h"
#include "rules/xpath.h"
#include "platform/diskpath.h"
#include "platform/safetransfer.h"
#include "platform/trash.h"
#include "platform/win32.h"
#include "timesrc/takeout.h"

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

/// The stem of the original of an edited version: IMG_1234 for Apple's IMG_E1234, and a name
/// the file-name rule made for one ("20240305_183000_E") without its mark; empty for any other.
template <typename Text>
Text originalStemOf(const Text &stem)
{
    const auto underscore = stem.lastIndexOf('_');
    if (underscore < 0 || underscore + 1 >= stem.size() || stem.at(underscore + 1) != 'E')
        return Text();
    if (underscore + 2 == stem.size())
        return stem.left(underscore);
    for (auto i = underscore + 2; i < stem.size(); ++i) {
        if (stem.at(i) < '0' || stem.at(i) > '9')
            return Text();
    }
    return stem.left(underscore + 1) + stem.mid(underscore + 2);
}

/// The endings of companion files, in lower case.
const char *const companionEndings[] = {"xmp", "aae"};

/// The listed types by how strongly companions named after a stem belong to them: a raw file's
/// edits are kept beside it (a raw and a JPEG of one shot share them), then the pictures of
/// phones, then the other pictures, then movies (a phone's live photo keeps its edits beside
/// the picture). Each rank in the list's order (code-unit order of the lower-case suffix).
const char *const rawRank[] = {"arw", "cr2", "cr3", "dng", "nef", "nrw", "orf", "pef",
                               "raf", "rw2", "sr2", "srf", "srw", nullptr};
const char *const phoneRank[] = {"avif", "heic", "heif", nullptr};
const char *const imageRank[] = {"jfif", "jpe", "jpeg", "jpg", "png", nullptr};
const char *const movieRank[] = {"3gp", "m4v", "mov", "mp4", nullptr};
const char *const *const ownerRanks[] = {rawRank, phoneRank, imageRank, movieRank};
constexpr int rankCount = int(sizeof ownerRanks / sizeof ownerRanks[0]);

int rankOf(const QByteArray &lowerSuffix)
{
    for (int rank = 0; rank < rankCount; ++rank) {
        for (const char *const *s = ownerRanks[rank]; *s; ++s) {
            if (lowerSuffix == *s)
                return rank;
        }
    }
    return rankCount;
}

bool isCompanionEnding(const QByteArray &lowerSuffix)
{
    for (const char *ending : companionEndings) {
        if (lowerSuffix == ending)
            return true;
    }
    return false;
}

} // namespace

void XSidecarIndex::clear()
{
    m_folder.clear();
    m_listed = false;
    m_companions.clear();
    m_photos.clear();
}

void XSidecarIndex::load(const QByteArray &folder)
{
    if (!m_folder.isNull() && m_folder == folder)
        return;
    clear();
    m_folder = folder;
    DIR *dir = ::opendir(folder.constData());
    if (!dir)
        return;
    for (;;) {
        errno = 0;
        const dirent *d = ::readdir(dir);
        if (!d)
            break;
        if (d->d_type == DT_DIR)
            continue;
        const char *name = d->d_name;
        const char *dot = std::strrchr(name, '.');
        // "." and "..", and a name that is an ending alone, belong to no photo.
        if (!dot || dot == name)
            continue;
        const QByteArray lowerSuffix = QByteArray(dot + 1).toLower();
        const QByteArray key = QByteArray(name, qsizetype(dot - name) + 1) + lowerSuffix;
        if (isCompanionEnding(lowerSuffix))
            m_companions[key].append(QByteArray(name));
        else if (rankOf(lowerSuffix) < rankCount)
            m_photos.insert(key);
    }
    const bool complete = errno == 0;
    ::closedir(dir);
    if (!complete) {
        // Half a listing would miss companions: ask for the names one by one instead.
        m_companions.clear();
        m_photos.clear();
        return;
    }
    m_listed = true;
    // The photos only matter where companions are; most folders have none.
    if (m_companions.isEmpty())
        m_photos.clear();
    for (QList<QByteArray> &names : m_companions)
        std::sort(names.begin(), names.end());
}

QList<QByteArray> XSidecarIndex::companionNames(const QByteArray &base, const char *ending) const
{
    const QByteArray lower = base + '.' + ending;
    if (m_listed)
        return m_companions.value(lower);
    // Not listed: the two spellings programs write, asked for by name.
    return {base + '.' + QByteArray(ending).toUpper(), lower};
}

bool XSidecarIndex::ownedByAnother(const QByteArray &stem, const QByteArray &lowerSuffix) const
{
    const int rank = rankOf(lowerSuffix);
    for (int r = 0; r <= rank && r < rankCount; ++r) {
        for (const char *const *s = ownerRanks[r]; *s; ++s) {
            if (r == rank && QByteArray(*s) >= lowerSuffix)
                break;
            const QByteArray other = stem + '.' + *s;
            if (m_listed) {
                if (m_photos.contains(other))
                    return true;
                continue;
            }
            struct stat st;
            if (companionFile((m_folder + other).constData(), st)
                || companionFile((m_folder + stem + '.' + QByteArray(*s).toUpper()).constData(), st))
                return true;
        }
    }
    return false;
}

void XSidecars::find(const QString &photoPath, XSidecarIndex *index, bool editFiles, bool takeout,
                     const QString *knownTakeout)
{
    m_items.clear();
    const qsizetype slash = photoPath.lastIndexOf(QLatin1Char('/'));
    const QString name = photoPath.mid(slash + 1);
    m_photoName = name;
    if (takeout) {
        XTakeoutSidecar sidecar;
        if (!knownTakeout) {
            sidecar = findTakeoutSidecar(photoPath, true);
        } else {
            // Found by the read of the photo's times just before; one taken away meanwhile is
            // told when it is to follow (a companion gone has nothing left to lose).
            sidecar.strPath = *knownTakeout;
        }
        if (!sidecar.strPath.isEmpty())
            m_items.append({sidecar.strPath, sidecar.strPath.mid(sidecar.strPath.lastIndexOf(QLatin1Char('/')) + 1),
                            true, true});
    }
    if (!editFiles)
        return;
    const QString stem = stemOf(name);
    QByteArray path;
    if (name.isEmpty() || !toLocalPath(photoPath, path))
        return;
    // The names in the file-system form: "/" and "." are single bytes in UTF-8, never parts of
    // another character.
    const qsizetype byteSlash = path.lastIndexOf('/');
    const qsizetype byteDot = path.lastIndexOf('.');
    const QByteArray folder = path.left(byteSlash + 1);
    const QByteArray nameBytes = path.mid(byteSlash + 1);
    const QByteArray stemBytes = byteDot > byteSlash ? path.mid(byteSlash + 1, byteDot - byteSlash - 1) : nameBytes;
    const QByteArray lowerSuffix = byteDot > byteSlash ? path.mid(byteDot + 1).toLower() : QByteArray();

    XSidecarIndex single;
    XSidecarIndex &folderIndex = index ? *index : single;
    folderIndex.load(folder.isEmpty() ? QByteArrayLiteral("./") : folder);

    struct Form {
        const char *ending;
        bool afterName;
    };
    static const Form forms[] = {{"xmp", true}, {"xmp", false}, {"aae", false}};
    QList<QPair<quint64, quint64>> seen;
    int owner = -1; // whether this photo owns what is named after its stem: unknown yet
    for (const Form &form : forms) {
        // A photo without a suffix has no stem of its own: its name is its stem.
        if (!form.afterName && stem == name)
            continue;
        const QByteArray &base = form.afterName ? nameBytes : stemBytes;
        for (const QByteArray &found : folderIndex.companionNames(base, form.ending)) {
            // The listing may be older than the folder: each one is asked for before it counts.
            struct stat st;
            if (!companionFile((folder + found).constData(), st))
                continue;
            // Only asked when there is such a companion: most photos have none.
            if (!form.afterName && owner < 0)
                owner = folderIndex.ownedByAnother(stemBytes, lowerSuffix) ? 0 : 1;
            if (!form.afterName && owner == 0)
                break;
            // One file under two spellings (a file system that ignores case, a second link).
            const QPair<quint64, quint64> id(quint64(st.st_dev), quint64(st.st_ino));
            if (seen.contains(id))
                continue;
            seen.append(id);
            m_items.append({QFile::decodeName(folder + found), QFile::decodeName(found.mid(base.size())),
                            form.afterName});
        }
    }
    // An edited version of a phone's photo (IMG_E1234.HEIC) whose original is not beside it
    // takes the adjustment file of the original's name (IMG_1234.AAE) along, which keeps that
    // name: a movie never does (its still does).
    const QByteArray original = originalStemOf(stemBytes);
    if (original.isEmpty() || rankOf(lowerSuffix) >= rankCount - 1 || folderIndex.ownedByAnother(original, QByteArray()))
        return;
    for (const QByteArray &found : folderIndex.companionNames(original, "aae")) {
        struct stat st;
        if (!companionFile((folder + found).constData(), st))
            continue;
        const QPair<quint64, quint64> id(quint64(st.st_dev), quint64(st.st_ino));
        if (seen.contains(id))
            continue;
        seen.append(id);
        m_items.append({QFile::decodeName(folder + found), QFile::decodeName(found.mid(original.size())), false, false, true});
    }
}

QString XSidecars::target(int index, const QString &folderPrefix, const QString &photoName) const
{
    const Item &item = m_items.at(index);
    if (item.takeout)
        return folderPrefix + (photoName == m_photoName ? item.ending : takeoutSidecarNameFor(photoName));
    if (item.original) {
        // The original's stem where the new name still tells it, else the new name's own.
        const QString stem = stemOf(photoName);
        const QString original = originalStemOf(stem);
        return folderPrefix + (original.isEmpty() ? stem : original) + item.ending;
    }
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

bool XSidecars::clashAsOne(int fileExistsOpt) const
{
    return !m_items.isEmpty()
        && (fileExistsOpt == FileExistsSkip || fileExistsOpt == FileExistsRename || fileExistsOpt == FileExistsSkipSame);
}

QString XSidecars::follow(const QString &folderPrefix, const QString &photoName, bool keepSource, bool overwrite,
                          XTidyPass *pass) const
{
    XJournal *journal = pass ? pass->journal() : nullptr;
    QStringList stayed;
    for (int i = 0; i < m_items.size(); ++i) {
        const QString from = m_items.at(i).path;
        // A change the journal could not hold could not be undone: nothing more is changed.
        if (pass && pass->journalFailed()) {
            stayed << nameOf(from) + QStringLiteral("（无法写入撤销日志）");
            continue;
        }
        const QString to = target(i, folderPrefix, photoName);
        const QString toName = to.mid(folderPrefix.size());
        // Each companion's lines belong to its own intent, on disk before it moves; one that
        // stays is closed as given up. The photo's intent is the current one again after it.
        const int photoIntent = journal ? journal->intent() : 0;
        const int ownIntent = pass ? pass->companionIntent(from, to, keepSource) : 0;
        if (ownIntent < 0) {
            stayed << nameOf(from) + QStringLiteral("（无法写入撤销日志）");
            continue;
        }
        if (journal && ownIntent > 0)
            journal->setIntent(ownIntent);
        const auto back = qScopeGuard([journal, photoIntent, ownIntent] {
            if (journal && ownIntent > 0) {
                journal->recordNothing();
                journal->setIntent(photoIntent);
            }
        });
        const QByteArray folderBytes = QFile::encodeName(folderPrefix);
        const QByteArray nameBytes = QFile::encodeName(toName);
        // What the undo gives back, read before the companion is touched.
        const XJournalBefore before = XJournal::before(QFileInfo(from).absoluteFilePath());

        // Under overwrite the file in the way goes aside first, as the photo's did.
        XSetAside aside;
        struct stat st;
        if (overwrite && entryAt(to, st) && !S_ISDIR(st.st_mode)) {
            const int error = XSetAside::setAside(folderBytes, nameBytes, aside);
            if (error) {
                stayed << nameOf(from) + QStringLiteral("（") + reasonText(error) + QStringLiteral("）");
                continue;
            }
            // As for a photo: the undo finds the file set aside by this line, in the trash too.
            if (journal) {
                XFileState spare;
                readFileState(aside.path, spare, false);
                journal->recordAside(folderBytes + nameBytes, aside.path, spare);
            }
        }
        // In a journalled pass a copy is staged and its identity journalled before it has its
        // name, as the photo's: only that tells an undo the copy from a file of the same bytes.
        int error = 0;
        if (journal && journal->isOpen())
            error = pass->transferCompanion(from, to, !keepSource);
        else if (!(keepSource ? CopyFileW(widePath(from), widePath(to), TRUE)
                              : MoveFileExW(widePath(from), widePath(to), MOVEFILE_COPY_ALLOWED)))
            error = int(GetLastError());
        const bool done = error == 0;
        QString why;
        if (!done) {
            // A companion that another program took away meanwhile has nothing left to lose.
            if (error == ENOENT && !entryAt(from, st)) {
                if (!aside.path.isEmpty())
                    XSetAside::putBack(aside, folderBytes, nameBytes);
                continue;
            }
            why = reasonText(error);
            if (!aside.path.isEmpty()) {
                const int backError = XSetAside::putBack(aside, folderBytes, nameBytes);
                if (backError) {
                    why += QStringLiteral("；旧文件未能放回原名（%1），现保留为 %2")
                               .arg(reasonText(backError), QFile::decodeName(aside.path));
                }
            }
            stayed << nameOf(from) + QStringLiteral("（") + why + QStringLiteral("）");
            continue;
        }
        if (!aside.path.isEmpty()) {
            // The replaced file goes only once its replacement is on disk; until then a crash
            // leaves it set aside, and the next pass into this folder puts it back or reports it.
            if (flushFile(to) != 0) {
                const int flushError = errno;
                if (journal)
                    keepSource ? journal->recordCopied(before, to) : journal->recordMoved(before, to);
                stayed << nameOf(from)
                              + QStringLiteral("（已到新位置，但未能写入磁盘（%1），旧文件保留为 %2）")
                                    .arg(reasonText(flushError), QFile::decodeName(aside.path));
                continue;
            }
            // The "aside" line is on disk before the file goes to the trash, where only its
            // identity finds it after a power cut.
            if (journal && journal->isOpen() && journal->sync() != 0) {
                keepSource ? journal->recordCopied(before, to) : journal->recordMoved(before, to);
                stayed << nameOf(from) + QStringLiteral("（已到新位置，但无法写入撤销日志，旧文件保留为 %1）")
                                             .arg(QFile::decodeName(aside.path));
                continue;
            }
            // To the trash, where a file manager or an undo can restore it.
            const QString trashed = moveToTrashAs(QFile::decodeName(aside.path), to);
            if (trashed.isEmpty())
                XSetAside::discard(aside);
            else if (!aside.companion.isEmpty())
                ::unlink(aside.companion.constData());
            if (journal)
                journal->recordReplaced(to, trashed);
        }
        if (journal)
            keepSource ? journal->recordCopied(before, to) : journal->recordMoved(before, to);
    }
    if (stayed.isEmpty())
        return QString();
    return QStringLiteral("附属文件未能随照片整理：") + stayed.join(QStringLiteral("，"));
}
