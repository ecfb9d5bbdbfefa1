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
#include <dirent.h>
#include <sys/stat.h>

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

/// What one thread knows of the last folder it looked in: its names, while the folder's
/// modification time says nothing came or went. A folder that changes (a move out of it) is
/// asked name by name instead.
struct FolderNames {
    QString folder;
    struct timespec mtime = {};
    bool listed = false;
    QSet<QString> names;
};

bool folderTime(const QByteArray &folder, struct timespec &mtime)
{
    struct stat st;
    if (::stat(folder.isEmpty() ? "." : folder.constData(), &st) != 0)
        return false;
    mtime = st.st_mtim;
    return true;
}

/// Whether an entry named name lies in folder (file-system form, ending in "/" or empty).
class NameLookup
{
public:
    explicit NameLookup(const QString &folder) : m_folder(folder), m_bytes(QFile::encodeName(folder))
    {
        thread_local FolderNames cache;
        struct timespec now = {};
        const bool timed = folderTime(m_bytes, now);
        if (timed && cache.listed && cache.folder == folder && cache.mtime.tv_sec == now.tv_sec
            && cache.mtime.tv_nsec == now.tv_nsec) {
            m_names = &cache.names;
            return;
        }
        // Listed once per folder; a folder seen changed since its listing is not listed again
        // (a move out of it changes it at every photo), but asked name by name.
        if (timed && cache.folder != folder) {
            cache = FolderNames();
            cache.folder = folder;
            cache.mtime = now;
            if (DIR *dir = ::opendir(m_bytes.isEmpty() ? "." : m_bytes.constData())) {
                cache.listed = true;
                for (;;) {
                    errno = 0;
                    const dirent *d = ::readdir(dir);
                    if (!d)
                        break;
                    cache.names.insert(QFile::decodeName(d->d_name));
                }
                if (errno != 0) {
                    cache.listed = false;
                    cache.names.clear();
                }
                ::closedir(dir);
            }
            if (cache.listed)
                m_names = &cache.names;
        }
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
    QByteArray m_bytes;
    const QSet<QString> *m_names = nullptr;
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

} // namespace

XTakeoutSidecar findTakeoutSidecar(const QString &photoPath, bool ownOnly)
{
    XTakeoutSidecar found;
    const qsizetype slash = photoPath.lastIndexOf(QLatin1Char('/'));
    const QString folder = photoPath.left(slash + 1);
    const QString name = photoPath.mid(slash + 1);
    if (name.isEmpty() || name.endsWith(kJson, Qt::CaseInsensitive))
        return found;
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
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxSidecarSize)
        return false;
    const QByteArray bytes = file.read(kMaxSidecarSize + 1);
    if (bytes.size() > kMaxSidecarSize)
        return false;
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

bool takeoutTime(const QString &photoPath, qint64 &seconds)
{
    const XTakeoutSidecar sidecar = findTakeoutSidecar(photoPath);
    return !sidecar.strPath.isEmpty() && readTakeoutTime(sidecar.strPath, seconds, sidecar.strTitle);
}

QString takeoutSidecarNameFor(const QString &newPhotoName)
{
    return newPhotoName + kSupplemental + kJson;
}
