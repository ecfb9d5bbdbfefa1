// Google Photos' export sidecars: finding the one of a photo by the names the exports give it,
// and the moment it holds.

#include "timesrc/takeout.h"

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSet>
#include <QStringList>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/// The exports cut a sidecar's name to this many characters before ".json" (51 with it).
constexpr int kCutLength = 46;
/// A sidecar holds a few kilobytes; anything much larger is no sidecar.
constexpr qint64 kMaxSidecarSize = 256 * 1024;

const QString kSupplemental = QStringLiteral(".supplemental-metadata");
const QString kJson = QStringLiteral(".json");

/// The endings an edited copy's stem gets, in the languages the exports are known to write.
QStringList editedEndings()
{
    static const QStringList endings = [] {
        QStringList list{QStringLiteral("-edited"), QStringLiteral("-bearbeitet"), QStringLiteral("-modifié")};
        // A name may come composed or decomposed (the accent as its own character).
        const QString decomposed = QStringLiteral("-modifié").normalized(QString::NormalizationForm_D);
        list << decomposed;
        return list;
    }();
    return endings;
}

/// The names of a folder as listed at one modification time.
struct FolderNames {
    struct timespec mtime = {};
    std::shared_ptr<const QSet<QString>> names;
};

bool folderTime(const QByteArray &folder, struct timespec &mtime)
{
    struct stat st;
    if (::stat(folder.isEmpty() ? "." : folder.constData(), &st) != 0)
        return false;
    mtime = st.st_mtim;
    return true;
}

/// The names of folder, listed once for all threads while its modification time says nothing
/// came or went; null when it cannot be listed. A folder seen changed since its listing (a move
/// out of it changes it at every photo) is not listed again but asked name by name.
std::shared_ptr<const QSet<QString>> folderNames(const QString &folder, const QByteArray &bytes)
{
    static std::mutex mutex;
    static std::map<QString, FolderNames> listed;
    struct timespec now = {};
    if (!folderTime(bytes, now))
        return nullptr;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        const auto it = listed.find(folder);
        if (it != listed.end()) {
            const bool same = it->second.mtime.tv_sec == now.tv_sec && it->second.mtime.tv_nsec == now.tv_nsec;
            return same ? it->second.names : nullptr;
        }
    }
    auto names = std::make_shared<QSet<QString>>();
    DIR *dir = ::opendir(bytes.isEmpty() ? "." : bytes.constData());
    if (!dir)
        return nullptr;
    bool complete = true;
    for (;;) {
        errno = 0;
        const dirent *d = ::readdir(dir);
        if (!d) {
            complete = errno == 0;
            break;
        }
        names->insert(QFile::decodeName(d->d_name));
    }
    ::closedir(dir);
    const std::lock_guard<std::mutex> lock(mutex);
    // A few folders are kept: a pass goes through its folders one after another.
    if (listed.size() >= 16)
        listed.clear();
    FolderNames &entry = listed[folder];
    entry.mtime = now;
    entry.names = complete ? std::shared_ptr<const QSet<QString>>(std::move(names)) : nullptr;
    return entry.names;
}

/// Whether an entry named name lies in folder: in the folder's listing, or asked for by name.
class NameLookup
{
public:
    explicit NameLookup(const QString &folder)
        : m_folder(folder), m_names(folderNames(folder, QFile::encodeName(folder)))
    {
    }

    bool has(const QString &name) const
    {
        if (m_names)
            return m_names->contains(name);
        struct stat st;
        return ::lstat(QFile::encodeName(m_folder + name).constData(), &st) == 0;
    }

private:
    QString m_folder;
    std::shared_ptr<const QSet<QString>> m_names;
};

/// A regular file, or a link to one.
bool sidecarFile(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

/// The name's stem and its suffix with the dot ("IMG_1", ".jpg"); no suffix without a dot.
void splitName(const QString &name, QString &stem, QString &suffix)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0) {
        stem = name;
        suffix.clear();
    } else {
        stem = name.left(dot);
        suffix = name.mid(dot);
    }
}

/// A copy's counter at the end of a stem: "(1)" of "IMG_1(1)"; empty for none.
QString copyCounter(const QString &stem)
{
    if (!stem.endsWith(QLatin1Char(')')))
        return QString();
    const qsizetype open = stem.lastIndexOf(QLatin1Char('('));
    if (open <= 0 || open + 2 >= stem.size())
        return QString();
    for (qsizetype i = open + 1; i + 1 < stem.size(); ++i) {
        if (!stem.at(i).isDigit() || stem.at(i).unicode() > 0x7f)
            return QString();
    }
    return stem.mid(open);
}

/// The own sidecar of the photo named name in folder, by the naming rules; empty for none.
/// title receives the name a cut sidecar's title must give (empty when any title will do).
QString ownSidecar(const QString &folder, const QString &name, const NameLookup &names, QString &title)
{
    QString stem, suffix;
    splitName(name, stem, suffix);
    const QString counter = copyCounter(stem);
    // The name the photo had before the export numbered its copy.
    const QString original = counter.isEmpty() ? name : stem.left(stem.size() - counter.size()) + suffix;
    const QString full = original + kSupplemental;

    // The full name first, then each shorter cut down to NAME.EXT.json, then a cut into the name.
    QList<qsizetype> lengths;
    for (qsizetype k = full.size(); k >= original.size(); --k)
        lengths << k;
    if (original.size() > kCutLength)
        lengths << kCutLength;
    for (const qsizetype k : lengths) {
        const QString base = full.left(k);
        const QString candidate = base + counter + kJson;
        if (!names.has(candidate))
            continue;
        // A shortened name that another file's own NAME.EXT.json is: it belongs to that file.
        if (k > original.size() && k < full.size() && names.has(base))
            continue;
        if (!sidecarFile(folder + candidate))
            continue;
        // Cut inside the name, it could be any photo's whose name begins the same: its title
        // must name this one.
        title = k < original.size() ? original : QString();
        return candidate;
    }
    return QString();
}

/// The last moment a photo time may have: the end of next year (a clock a little ahead).
qint64 latestSeconds()
{
    return QDateTime(QDate(QDate::currentDate().year() + 2, 1, 1), QTime(0, 0), Qt::UTC).toSecsSinceEpoch() - 1;
}

/// Reads the sidecar at path whole: 1 read, 0 nothing there, -1 anything else (no regular file,
/// larger than a sidecar can be, a failed read). One open, one status read and one read.
int readSidecarBytes(const QString &path, QByteArray &bytes)
{
    bytes.clear();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    struct stat st;
    bool whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxSidecarSize;
    if (whole) {
        bytes.resize(qsizetype(st.st_size));
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t got = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            done += got;
        }
        whole = done == bytes.size();
    }
    ::close(fd);
    if (!whole)
        bytes.clear();
    return whole ? 1 : -1;
}

bool parseTakeoutTime(const QByteArray &bytes, qint64 &seconds, const QString &expectedTitle);

} // namespace

XTakeoutSidecar findTakeoutSidecar(const QString &photoPath, bool ownOnly)
{
    XTakeoutSidecar found;
    const qsizetype slash = photoPath.lastIndexOf(QLatin1Char('/'));
    const QString folder = photoPath.left(slash + 1);
    const QString name = photoPath.mid(slash + 1);
    if (name.isEmpty() || name.endsWith(kJson, Qt::CaseInsensitive))
        return found;
    // The names the exports give most photos, asked for first: no listing of the folder needed.
    // The whole name cut to 46 characters before its counter and ".json", as the exports cut.
    {
        QString stem, suffix;
        splitName(name, stem, suffix);
        const QString counter = copyCounter(stem);
        const QString original = counter.isEmpty() ? name : stem.left(stem.size() - counter.size()) + suffix;
        // A cut inside the name needs its title checked, and a cut one may be another file's
        // own: those are left to the full rules below.
        const QString full = original + kSupplemental;
        if (original.size() < kCutLength && full.size() > kCutLength) {
            // Cut to 46 after the name: unless a file of that very name lies beside it (whose
            // own NAME.EXT.json it then is).
            const QString base = full.left(kCutLength);
            const QString candidate = base + counter + kJson;
            struct stat st;
            if (readSidecarBytes(folder + candidate, found.baBytes) == 1
                && ::lstat(QFile::encodeName(folder + base).constData(), &st) != 0) {
                found.strPath = folder + candidate;
                found.bOwn = true;
                return found;
            }
            found.baBytes.clear();
        }
        if (full.size() <= kCutLength) {
            // Opened straight away: the open tells whether it is there, and reads it when it is.
            for (const QString &base : {original + kSupplemental, original}) {
                const QString candidate = base + counter + kJson;
                if (readSidecarBytes(folder + candidate, found.baBytes) == 1) {
                    found.strPath = folder + candidate;
                    found.bOwn = true;
                    return found;
                }
            }
            found.baBytes.clear();
        }
    }
    const NameLookup names(folder);
    QString title;
    QString own = ownSidecar(folder, name, names, title);
    if (!own.isEmpty()) {
        found.strPath = folder + own;
        found.strTitle = title;
        found.bOwn = true;
        return found;
    }
    if (ownOnly)
        return found;
    // An edited copy shares the sidecar of the photo it was made from.
    QString stem, suffix;
    splitName(name, stem, suffix);
    for (const QString &ending : editedEndings()) {
        if (stem.size() > ending.size() && stem.endsWith(ending)) {
            const QString original = stem.left(stem.size() - ending.size()) + suffix;
            own = ownSidecar(folder, original, names, title);
            if (!own.isEmpty()) {
                found.strPath = folder + own;
                found.strTitle = title;
                return found;
            }
        }
    }
    return found;
}

bool readTakeoutTime(const QString &path, qint64 &seconds, const QString &expectedTitle)
{
    QByteArray bytes;
    if (readSidecarBytes(path, bytes) != 1)
        return false;
    return parseTakeoutTime(bytes, seconds, expectedTitle);
}

namespace {

bool parseTakeoutTime(const QByteArray &bytes, qint64 &seconds, const QString &expectedTitle)
{
    // The parser refuses what is cut short or damaged, and bytes that are not UTF-8.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonObject object = document.object();
    if (!expectedTitle.isEmpty()) {
        const QJsonValue title = object.value(QStringLiteral("title"));
        if (!title.isString()
            || title.toString().normalized(QString::NormalizationForm_C)
                   != expectedTitle.normalized(QString::NormalizationForm_C))
            return false;
    }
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
    // 0 is what the exports write for a time they do not know; digital photos begin around 1990.
    constexpr qint64 k1990 = 631152000;
    if (value < k1990 || value > latestSeconds())
        return false;
    seconds = value;
    return true;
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
    return bytes.isEmpty() ? readTakeoutTime(sidecar.strPath, seconds, sidecar.strTitle)
                           : parseTakeoutTime(bytes, seconds, sidecar.strTitle);
}

QString takeoutSidecarNameFor(const QString &newPhotoName)
{
    return newPhotoName + kSupplemental + kJson;
}
