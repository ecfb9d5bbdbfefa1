#pragma once
// What a tidy would do with each row, settled before it runs: the preview and the execute step
// take the clash decision from the same function, so the two cannot disagree.

#include <QHash>
#include <QSet>
#include <QString>

#include <sys/stat.h>

#include "engine/xsidecars.h"
#include "rules/xpath.h"

struct XFileRecord;

/// What becomes of one row. The tidy reaches every one of them through the disk; the preview
/// through one status read of the planned destination and what earlier rows of it claimed.
enum XOutcome {
    OutcomePlain = 0,   ///< moved or copied under its planned name
    OutcomeSkip,        ///< left alone (no capture time, name taken, or already in place)
    OutcomeRename,      ///< goes under the first free "-N" name
    OutcomeOverwrite,   ///< replaces the file under its name
    OutcomeUnreadable,  ///< its source could not be read
    OutcomeFail,        ///< cannot be done (no usable clash option, a folder in the way)
};

/// The clash decision for a planned destination: whether its name is taken (on disk, or by an
/// earlier row of the pass), whether what takes it is the source itself, and the clash option.
/// identical: what takes the name holds the source's bytes (asked only under FileExistsSkipSame).
XOutcome clashOutcome(bool taken, bool isSource, int fileExistsOpt, bool identical = false);

/// Why a row is skipped when its destination already holds the same bytes.
QString sameContentsReason();

/// The folder (a disk path, "/" separators, no trailing "/") a prepared record goes into.
QString destinationFolder(const XFileRecord &record);

/// "-n" before the last "." of the name, else at its end.
QString numberedName(const QString &name, int n);

/// The spelling a path is remembered under in a preview, so that "a//b" and "a/b" are one name:
/// the path as QDir::cleanPath gives it.
QString pathKey(const QString &path);

/// Which time named the folder of a prepared record and why: the Exif tag of its capture text,
/// or the fallback taken and the reason, or the file time the settings name folders by.
QString folderTimeReason(const XFileRecord &record, const XPath &settings);

/// The grey text of a predicted outcome: "将跳过", "将改名", "将覆盖", "无法读取", or nothing.
QString predictionText(int outcome);

/// The state of one preview pass: the names earlier rows will take, the sources earlier moves
/// free, and where the rename numbering of each name goes on, as the tidy's pass keeps it.
class XPrediction
{
public:
    explicit XPrediction(const XPath &settings);

    /// Settles the outcome of a record just prepared (prepareCode its result, 0 or -1): sets
    /// its iPredict and strDstFinal, and claims the name it will take for later rows. A row
    /// that could not be read loses its destination.
    void predict(XFileRecord &record, int prepareCode);

private:
    bool taken(const QString &path) const;
    /// What takes path (key: its pathKey) once the earlier rows are done holds the bytes of
    /// src: the file an earlier row puts there, or else the file on disk.
    bool holdsSame(const QString &key, const QString &path, const QString &src) const;
    /// One status read of path, not following a link, as statPath; asked only when its folder
    /// is a folder, which is read once per folder and pass: a preview into a new destination
    /// then reads one status per folder rather than one per photo.
    bool onDisk(const QString &path, struct stat &sb) const;

    XPath m_settings;
    QSet<QString> m_claimed;
    QHash<QString, QString> m_claimedFrom; ///< a claimed name, with the source whose bytes go there
    QSet<QString> m_freed;
    QHash<QString, int> m_renameNext;
    XSidecarIndex m_companions; ///< the companion files of the source folder in hand
    mutable QHash<QString, bool> m_folderIsFolder; ///< by the folder's path as written
};
