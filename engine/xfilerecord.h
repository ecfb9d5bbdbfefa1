#pragma once
// What the engine knows about one listed file, and the per-file prepare and execute steps. The
// execute step's named steps are private members; how it settles a name clash is in clash.cpp.

#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <sys/stat.h>

#include "history/xjournal.h"
#include "platform/win32.h"

class XPath;
class XTidyPass;
struct XPlacement;

/// What collectTimes reads about one source path: its status (a link followed) and its capture
/// text. Made without writing anything and without touching a record, so it may be made ahead
/// of the record's turn on another thread.
struct XSourceRead {
    QString path;
    bool moreTypes = false;       ///< read with the phone, camera and movie formats (MoreFileTypes)
    bool usable = false;          ///< the path holds no NUL
    bool statRead = false;        ///< the status read succeeded
    bool link = false;            ///< the path itself is a symbolic link
    uint64_t dev = 0, ino = 0;    ///< of the path itself, not following a link
    uint32_t mask = 0, mode = 0;
    uint64_t size = 0;
    struct statx_timestamp btime = {}, ctime = {}, mtime = {}, atime = {};
    DWORD attributes = 0;
    bool captureTried = false;    ///< the image was read (only regular files and unread ones)
    int captureCode = 0;
    int captureTag = 0;           ///< which tag gave the capture text (a CaptureTag)
    QString captureText;
    QString captureProblem;       ///< why the image could not be read, when that is known
    /// The capture text is the local time of this UTC instant (seconds since 1970), which tells
    /// the two occurrences of a repeated hour apart (a movie's creation time).
    bool captureInstantKnown = false;
    qint64 captureInstant = 0;
    QString captureOffset;        ///< the UTC offset the picture gives its capture text ("+09:00")
    QString captureCamera;        ///< the camera the picture names (Exif make and model)
    QString captureXmpDate;       ///< without an Exif capture text, its XMP date as stored
    /// Read with DateFromExport: for a file without a usable capture text, whether its Takeout
    /// sidecar gave a moment, and that moment (seconds since 1970 UTC).
    bool fromExport = false;
    bool takeoutFound = false;
    qint64 takeoutSeconds = 0;
    bool takeoutLooked = false;   ///< the sidecar was looked for
    QString takeoutOwnSidecar;    ///< then: the photo's own sidecar, empty for none
    XFileState state;             ///< the status as read, for the journal
    /// The pass may have changed the file since this read (it was read ahead of a pass that
    /// writes): stillCurrent() must confirm it before use. A read made at the row's own turn, or
    /// ahead of a pass that writes nothing, is used as it is.
    bool recheck = true;

    /// A fresh status read of the path finds the same file unchanged since this read (a change
    /// of its contents, times, permissions or name changes its status-change time), so the
    /// capture text read then is still what a read now gives. Links are always read again.
    bool stillCurrent() const;
};

/// What a pass settled for a file's name and folder before its prepare step, from what it knows
/// of the other files of the pass: its place in a burst of one second, and the group it moves
/// with. Left as it is, the file is named and filed alone.
struct XNamePlan {
    int iSeq = 1;                 ///< {seq}: the file's place within its second, from 1
    bool bGroup = false;          ///< the file belongs to a group, whose stem and camera follow
    QString strStem;              ///< {name}: the original stem of the group's still (or RAW)
    QString strCamera;            ///< {camera}: the group's
    bool bCameraKnown = false;    ///< strCamera was read (else the file's own is read when needed)
    QString strMark;              ///< after the new stem: "_E" for an edited version
    /// The file follows another (the group's still or RAW): its folder and its name take that
    /// file's folder time, while its own times stay its own.
    bool bFollows = false;
    SYSTEMTIME stFolder = {};
    QString strLeader;            ///< the file name of the one it follows, for its row
    // What the first file of the group that was handled decided (see XGroupDecision), set by
    // the pass before the file's own step: skipped with it, or numbered as it was.
    bool bSkipWithGroup = false;
    int iGroupNumber = 0;
    QString strDecidedBy;
    /// The names the group's other files will take in the same folder, and whether this file
    /// (the first of its group handled) clashes on them too, as on a companion's.
    QStringList groupNames;
    bool bClashWithGroup = false;
};

/// The reads of collectTimes for path; safe on any thread.
XSourceRead readSource(const QString &path, bool moreTypes = false, bool fromExport = false);

struct XFileRecord {
    XFileRecord();

    QFileInfo fiSrc;
    int iPhotoFlag;          ///< -1 never collected, 0 no valid capture time, 1 capture time accepted
    QString strPhotoText;    ///< capture text as read from the image
    int iCaptureTag;         ///< where the capture text came from (a CaptureTag)
    /// Which time named the destination folder, and why that one: a short Chinese text.
    QString strWhy;
    FILETIME ftPhoto;
    SYSTEMTIME stPhoto;
    // What more the photo time is known by. A capture text with its own UTC offset is a true
    // instant (stPhoto, which the new file times take), while its folder stays the photo's own
    // wall-clock day (stPhotoWall, that wall clock read as local time here).
    bool bPhotoWall = false;
    SYSTEMTIME stPhotoWall = {};
    QString strPhotoOffset;  ///< the offset of the photo time ("+09:00"); empty without one
    QString strCamera;       ///< the camera the photo names; empty when it names none
    QString strXmpDate;      ///< the date of the photo's XMP packet as stored, without an Exif time
    /// The photo's own export sidecar as the read of its times found it (bTakeoutLooked), so
    /// that its companions need not be looked for again; empty for none.
    bool bTakeoutLooked = false;
    QString strTakeoutSidecar;
    /// The clock correction applied to the photo time, in seconds (TimeShifts); 0 for none.
    qint64 iTimeShift = 0;
    FILETIME ftCreate, ftModify, ftAccess;
    SYSTEMTIME stCreate, stModify, stAccess;
    QString strDstRoot;
    QString strDstSub;
    /// The folder names the day before the folder time's own: it lies before the hour the day
    /// begins at (DayStartHour).
    bool bDayBefore = false;
    QString strDstName;
    /// The name the file gets: after a tidy the one it got (the "-N" name when renamed), after
    /// a preview the one it would get; empty until one of them has run.
    QString strDstFinal;
    /// What a preview expects the tidy to do with the row (an XOutcome).
    int iPredict;
    FILETIME ftNewCreate, ftNewModify, ftNewAccess;
    SYSTEMTIME stNewCreate, stNewModify, stNewAccess;
    DWORD dwAttributes;
    /// Set by the pass before the prepare step; see XNamePlan.
    XNamePlan namePlan;
    /// Why the last prepare or execute step failed, when it knows: a short Chinese text for the
    /// row; empty otherwise (also after a success or a skip).
    QString strError;
    /// What a tidy did beyond the plain transfer (another name, a replaced file) or what went
    /// wrong beside a success (a companion that could not follow its photo): a short Chinese text
    /// for the row; empty otherwise.
    QString strNote;
    /// Why the row was (or, after a preview, will be) skipped: a short Chinese text, which every
    /// skip gives (a missing capture time, a taken name, the file already in place); empty
    /// otherwise.
    QString strSkipReason;

    // What the status read found at the source path itself (not following a link), so that the
    // execute step can recognise the source at its destination and never write through a link.
    uint64_t uSrcDev;
    uint64_t uSrcIno;
    bool bSrcLink;           ///< the source path is a symbolic link
    uint64_t uSrcSize = 0;   ///< the size of the file it names as read then (0: not read)
    XFileState srcState;     ///< the source's status as collectTimes read it (what undo gives back)

    /// A read of the source made ahead of this record's turn (see XReadAhead): the next
    /// collectTimes uses it if the source is still as it was read, reads afresh otherwise, and
    /// drops it either way.
    std::shared_ptr<const XSourceRead> preRead;

    /// Source attributes and times, capture time and its fallback. 0, or -1 when unreadable.
    /// moreTypes: the capture times of phone and camera formats and movies are read too.
    /// fromFileName: without a usable capture time, the date and time in the file's name stand
    /// in for it (as a capture time: iPhotoFlag 1).
    /// fromExport: before the name, the date of its XMP packet, then of its Takeout sidecar.
    int collectTimes(int option, bool moreTypes = false, bool fromFileName = false, bool fromExport = false);
    /// The time that names the folder under the source setting (a TimeSource); UTC.
    SYSTEMTIME folderTime(int source) const;
    /// Destination root, relative folder and name (by nameRule, see rules/namerule.h; empty
    /// keeps the name), both by the time that names the folder. Always 0. With dayStartHour, a
    /// folder time before that hour names the day before (the new file times and the name stay
    /// the true ones).
    int makeDestination(const QString &root, int source, const QString &format, int dayStartHour = 0,
                        const QString &nameRule = QString());
    /// The three times the new file gets. Always 0.
    int makeNewTimes(int createSource, int modifySource, int accessSource);
    /// Sets the times of the file at path (a file-system path); 0 or -1. With after, also reads
    /// the file's status once they are set (after->stx_mask 0 when it could not be read).
    int applyFileTimes(const QString &path, const FILETIME *create, const FILETIME *access,
                       const FILETIME *write, struct statx *after = nullptr);

    /// 0 done, -1 failed; with the process-wide settings.
    int prepare();
    /// 0 done, -1 failed, 1 skipped; with the process-wide settings.
    int execute();
    /// The same steps with the settings a pass took at its start.
    int prepare(const XPath &settings);
    int execute(const XPath &settings);
    /// The execute step as one file of a pass: the pass cleans each folder of a dead pass's
    /// left-overs before the first write there, carries the rename numbering on, and is flushed
    /// by its owner before the results are reported. Without a pass (null, or the overloads
    /// above) a pass of this one file is used and flushed at its end; a failed flush then fails
    /// the file.
    int execute(const XPath &settings, XTidyPass *pass);
    /// Prepares the record for a coming execute step of a journalled pass and tells what the
    /// step is about to do (intent), for the pass to declare in its journal before any change.
    /// False when the step will change nothing (it fails or skips before). The execute step
    /// that follows uses this prepare instead of repeating it.
    bool plan(const XPath &settings, XJournalIntent &intent);

    /// The intent the pass declared for the coming execute step (0: none yet), and the result of
    /// the prepare that plan made for it (kNotPlanned: none).
    static constexpr int kNotPlanned = INT32_MIN;
    int iIntent = 0;
    int iPlanned = kNotPlanned;

private:
    // The execute step, told as the steps it takes in this order. A step with an int result
    // gives the step's result where it ends the step early (-1 failed, 1 skipped), 0 to go on.
    /// What settles the step before it changes anything: a journal that failed, a failed
    /// prepare, a file without a capture time under the option that skips it.
    int stopBeforeExecute(const XPath &settings, XTidyPass *pass);
    /// The execute step once prepared, with its intent declared.
    int executePlanned(const XPath &settings, XTidyPass *pass);
    /// Only the times of the source are set (OnlyModFileTime): nothing moves.
    int retimeOnly(XPlacement &place);
    /// The destination's path checked, its folder (and a move's source folder) cleaned of a
    /// dead pass's left-overs.
    int enterDestination(XPlacement &place);
    void findCompanions(XPlacement &place);
    /// SkipInLibrary: the same bytes are anywhere in the library already; 1 skipped, else 0.
    int skipInLibrary(XPlacement &place);
    /// The library's index learns of the file the pass put in.
    void indexTransfer(const XPlacement &place);
    /// The transfer to place's destination path, never replacing: a move, a copy, or the naming
    /// of a copy staged ahead. False with the system's reason, or with a companion's name taken.
    BOOL transfer(XPlacement &place);
    /// The last transfer was refused because the name (or a companion's) is taken.
    bool nameTaken(const XPlacement &place) const;
    /// The first transfer, making the destination folders when they are missing.
    int transferMakingFolders(XPlacement &place);
    /// The name is taken: skip, rename or replace, as the preview decides (clashOutcome).
    int settleClash(XPlacement &place);
    /// The rename option: the first free numbered name, found from where the pass last found one.
    int takeNumberedName(XPlacement &place);
    /// The overwrite option: what holds the name is set aside, then the transfer.
    int replaceTaken(XPlacement &place);
    /// The attributes (when kept) and the chosen times of the new file.
    void setAttributesAndTimes(XPlacement &place);
    /// A replaced file goes to the trash once its replacement is on disk.
    int retireReplaced(XPlacement &place);
    /// The journal's line for the move or the copy.
    void journalTransfer(const XPlacement &place);
    /// The companions follow under the name the photo got.
    void bringCompanions(XPlacement &place);
    /// -1, with the reason for error unless a step already gave one.
    int failWith(int error);
};
