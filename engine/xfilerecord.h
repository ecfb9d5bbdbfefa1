#pragma once
// What the engine knows about one listed file, and the per-file prepare and execute steps.

#include <QFileInfo>
#include <QString>
#include <QStringList>

#include "platform/win32.h"

class XPath;

struct XFileRecord {
    XFileRecord();

    QFileInfo fiSrc;
    int iPhotoFlag;          ///< -1 never collected, 0 no valid capture time, 1 capture time accepted
    QString strPhotoText;    ///< capture text as read from the image
    FILETIME ftPhoto;
    SYSTEMTIME stPhoto;
    FILETIME ftCreate, ftModify, ftAccess;
    SYSTEMTIME stCreate, stModify, stAccess;
    QString strDstRoot;
    QString strDstSub;
    QString strDstName;
    FILETIME ftNewCreate, ftNewModify, ftNewAccess;
    SYSTEMTIME stNewCreate, stNewModify, stNewAccess;
    DWORD dwAttributes;

    /// Source attributes and times, capture time and its fallback. 0, or -1 when unreadable.
    int collectTimes(int option);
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
