#pragma once
// The JSON file that Google Photos' export (Takeout) writes beside each photo it strips of its
// Exif block, and the moment the photo was taken that it holds.
//
// How the exports name it, all of which are found:
// - NAME.EXT.supplemental-metadata.json (since 2024) and NAME.EXT.json (before);
// - the whole name cut to 51 characters with ".json", so that any prefix of
//   "supplemental-metadata" occurs ("IMG_1.jpg.supplemental-me.json"), and for a long NAME.EXT
//   the cut bites into NAME.EXT itself;
// - a copy NAME(1).EXT keeps its data in NAME.EXT(1).json (the counter after the cut);
// - an edited copy (NAME-edited.EXT, and its German and French names NAME-bearbeitet.EXT,
//   NAME-modifié.EXT) has none of its own and shares the original's.
// A sidecar of another photo is never taken: a name that is also another photo's own sidecar
// name (a file named like the cut-off stem lies in the folder), and a cut one whose "title"
// names another photo, are refused.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <memory>

/// What the look for a photo's sidecar found.
struct XTakeoutSidecar {
    QString strPath;       ///< the sidecar's path; empty when none was found
    /// The sidecar is the photo's own (it travels with it), not the original's that an edited
    /// copy shares.
    bool bOwn = false;
    /// Its bytes, when the find read them already (an empty sidecar is read again).
    QByteArray baBytes;
};

/// What one pass learns of the folders it looks for sidecars in: each folder is opened once,
/// so that its names are asked for relative to it, and listed once, so that a name that is not
/// there costs no system call. Shared by the pass's threads; made new for each pass, so a
/// sidecar that came later is seen by the next pass (which takes an earlier listing only while
/// the folder's device, inode and times say no entry changed since, on a file system whose folder
/// times tell: takeoutfolder.cpp). Like the search, it is a picture of each folder as the pass
/// first came to it: a sidecar that comes during the pass is not seen.
class XTakeoutFolders;

/// While it lives, the looks for sidecars made on its thread use folders (none: each look
/// asks for its names one by one, as a look outside a pass does).
class XTakeoutPassScope
{
public:
    explicit XTakeoutPassScope(std::shared_ptr<XTakeoutFolders> folders);
    ~XTakeoutPassScope();
    XTakeoutPassScope(const XTakeoutPassScope &) = delete;
    XTakeoutPassScope &operator=(const XTakeoutPassScope &) = delete;

    /// The folders of a new pass.
    static std::shared_ptr<XTakeoutFolders> newPass();
    /// The folders in use on this thread; null outside a scope.
    static std::shared_ptr<XTakeoutFolders> current();

private:
    std::shared_ptr<XTakeoutFolders> m_folders; ///< the hidden scope's, given back at the end
};

/// The sidecar of the photo at photoPath, found by the naming rules above, with its bytes; with
/// ownOnly, the photo's own only (what travels with it as a companion), where it lies but not
/// its bytes (baBytes empty). Each name found is looked at before it counts: only a regular file
/// (or a link to one). A sidecar cut inside the name counts only when its title names the photo.
/// Safe on any thread; within a pass (XTakeoutPassScope) the folder's listing of the pass
/// answers which names are there and which are regular files.
XTakeoutSidecar findTakeoutSidecar(const QString &photoPath, bool ownOnly = false);

/// The moment photoTakenTime.timestamp of the sidecar at path says, in seconds since 1970 UTC.
/// False for a file that is not one: not JSON (damaged, cut short, not UTF-8), larger than a
/// sidecar can be, without the member, with a timestamp that is no whole number, 0, before 1990
/// or after next year. (Whether a cut sidecar is the photo's own, by its title, the find tells.)
bool readTakeoutTime(const QString &path, qint64 &seconds);

/// The photo's capture moment from its sidecar: findTakeoutSidecar, then readTakeoutTime; with
/// sidecar, what the find found (whether or not it held a moment).
bool takeoutTime(const QString &photoPath, qint64 &seconds, XTakeoutSidecar *sidecar = nullptr);

/// The name the sidecar of a photo takes when the photo is given newPhotoName: the full form
/// NAME.EXT.supplemental-metadata.json, which findTakeoutSidecar finds again.
QString takeoutSidecarNameFor(const QString &newPhotoName);
