#pragma once
// Clock corrections of cameras (TimeShifts): a camera left on its home zone abroad, or never set
// after a battery change, puts a whole trip on the wrong days. A shift moves the photo time of
// every file of that camera before it names a folder and gives the new file times; the file's
// own bytes are never changed.
//
// The text form, as the configuration file and `--set TimeShifts=...` hold it: entries
// CAMERA=SHIFT separated by ";". CAMERA is the camera as the photos name it (Exif make and
// model in one, "Canon EOS 5D"), or for files that name none "未知相机 " and their source
// folder ("未知相机 /home/me/DCIM"); a "\", ";" or "=" in it is written with a "\" before.
// SHIFT is a sign, optionally days and "d", and hours:minutes:seconds: "+01:00:00",
// "-1d02:30:00". A camera appears once; a shift of zero is no entry.

#include <QList>
#include <QString>
#include <QtGlobal>

/// One camera's correction.
struct XTimeShift {
    QString strCamera;
    qint64 iSeconds = 0; ///< added to the photo time
};

/// The entries of text, in order; false (and list empty) when text is not of the form, names a
/// camera twice, or shifts by more than 36500 days. An empty text is an empty list.
bool parseTimeShifts(const QString &text, QList<XTimeShift> &list);
/// The text form of list, without the entries of zero seconds.
QString timeShiftsText(const QList<XTimeShift> &list);
/// "+01:00:00" or "-1d02:30:00": a shift as the text form writes it.
QString shiftText(qint64 seconds);
/// The camera key of a file: its camera as its photo names it, else "未知相机 " and its folder.
QString cameraKey(const QString &camera, const QString &sourceFolder);
/// The shift of camera in list; 0 for a camera without one.
qint64 shiftOf(const QList<XTimeShift> &list, const QString &camera);
