#pragma once
// What the engine knows about one listed file, and the per-file prepare and execute steps.

#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <cstdint>

#include "engine/xjournal.h"
#include "platform/win32.h"

class XPath;
class XTidyPass;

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
    FILETIME ftCreate, ftModify, ftAccess;
    SYSTEMTIME stCreate, stModify, stAccess;
    QString strDstRoot;
    QString strDstSub;
    QString strDstName;
    /// The name the file gets: after a tidy the one it got (the "-N" name when renamed), after
    /// a preview the one it would get; empty until one of them has run.
    QString strDstFinal;
    /// What a preview expects the tidy to do with the row (an XOutcome).
    int iPredict;
    FILETIME ftNewCreate, ftNewModify, ftNewAccess;
    SYSTEMTIME stNewCreate, stNewModify, stNewAccess;
    DWORD dwAttributes;
    /// Why the last prepare or execute step failed, when it knows: a short Chinese text for the
    /// row; empty otherwise (also after a success or a skip).
    QString strError;

    // What the status read found at the source path itself (not following a link), so that the
    // execute step can recognise the source at its destination and never write through a link.
    uint64_t uSrcDev;
    uint64_t uSrcIno;
    uint32_t uSrcMode;       ///< type and permissions of the file, a link followed; 0 unread
    bool bSrcLink;           ///< the source path is a symbolic link
    XFileState srcState;     ///< the source's status as collectTimes read it (what undo gives back)

    /// Source attributes and times, capture time and its fallback. 0, or -1 when unreadable.
    /// moreTypes: the capture times of phone and camera formats and movies are read too.
    int collectTimes(int option, bool moreTypes = false);
    /// Destination root, relative folder and name. Always 0.
    int makeDestination(const QString &root, int source, const QString &format);
    /// The three times the new file gets. Always 0.
    int makeNewTimes(int createSource, int modifySource, int accessSource);
    /// Sets the times of the file at path (a file-system path); 0 or -1.
    int applyFileTimes(const QString &path, const FILETIME *create, const FILETIME *access,
                       const FILETIME *write);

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

    QString dstRoot() const;
    QString dstSub() const;
    QString dstName() const;
    QString photoText() const;
    QString newCreateText() const;
    QString newModifyText() const;
};

/// "成功", "失败" or "跳过" for a result code.
QString resultText(int iCode);
/// The ten column headers of the file list, in column order.
QStringList fileListHeaders();
/// Columns 0 and 1 of a listed file: its folder and its name.
QStringList sourceColumnTexts(const QFileInfo &info);
/// Columns 2 to 8 of a prepared or executed row, in column order.
QStringList recordColumnTexts(const XFileRecord &record);
