// Google Photos' export sidecars: finding the one of a photo by the names the exports give it,
// and the moment it holds.
//
// A whole export is dated this way, one sidecar per photo, so the look costs what a second
// small file costs and little more: the folder is opened and listed once per pass and its
// names are asked for relative to it, an ASCII name (most are) is worked on as its bytes, and
// the member that dates the photo is read in place (takeoutjson.h). The folders and the look
// at their names are takeoutfolder.h's.

#include "timesrc/takeout.h"

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringList>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "timesrc/filetimes.h"
#include "timesrc/takeoutfolder.h"
#include "timesrc/takeoutjson.h"

namespace {

/// The exports cut a sidecar's name to this many characters before ".json" (51 with it).
constexpr int kCutLength = 46;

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
Text ownSidecar(const Text &name, const XTakeoutFolderLook &names, QByteArray &sidecarBytes)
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
XTakeoutSidecar findIn(const QString &folderText, const Text &name, const XTakeoutFolderLook &names, bool ownOnly,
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
int commonSidecar(QStringView folder, QStringView name, const XTakeoutFolderLook &names, XTakeoutSidecar &found)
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
    const XTakeoutFolderLook names(takeoutFolderOf(folder), !ownOnly);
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
    const XTakeoutFolderLook folder(unlistedTakeoutFolder(QFile::encodeName(path.left(slash + 1))), true);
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
