// The plan of a pass's groups and bursts: the rows' names first (which may belong together),
// then their times and, where names do not settle it, what the files themselves say (Apple's
// content identifier, the sub-second of a burst).

#include "engine/xgroups.h"

#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "engine/phototimes.h"
#include "engine/xprediction.h"
#include "rules/namerule.h"
#include "rules/pathtext.h"
#include "rules/xpath.h"
#include "timesrc/filetimes.h"
#include "timesrc/namefacts.h"

namespace {

enum Kind { KindOther, KindRaw, KindStill, KindMovie };

Kind kindOf(const QString &name)
{
    const QString suffix = fileSuffix(name).toLower();
    static const QSet<QString> raws = {".cr2", ".cr3", ".nef", ".nrw", ".arw", ".dng", ".orf", ".rw2", ".raf", ".pef", ".srw"};
    static const QSet<QString> stills = {".jpg", ".jpeg", ".heic", ".heif", ".avif", ".png"};
    static const QSet<QString> movies = {".mov", ".mp4", ".m4v"};
    if (raws.contains(suffix))
        return KindRaw;
    if (stills.contains(suffix))
        return KindStill;
    if (movies.contains(suffix))
        return KindMovie;
    return KindOther;
}

/// The stem an edited version shares with its original: Apple writes IMG_E1234 for IMG_1234.
QString baseStem(const QString &stem, bool *edited)
{
    *edited = false;
    const qsizetype underscore = stem.lastIndexOf(QLatin1Char('_'));
    if (underscore < 0 || underscore + 2 >= stem.size() || stem.at(underscore + 1) != QLatin1Char('E'))
        return stem;
    for (qsizetype i = underscore + 2; i < stem.size(); ++i) {
        if (!stem.at(i).isDigit())
            return stem;
    }
    *edited = true;
    return stem.left(underscore + 1) + stem.mid(underscore + 2);
}

/// The key rows that may belong together share: their folder and their base stem.
QString groupKey(const QString &path, bool *edited)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString name = path.mid(slash + 1);
    return path.left(slash + 1) + baseStem(fileStem(name), edited);
}

} // namespace

/// One row as the plan sees it.
struct XGroupRow {
    int index = 0;
    QString path;
    QString name;
    Kind kind = KindOther;
    bool edited = false;
    SYSTEMTIME folderTime = {};
    qint64 seconds = 0;      ///< the folder time as local wall seconds
    QString sub;             ///< the destination folder text
    int group = -1;          ///< the index (into rows) of the one it follows; itself for a leader
    XNameFileFacts facts;
};

namespace {

const XNameFileFacts &factsOf(XGroupRow &row, bool moreTypes)
{
    if (!row.facts.bRead)
        row.facts = readNameFacts(row.path, moreTypes);
    return row.facts;
}

/// Reads the facts of rows, on up to four threads when there are many (one loader each).
void readFactsOf(const std::vector<XGroupRow *> &rows, bool moreTypes)
{
    const size_t threads = rows.size() < 16 ? 1 : std::min<size_t>(4, std::max(1u, std::thread::hardware_concurrency()));
    std::atomic<size_t> next{0};
    const auto work = [&] {
        for (size_t i = next++; i < rows.size(); i = next++)
            rows[i]->facts = readNameFacts(rows[i]->path, moreTypes);
    };
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t)
        helpers.emplace_back(work);
    work();
    for (std::thread &helper : helpers)
        helper.join();
}

/// Live Photos by Apple's content identifier, in folders holding both stills and movies: a
/// movie whose name does not match still goes with its still.
void pairByContentId(std::vector<XGroupRow> &rows, const QSet<QString> &movieFolders, bool moreTypes)
{
    QHash<QString, int> stillById;
    for (int r = 0; r < int(rows.size()); ++r) {
        XGroupRow &row = rows[size_t(r)];
        const QString folder = row.path.left(row.path.lastIndexOf(QLatin1Char('/')) + 1);
        if (row.kind != KindStill || !movieFolders.contains(folder) || row.edited)
            continue;
        const QString id = factsOf(row, moreTypes).strContentId;
        if (!id.isEmpty() && !stillById.contains(id))
            stillById.insert(id, row.group >= 0 ? row.group : r);
    }
    for (int r = 0; r < int(rows.size()) && !stillById.isEmpty(); ++r) {
        XGroupRow &row = rows[size_t(r)];
        if (row.kind != KindMovie)
            continue;
        const QString id = factsOf(row, moreTypes).strContentId;
        const auto it = stillById.constFind(id);
        if (id.isEmpty() || it == stillById.constEnd())
            continue;
        row.group = it.value();
        rows[size_t(it.value())].group = it.value();
    }
}

/// A still leads before a movie, a RAW before a still, an original before its edited version.
int leadRank(const XGroupRow &row)
{
    int rank = row.kind == KindRaw ? 0 : row.kind == KindStill ? 1 : 2;
    return rank * 2 + (row.edited ? 1 : 0);
}

} // namespace

QList<QList<int>> XGroupPlan::clusters(const XPath &settings, int count, const std::function<QString(int)> &path)
{
    if (settings.OnlyModFileTime || count <= 1)
        return {};
    // A rule with {seq} numbers the files of each second among all rows.
    if (ruleUsesSeq(settings.FileNameRule)) {
        QList<int> all;
        all.reserve(count);
        for (int i = 0; i < count; ++i)
            all << i;
        return {all};
    }
    // Otherwise only rows whose names say they may belong together: those of a shared stem in
    // one folder, and the stills and movies of a folder holding both (whose content
    // identifiers may pair them), each folder's planned as one.
    struct Folder {
        QHash<QString, QList<int>> byKey;
        QList<int> stillsAndMovies;
        bool stills = false, movies = false;
    };
    QHash<QString, Folder> folders;
    QStringList order;
    for (int i = 0; i < count; ++i) {
        const QString p = path(i);
        const Kind kind = kindOf(p);
        if (kind == KindOther)
            continue;
        const QString name = p.left(p.lastIndexOf(QLatin1Char('/')) + 1);
        auto it = folders.find(name);
        if (it == folders.end()) {
            it = folders.insert(name, Folder());
            order << name;
        }
        bool edited = false;
        it->byKey[groupKey(p, &edited)].append(i);
        if (kind == KindStill || kind == KindMovie)
            it->stillsAndMovies.append(i);
        it->stills = it->stills || kind == KindStill;
        it->movies = it->movies || kind == KindMovie;
    }
    QList<QList<int>> out;
    for (const QString &name : std::as_const(order)) {
        const Folder &folder = folders[name];
        QSet<int> rows;
        for (const QList<int> &same : folder.byKey) {
            if (same.size() > 1)
                rows.unite(QSet<int>(same.begin(), same.end()));
        }
        if (folder.stills && folder.movies)
            rows.unite(QSet<int>(folder.stillsAndMovies.begin(), folder.stillsAndMovies.end()));
        if (rows.isEmpty())
            continue;
        QList<int> cluster(rows.begin(), rows.end());
        std::sort(cluster.begin(), cluster.end());
        out << cluster;
    }
    return out;
}

void XGroupPlan::build(const XPath &settings, const QList<int> &cluster, const std::function<QString(int)> &path,
                       const std::function<std::shared_ptr<const XSourceRead>(int)> &read)
{
    const int count = int(cluster.size());
    // The rows' times as the prepare step reads them; only the time that names the folder is
    // wanted (and, for a rule with {seq}, the folder it names).
    const bool seq = ruleUsesSeq(settings.FileNameRule);
    std::vector<XGroupRow> rows;
    rows.reserve(size_t(count));
    for (int c = 0; c < count; ++c) {
        const int i = cluster.at(c);
        XFileRecord record;
        const QString p = path(i);
        record.fiSrc = QFileInfo(p);
        // The read is checked again at the row's own turn; here it is only looked at.
        std::shared_ptr<const XSourceRead> ahead = read(i);
        if (ahead && ahead->recheck) {
            auto unchecked = std::make_shared<XSourceRead>(*ahead);
            unchecked->recheck = false;
            ahead = std::move(unchecked);
        }
        record.preRead = std::move(ahead);
        if (record.collectTimes(settings.NoOrgTimeOpr, settings.MoreFileTypes, settings.DateFromFileName,
                                settings.DateFromExport) < 0
            || (settings.NoOrgTimeOpr == NoCaptureSkip && record.iPhotoFlag == 0))
            continue;
        // A camera's clock corrected as the prepare step corrects it.
        applyTimeShift(record, settings);
        XGroupRow row;
        row.index = i;
        row.path = p;
        row.name = p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
        row.kind = kindOf(row.name);
        row.folderTime = record.folderTime(settings.PathRuleTimeSrc);
        row.seconds = fromSystemTime(row.folderTime).toSecsSinceEpoch();
        if (seq)
            row.sub = relativeFolder(row.folderTime, settings.PathRuleTimeStr);
        rows.push_back(row);
    }

    // Groups by name: a leader for each key, the others joining it when their times agree.
    QHash<QString, QList<int>> byKey;
    QSet<QString> stillFolders, movieFolders;
    for (int r = 0; r < int(rows.size()); ++r) {
        XGroupRow &row = rows[size_t(r)];
        if (row.kind == KindOther)
            continue;
        byKey[groupKey(row.path, &row.edited)].append(r);
        const QString folder = row.path.left(row.path.lastIndexOf(QLatin1Char('/')) + 1);
        (row.kind == KindMovie ? movieFolders : stillFolders).insert(folder);
    }
    for (auto it = byKey.begin(); it != byKey.end(); ++it) {
        QList<int> &members = it.value();
        if (members.size() < 2)
            continue;
        std::stable_sort(members.begin(), members.end(), [&](int a, int b) {
            return leadRank(rows[size_t(a)]) < leadRank(rows[size_t(b)]);
        });
        XGroupRow &leader = rows[size_t(members.first())];
        if (leader.kind == KindMovie)
            continue;
        leader.group = members.first();
        for (int m = 1; m < members.size(); ++m) {
            XGroupRow &row = rows[size_t(members.at(m))];
            const qint64 apart = qAbs(row.seconds - leader.seconds);
            // A camera's JPEG and RAW are of one second; a Live Photo's movie and an edited
            // version lie within a few.
            const bool pair = row.kind == KindMovie || row.edited || leader.edited ? apart <= kLiveSeconds
                                                                                  : row.seconds == leader.seconds;
            if (pair)
                row.group = members.first();
        }
    }

    pairByContentId(rows, movieFolders, settings.MoreFileTypes);

    // The plans of the groups.
    for (int r = 0; r < int(rows.size()); ++r) {
        const XGroupRow &row = rows[size_t(r)];
        if (row.group < 0)
            continue;
        const XGroupRow &leader = rows[size_t(row.group)];
        XNamePlan &plan = m_plans[row.index];
        plan.bGroup = true;
        plan.strStem = fileStem(leader.name);
        m_groupOf.insert(row.index, leader.index);
        if (row.group == r)
            continue;
        plan.bFollows = true;
        plan.stFolder = leader.folderTime;
        plan.strLeader = leader.name;
        // An edited version (a still, or the movie of an edited Live Photo) beside its original
        // under one stem keeps a mark of its own.
        if (row.edited && !leader.edited)
            plan.strMark = QStringLiteral("_E");
    }

    // Bursts: the units (a group, or a file alone) of one folder and second, numbered in the
    // order of their sub-seconds, then their camera's file numbers, then their names.
    if (ruleUsesSeq(settings.FileNameRule))
        numberBursts(settings, rows);
    nameGroups(settings, rows);
}

void XGroupPlan::numberBursts(const XPath &settings, std::vector<XGroupRow> &rows)
{
    const bool byCamera = ruleUsesCamera(settings.FileNameRule);
    QHash<QString, QList<int>> bySecond;
    QHash<int, QList<int>> membersOf;
    for (int r = 0; r < int(rows.size()); ++r) {
        if (rows[size_t(r)].group >= 0 && rows[size_t(r)].group != r)
            membersOf[rows[size_t(r)].group].append(r);
    }
    for (int r = 0; r < int(rows.size()); ++r) {
        XGroupRow &row = rows[size_t(r)];
        if (row.group >= 0 && row.group != r)
            continue;
        QString key = row.sub + QLatin1Char('\n') + QString::number(row.seconds);
        if (byCamera)
            key += QLatin1Char('\n') + factsOf(row, settings.MoreFileTypes).strCamera;
        bySecond[key].append(r);
    }
    // The facts of every burst's files, read on a few threads: each is a metadata read of its own.
    std::vector<XGroupRow *> unread;
    for (auto it = bySecond.cbegin(); it != bySecond.cend(); ++it) {
        for (int u = 0; it.value().size() > 1 && u < it.value().size(); ++u) {
            if (!rows[size_t(it.value().at(u))].facts.bRead)
                unread.push_back(&rows[size_t(it.value().at(u))]);
        }
    }
    readFactsOf(unread, settings.MoreFileTypes);
    for (auto it = bySecond.begin(); it != bySecond.end(); ++it) {
        QList<int> &units = it.value();
        if (units.size() > 1) {
            std::sort(units.begin(), units.end(), [&](int a, int b) {
                const XGroupRow &x = rows[size_t(a)];
                const XGroupRow &y = rows[size_t(b)];
                // What a file does not say comes after what the others say.
                const auto known = [](long long v) { return v < 0 ? 1 : 0; };
                if (known(x.facts.iSubSec) != known(y.facts.iSubSec))
                    return known(x.facts.iSubSec) < known(y.facts.iSubSec);
                if (x.facts.iSubSec != y.facts.iSubSec)
                    return x.facts.iSubSec < y.facts.iSubSec;
                if (known(x.facts.iFileNumber) != known(y.facts.iFileNumber))
                    return known(x.facts.iFileNumber) < known(y.facts.iFileNumber);
                if (x.facts.iFileNumber != y.facts.iFileNumber)
                    return x.facts.iFileNumber < y.facts.iFileNumber;
                if (x.name != y.name)
                    return x.name < y.name;
                return x.path < y.path;
            });
        }
        for (int n = 0; n < units.size(); ++n) {
            const XGroupRow &unit = rows[size_t(units.at(n))];
            QList<int> unitRows = membersOf.value(units.at(n));
            unitRows.prepend(units.at(n));
            for (const int r : std::as_const(unitRows)) {
                XNamePlan &plan = m_plans[rows[size_t(r)].index];
                plan.iSeq = n + 1;
                if (byCamera && unit.facts.bRead) {
                    plan.strCamera = unit.facts.strCamera;
                    plan.bCameraKnown = true;
                }
            }
        }
    }
}

void XGroupPlan::nameGroups(const XPath &settings, std::vector<XGroupRow> &rows)
{
    // Each file of a group knows the names the others will take beside it, so that the first of
    // them handled clashes for all (see groupNameTaken).
    const QString &rule = settings.FileNameRule;
    QHash<int, QList<int>> members;
    for (int r = 0; r < int(rows.size()); ++r) {
        if (rows[size_t(r)].group >= 0)
            members[rows[size_t(r)].group].append(r);
    }
    for (auto it = members.constBegin(); it != members.constEnd(); ++it) {
        XGroupRow &leader = rows[size_t(it.key())];
        QStringList names;
        for (const int r : it.value()) {
            const XGroupRow &row = rows[size_t(r)];
            XNamePlan &plan = m_plans[row.index];
            // One camera names the group: the still's (or the RAW's), never a movie's own.
            if (ruleUsesCamera(rule) && !plan.bCameraKnown) {
                plan.strCamera = factsOf(leader, settings.MoreFileTypes).strCamera;
                plan.bCameraKnown = true;
            }
            if (rule.isEmpty()) {
                names << row.name;
                continue;
            }
            XNameFacts facts;
            facts.strStem = plan.strStem;
            facts.strCamera = plan.strCamera;
            facts.iSeq = plan.iSeq;
            names << ruleStem(rule, fromSystemTime(leader.folderTime), facts) + plan.strMark + fileSuffix(row.name);
        }
        for (int m = 0; m < it.value().size(); ++m) {
            QStringList others = names;
            others.removeAt(m);
            m_plans[rows[size_t(it.value().at(m))].index].groupNames = others;
        }
    }
}

bool groupNameTaken(const XNamePlan &plan, int fileExistsOpt, const QString &planned, const QString &candidate,
                    const QString &folderPrefix, const std::function<bool(const QString &)> &taken)
{
    // Under overwrite each file replaces what holds its own name, as companions do.
    if (!plan.bClashWithGroup || plan.groupNames.isEmpty() || fileExistsOpt == FileExistsOverwrite)
        return false;
    const int n = renameNumberOf(planned, candidate);
    for (const QString &name : plan.groupNames) {
        if (taken(folderPrefix + (n > 0 ? numberedName(name, n) : name)))
            return true;
    }
    return false;
}

int renameNumberOf(const QString &planned, const QString &final)
{
    if (final == planned)
        return 0;
    const QString suffix = fileSuffix(planned);
    const QString stem = planned.left(planned.size() - suffix.size());
    if (!final.startsWith(stem + QLatin1Char('-')) || !final.endsWith(suffix))
        return 0;
    bool ok = false;
    const int n = QStringView(final).mid(stem.size() + 1, final.size() - stem.size() - 1 - suffix.size()).toInt(&ok);
    return ok && n > 0 && numberedName(planned, n) == final ? n : 0;
}

QString groupSkipReason(const QString &leader)
{
    return QStringLiteral("随 %1 跳过").arg(leader);
}

QString followsText(const QString &leader)
{
    return QStringLiteral("随 %1 一起").arg(leader);
}
