#pragma once
// A file set aside under a hidden name in its folder while its replacement goes into place, put
// back or discarded after; the hidden names it and its companion carry; and the recovery of what
// a dead pass set aside (put back under its name when free, reported when not).

#include <QByteArray>
#include <QString>
#include <QStringList>

/// A file moved aside under a hidden name while its replacement goes into place. The hidden name
/// carries the mark of the process that made it, so that a later pass can tell a dead pass's
/// file (put back) from a live one's (left alone).
struct XSetAside {
    QByteArray path;      ///< the hidden name it has now; empty when nothing is set aside
    QByteArray companion; ///< holds the original name when it is too long to carry; may be empty

    /// Moves the file name in folder (a disk path ending in "/") aside under a fresh hidden
    /// name in the same folder, never replacing anything; 0, or an errno value with nothing
    /// moved.
    static int setAside(const QByteArray &folder, const QByteArray &name, XSetAside &aside);
    /// Puts a set-aside file back under its name in folder (ending in "/"), never replacing;
    /// 0 or an errno value.
    static int putBack(const XSetAside &aside, const QByteArray &folder, const QByteArray &name);
    /// Removes a set-aside file for good (after its replacement is on disk).
    static void discard(const XSetAside &aside);

    // The hidden names a set-aside file and its companion carry.

    /// ".kadrelo-old-<mark>-<n>-<name>", or "" when that would not fit in a file name.
    static QByteArray setAsideName(const QByteArray &mark, unsigned n, const QByteArray &name);
    /// ".kadrelo-old-<mark>-<n>": a set-aside file whose name is kept in its companion.
    static QByteArray longSetAsideName(const QByteArray &mark, unsigned n);
    /// ".kadrelo-old-<mark>-<n>.name": the companion holding the original name's bytes.
    static QByteArray companionName(const QByteArray &mark, unsigned n);

    /// An undo's recovery in folder (a disk path) of the files dead passes set aside from name
    /// only: each goes back when the name is free; while the name is taken (by a file a later
    /// step of the undo takes away) it is left as it is, unreported.
    static void putBackSetAsides(const QByteArray &folder, const QByteArray &name);
    /// The recovery a pass makes in a folder it enters, in folder (a disk path): a dead pass's
    /// temporary copies removed, the files it set aside put back under their names when free.
    /// What could not be put back, one line each (see recover).
    static QStringList recoverFolder(const QByteArray &folder);

    /// Recovers in the open folder dirFd (folder, its path) what dead passes left: their
    /// temporary copies are removed and their set-aside files go back under their names when
    /// free; what cannot go back is reported in reports, one Chinese line each with the hidden
    /// name it keeps. With onlyName, only the set-aside files of that name (temporary copies
    /// are left), and a taken name is no failure.
    static void recover(int dirFd, const QByteArray &folder, QStringList &reports, const QByteArray *onlyName = nullptr);
};
