#pragma once
// The files of a pass that belong together, and the place of each in a burst of one second:
// settled from the reads of the rows concerned before the first of them is handled (a folder's
// candidates, or under {seq} every row), so that the preview and the tidy name and file each row
// alike, whatever the list's order.
//
// A group is a still (or a RAW) and the files that follow it: the JPEG a camera wrote beside
// its RAW (same stem, same second), the edited version of a phone's photo (IMG_E1234 beside
// IMG_1234), and the movie of a Live Photo (the same Apple content identifier, or else the same
// stem and a time within kLiveSeconds). They go into the still's folder under one name stem.

#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include "engine/xfilerecord.h"

class XPath;
struct XGroupRow;

class XGroupPlan
{
public:
    /// The movie of a Live Photo found by its name is taken for the still's when their times
    /// are at most this far apart: a phone starts the movie a second or two before the still.
    static constexpr int kLiveSeconds = 3;

    /// The rows the pass must plan, each list (a cluster, in increasing order) planned as one
    /// before the first of its rows is handled: every row under a rule with {seq}; otherwise,
    /// folder by folder, the rows whose names say they may belong together (one stem, a still
    /// and a movie in one folder). Asked from the paths alone, so that a pass of lone photos
    /// pays nothing, and the rows of a cluster lie close together in a list in name order.
    static QList<QList<int>> clusters(const XPath &settings, int count, const std::function<QString(int)> &path);

    /// Settles the plan of one cluster. read(i) gives row i's read (as made ahead); the rows are
    /// read on copies of their records, never touched.
    void build(const XPath &settings, const QList<int> &cluster, const std::function<QString(int)> &path,
               const std::function<std::shared_ptr<const XSourceRead>(int)> &read);

    /// The plan of row i (the default plan when none was settled for it).
    XNamePlan planOf(int i) const { return m_plans.value(i); }
    /// The group of row i, or -1 when it moves alone.
    int groupOf(int i) const { return m_groupOf.value(i, -1); }

private:
    /// {seq}: the units (a group, or a file alone) of one folder and second, numbered in the
    /// order they were taken.
    void numberBursts(const XPath &settings, std::vector<XGroupRow> &rows);
    /// The names each file of a group will take, for the others (XNamePlan::groupNames).
    void nameGroups(const XPath &settings, std::vector<XGroupRow> &rows);

    QHash<int, XNamePlan> m_plans;
    QHash<int, int> m_groupOf;
};

/// What the first file of a group that was handled decided for the rest, so that the group
/// clashes and skips as one: skipped, or numbered past a taken name ("-n").
struct XGroupDecision {
    bool bSkip = false;
    int iNumber = 0;         ///< the rename numbering's n; 0 when the name was free
    QString strLeader;       ///< the file name of the one that decided
};

/// Whether a name another file of the group will take beside the file is taken (taken asks of a
/// path), for candidate: the file's planned name or a numbered one of it (the group's names
/// numbered alike). Only for the first file of its group handled (XNamePlan::bClashWithGroup),
/// and never under overwrite.
bool groupNameTaken(const XNamePlan &plan, int fileExistsOpt, const QString &planned, const QString &candidate,
                    const QString &folderPrefix, const std::function<bool(const QString &)> &taken);
/// The rename numbering's n in final (numberedName(planned, n)); 0 when final is planned itself
/// or no numbered form of it.
int renameNumberOf(const QString &planned, const QString &final);
/// The note of a row that moves with the file named leader (the still or RAW of its group).
QString followsText(const QString &leader);
/// Why a file of a group is skipped with the one that decided.
QString groupSkipReason(const QString &leader);
