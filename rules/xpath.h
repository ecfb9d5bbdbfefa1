#pragma once
// The settings record that steers a search and a tidy, and its configuration file.

#include <QList>
#include <QString>
#include <QStringList>

class QByteArray;
class QJsonObject;

/// Value of FileModTimeSrc, FileCreateTimeSrc and PathRuleTimeSrc.
enum TimeSource { TimeSourcePhoto = 0, TimeSourceModify = 1, TimeSourceCreate = 2, TimeSourceNow = 3 };
/// How many values TimeSource has (0 to this less one).
constexpr int TimeSourceCount = 4;
/// Value of FileExistsOpt.
/// FileExistsSkipSame: a destination that holds the same bytes is skipped, any other clash renamed.
enum FileExistsOption { FileExistsSkip = 0, FileExistsRename = 1, FileExistsOverwrite = 2, FileExistsSkipSame = 3 };
/// How many values FileExistsOption has (0 to this less one).
constexpr int FileExistsOptionCount = 4;
/// Value of NoOrgTimeOpr.
enum NoCaptureTimeOption {
    NoCaptureSkip = 0,
    NoCaptureEarlier = 1,
    NoCaptureModify = 2,
    NoCaptureCreate = 3,
    NoCaptureNow = 4
};
/// How many values NoCaptureTimeOption has (0 to this less one).
constexpr int NoCaptureTimeOptionCount = 5;

/// Index of the custom folder format in the format combo box.
constexpr int CustomPathRuleTime = 14;
/// How many folder formats the combo box offers, the custom one (the last) included.
constexpr int PathRuleTimeCount = CustomPathRuleTime + 1;
/// The greatest PathDepth the depth spin box takes.
constexpr int MaxPathDepth = 9999;

/// The values an integer setting may take: its enumeration, the folder format list, the depth
/// spin box. A value outside them is no choice the window could have made; the engine would
/// read it as none of the choices (an unknown time source files every photo flat).
struct XSettingRange {
    const char *key;
    int iLowest;
    int iHighest;
};
inline constexpr XSettingRange SettingRanges[] = {
    {"PathDepth", 0, MaxPathDepth},
    {"FileModTimeSrc", 0, TimeSourceCount - 1},
    {"FileCreateTimeSrc", 0, TimeSourceCount - 1},
    {"PathRuleTimeSrc", 0, TimeSourceCount - 1},
    {"PathRuleTime", 0, PathRuleTimeCount - 1},
    {"FileExistsOpt", 0, FileExistsOptionCount - 1},
    {"NoOrgTimeOpr", 0, NoCaptureTimeOptionCount - 1},
    {"DayStartHour", 0, 23},
};
/// The range of the setting key, or null for a setting without one.
const XSettingRange *settingRange(const QString &key);

/// Date format of a folder format index; empty for 14 (custom) and anything outside 0..13.
QString pathRuleFormat(int index);

/// Largest configuration file read. The settings take a few hundred bytes; anything bigger is
/// not a settings file, and reading it whole would only cost memory.
constexpr qint64 MaxConfigFileSize = 1024 * 1024;

/// Whether a destination root can take a tidy. The engine trims the separators at the seam of
/// root and folder, so an empty root, "/" and any spelling of the root folder all put the dated
/// folders into the root of the file system.
enum class DestinationCheck { Usable, Empty, FileSystemRoot };
DestinationCheck checkDestination(const QString &dstPath);

class XPath
{
public:
    XPath();
    XPath(const XPath &) = default;
    XPath &operator=(const XPath &) = default;
    virtual ~XPath();

    /// The process-wide record, created with defaults when there is none; reset > 0 replaces it.
    static XPath *getInstance(int reset);
    /// The process-wide record, or null.
    static XPath *instance();
    /// Deletes the process-wide record; 1 if there was one, else 0.
    static int releaseInstance();

    /// 0 when the file was read and applied, -1 when it could not be opened or parsed, is not a
    /// regular file or is larger than MaxConfigFileSize.
    int loadFile(const QString &fileName);
    /// Writes the file atomically (the old file stays whole if anything fails); 0 or -1. When the
    /// folder takes no new file but the file itself is writable, it is rewritten in place.
    int saveFile(const QString &fileName);

    /// The checks and the parse of loadFile without applying the result: object receives the
    /// top-level object (empty for an array or a zero-byte file). On -1, problem (when given)
    /// says why, in English, for the command line.
    static int readConfigFile(const QString &fileName, QJsonObject &object, QString *problem = nullptr);
    /// The settings members that are missing from object or have a type fromJson would not take,
    /// each as "Key missing" or "Key is not ..."; empty when fromJson takes every member as it is.
    /// A member written only while set (MoreFileTypes, DateFromFileName) may be missing, but not of
    /// another type.
    static QStringList memberProblems(const QJsonObject &object);
    /// The whole-number members of object outside their SettingRanges, each as "Key is N, not
    /// within A to B"; empty when none is. Missing and mistyped members are memberProblems'.
    static QStringList rangeProblems(const QJsonObject &object);
    /// Every member the file can hold, each with a value of its type: the 15 always written and
    /// those written only while set.
    static QJsonObject allMembers();

    virtual int fromJson(const QJsonObject &object);
    virtual int toJson(QJsonObject &object) const;

    /// Backslashes in SrcPath and DstPath become "/".
    void normalizePaths();

    /// The exact text of the configuration file for an object of members.
    static QByteArray configText(const QJsonObject &object);

    QString SrcPath;
    QString FilterText;
    bool LimitDepth;
    int PathDepth;
    QString DstPath;
    int FileModTimeSrc;
    int FileCreateTimeSrc;
    int PathRuleTimeSrc;
    int PathRuleTime;
    QString PathRuleTimeStr;
    int FileExistsOpt;
    int NoOrgTimeOpr;
    bool KeepSrcFile;
    bool OnlyModFileTime;
    bool ReserveAttribute;
    /// The search also lists phone and camera formats and movies, and companion files follow
    /// their photo. Written to the file (after the other members) only while true, so a file
    /// without it, and the file of a user who never ticks it, stay as they were.
    bool MoreFileTypes;
    /// The main window's size and its file list's column widths as the user left them; 0 and
    /// empty stand for the form's own. Written (after the others) only while set, like
    /// MoreFileTypes, so the file of a user who never resized anything stays as it was.
    int WindowWidth;
    int WindowHeight;
    QList<int> ColumnWidths;
    /// A file without a usable capture time takes the date and time its name carries (a phone's
    /// screenshots, chat-app images) as its capture time. Written only while true, as above.
    bool DateFromFileName;
    /// The picture pane beside the file list is open. Written only while true, like MoreFileTypes.
    bool ShowPictures;
    /// A photo whose bytes are anywhere in the destination library already (under any name, in
    /// any folder) is skipped, found through the library's index. Written only while true.
    bool SkipInLibrary;

    // The photo's day: where its time comes from when the file lost its own, and corrections of
    // the time it has. Each is written only while set, as above.
    /// A file without a capture time of its own takes the date of its XMP packet, then of the
    /// Takeout sidecar beside it, before the file-name rules.
    bool DateFromExport;
    /// The hour (0 to 23) a day's folder begins at: a photo time before it is filed under the
    /// day before. Written only when not 0.
    int DayStartHour;
    /// Camera clock corrections, in the text form of rules/timeshift.h. Written only when not empty.
    QString TimeShifts;
    /// The name a tidied file gets (see rules/namerule.h); empty keeps every name as it is.
    /// Written only while set, like MoreFileTypes.
    QString FileNameRule;
};
