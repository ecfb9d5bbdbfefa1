#pragma once
// What a tidy would do with each row, settled before it runs: the preview and the execute step
// take the clash decision from the same function, so the two cannot disagree.

#include <QHash>
#include <QSet>
#include <QString>

#include <climits>
#include <sys/stat.h>

#include "engine/xpassnames.h"
#include "rules/xpath.h"

struct XFileRecord;
class XLibraryIndex;
struct XForecast;

/// What becomes of one row. The tidy reaches every one of them through the disk; the preview
/// through one status read of the planned destination and what earlier rows of it claimed.
enum XOutcome {
    OutcomePlain = 0,   ///< moved or copied under its planned name
    OutcomeSkip,        ///< left alone (no capture time, name taken, or already in place)
    OutcomeRename,      ///< goes under the first free "-N" name
    OutcomeOverwrite,   ///< replaces the file under its name
    OutcomeUnreadable,  ///< its source could not be read
    OutcomeFail,        ///< cannot be done (a refused folder text, a file or folder in the way, a
                        ///< name or path too long, no write permission, no usable clash option)
};

/// The clash decision for a planned destination: whether its name is taken (on disk, or by an
/// earlier row of the pass), whether what takes it is the source itself, and the clash option.
/// identical: what takes the name holds the source's bytes (asked only under FileExistsSkipSame).
XOutcome clashOutcome(bool taken, bool isSource, int fileExistsOpt, bool identical = false);

/// Why a row is skipped when its destination already holds the same bytes.
QString sameContentsReason();
/// Why a row is skipped under SkipInLibrary: "库中已有：" and where in the library (relative).
QString inLibraryReason(const QByteArray &relativePath);
/// The reason's opening, by which a summary tells such skips from the others.
QString inLibraryReasonPrefix();
/// Why a row is skipped when its name is taken at the destination (the skip option).
QString sameNameReason();
/// Why a row is skipped when the file already is where it would go.
QString inPlaceReason();
/// Why a row whose capture time is missing or unusable is left alone under the option that
/// skips it: the opening of folderTimeReason for such a row, so that the two read alike.
QString noCaptureTimeReason(const XFileRecord &record);
/// Why a taken name skips a row, as clashOutcome decided it: the file itself is there, or the
/// same bytes are, or (the skip option) another file is.
QString clashSkipReason(bool isSource, bool identical);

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

/// The name of a capture time that comes from beside the file's own metadata (its name, its
/// XMP packet, an export's sidecar), as the list and the picture pane show it; empty for another tag.
QString capturedElsewhereText(int iTag);

/// The grey text of a predicted outcome: "将跳过", "将改名", "将覆盖", "无法读取", "将失败", or
/// nothing.
QString predictionText(int outcome);

// The checks the tidy makes before it writes, and the preview makes to foresee what it will do:
// the two call these same functions, so a row predicted to fail fails for the reason shown.

/// The longest destination path (in bytes, made absolute) the tidy writes to: PATH_MAX less
/// room for the hidden names it puts beside a file while placing it (a temporary copy, a file
/// set aside), which are up to 53 bytes longer than the file's name.
constexpr int kDestinationPathMax = PATH_MAX - 1 - 64;

/// Why nothing may be written at prefix + name (prefix the destination folder as a disk path
/// ending in "/", sub the record's relative folder text), read from the text alone: a NUL, a
/// relative folder that leads out of the destination root, a file or folder name longer than a
/// name may be, or a path (made absolute as the journal keeps it) longer than kDestinationPathMax.
/// Empty when none of them.
/// renamed: name is a "-N" name of the rename numbering, and its reason says so.
QString destinationTextProblem(const QString &prefix, const QString &sub, const QString &name, bool renamed = false);
/// The error the creation of a file in folder (a disk path) meets, the missing folders on the
/// way made first: ENOTDIR when a file stands where a folder must go, EACCES or EROFS when the
/// folder, or the nearest of its parents that exists, cannot be written; 0 when it can.
/// device, when given, receives the file system the file would be written to (that of the
/// nearest existing folder), 0 when none was found.
int folderWriteError(const QString &folder, dev_t *device = nullptr);
/// The error setting chosen times on the file at path (a disk path) meets, the link itself for a
/// link: EROFS on a read-only file system, EPERM when the process is neither root nor its
/// owner; 0 when they can be set.
int timesWriteError(const QString &path);
/// The reason given when the rename numbering finds no free name.
QString noFreeNameText();

/// The 128-bit hash (XXH3) of a path key's UTF-16 units: equal keys, equal hashes, and two
/// different keys of one pass the same hash with a chance far below any failure of the disk.
struct XNameKey {
    quint64 lo = 0, hi = 0;
    friend bool operator==(const XNameKey &a, const XNameKey &b) { return a.lo == b.lo && a.hi == b.hi; }
};
inline size_t qHash(const XNameKey &key, size_t seed = 0) noexcept { return size_t(key.lo) ^ seed; }
XNameKey nameKey(const QString &pathKey);

/// The state of one preview pass: the names earlier rows will take, the sources earlier moves
/// free, and where the rename numbering of each name goes on, as the tidy's pass keeps it.
class XPrediction
{
public:
    explicit XPrediction(const XPath &settings);

    /// Settles the outcome of a record just prepared (prepareCode its result, 0 or -1): sets
    /// its iPredict and strDstFinal, and claims the name it will take for later rows. A row
    /// that could not be read loses its destination; a row the tidy will fail keeps it, gets
    /// the reason in strError and claims nothing.
    void predict(XFileRecord &record, int prepareCode);
    /// Under SkipInLibrary: the library's index, asked before a row's clash and told of the
    /// rows that will go in, so that a second copy of the same bytes is foreseen as skipped.
    void setLibrary(XLibraryIndex *library) { m_library = library; }
    /// Makes room for the names of rows rows (and of their export sidecars) at once, rather
    /// than growing as they come.
    void expectRows(int rows);

private:
    // predict, told as the steps it takes in this order. A step that ends it early (true from
    // settledWithoutDestination, false from the other bool steps) has settled the row itself:
    // its outcome and its reason.
    /// A row that could not be read, one without a capture time under the option that skips it,
    /// and one of a pass that sets only times are settled before their destination is looked
    /// at: true when record is one of them.
    bool settledWithoutDestination(XFileRecord &record, int prepareCode) const;
    /// The planned destination's text checked (row holds its folder), then its paths; false
    /// when the text alone fails the row.
    bool planDestination(XFileRecord &record, XForecast &row) const;
    /// Under SkipInLibrary: the same bytes are in the library already; the row is skipped.
    bool inLibrary(XFileRecord &record, XForecast &row);
    /// Whether the planned name is taken and by the source itself, and the companions that
    /// clash with the photo as one.
    void findClash(const XFileRecord &record, XForecast &row);
    /// A companion of the photo, named after name, takes a name (when they clash as one).
    bool companionTaken(const XForecast &row, const QString &name) const;
    /// The outcome of the clash, as the clash option decides it (clashOutcome), with the reason
    /// for a skip or a failure.
    XOutcome settleClash(XFileRecord &record, XForecast &row);
    /// The rename option: the first free numbered name, found from where the pass last found one.
    XOutcome takeNumberedName(XFileRecord &record, XForecast &row);
    /// The destination folder (and a move's source folder on the same file system) can be
    /// written; false when not, the row failed.
    bool foldersWritable(XFileRecord &record, const XForecast &row) const;
    /// The names the row takes and frees, its companions' too, for the rows after it.
    void claim(const XFileRecord &record, const XForecast &row);

    bool taken(const QString &path) const { return taken(path, pathKey(path)); }
    /// The same with path's pathKey known.
    bool taken(const QString &path, const QString &key) const;
    /// What takes path (key: its pathKey) once the earlier rows are done holds the bytes of
    /// src: the file an earlier row puts there, or else the file on disk.
    bool holdsSame(const QString &key, const QString &path, const QString &src) const;
    /// One status read of path, not following a link, as statPath; asked only when its folder
    /// is a folder, which is read once per folder and pass: a preview into a new destination
    /// then reads one status per folder rather than one per photo.
    bool onDisk(const QString &path, struct stat &sb) const;
    /// folderWriteError of folder, asked once per folder and pass.
    int writeError(const QString &folder, dev_t *device = nullptr) const;
    /// What folderWriteError found of a folder and of each one it looked at on the way up.
    struct FolderWrite {
        int error = 0;        ///< folderWriteError's answer
        dev_t device = 0;     ///< the file system a file would be written to; 0 for none found
        bool bFolder = false; ///< the folder itself is there, as a folder
        bool bMissing = false; ///< nothing stands there: the answer is its parent's
    };
    /// The state of folder (as written), asked once per pass for it and each folder above it.
    FolderWrite folderWrite(const QString &folder) const;
    /// folderWrite for a folder text not asked for before.
    FolderWrite folderWriteWalk(const QString &folder) const;
    /// Marks the row as one the tidy will fail, for reason; it claims no name.
    static void fail(XFileRecord &record, const QString &reason);

    XPath m_settings;
    XLibraryIndex *m_library = nullptr;
    /// What the earlier rows did to a name, by the 128-bit hash of its pathKey: true taken, false
    /// freed (a move's source). A hash rather than the path itself: at a million rows the paths
    /// would hold some 500 MB for the whole pass.
    QHash<XNameKey, bool> m_nameState;
    /// Under "相同则跳过": a taken name, with the source whose bytes go there.
    QHash<XNameKey, QString> m_claimedFrom;
    /// The state m_nameState holds for key: 1 taken, 0 freed, -1 untouched by the pass.
    int nameState(const XNameKey &key) const
    {
        const auto it = m_nameState.constFind(key);
        return it == m_nameState.constEnd() ? -1 : (*it ? 1 : 0);
    }
    XPassNames m_names;
    mutable QHash<QByteArray, FolderWrite> m_folderWrite; ///< by the folder's file-system path
    mutable QHash<QString, FolderWrite> m_folderWriteByText; ///< the same, by the text asked for
};
