// Dates that travel beside or inside a file: the export sidecar's moment as a capture time.

#include "engine/exportdate.h"

#include <QDateTime>

#include "engine/xfilerecord.h"
#include "timesrc/capturetime.h"
#include "timesrc/filetimes.h"
#include "timesrc/takeout.h"

void takeExportDate(XFileRecord &record)
{
    qint64 seconds = 0;
    if (!takeoutTime(record.fiSrc.filePath(), seconds))
        return;
    const QDateTime utc = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
    const SYSTEMTIME st = toSystemTime(utc);
    FILETIME ft;
    if (!SystemTimeToFileTime(&st, &ft))
        return;
    record.stPhoto = st;
    record.ftPhoto = ft;
    record.iPhotoFlag = 1;
    record.iCaptureTag = CaptureTagTakeout;
    record.strPhotoText = utc.toLocalTime().toString(QStringLiteral("yyyy:MM:dd hh:mm:ss"));
}
