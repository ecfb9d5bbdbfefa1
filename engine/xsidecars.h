#pragma once
// Companion files that travel with their photo: the edit and metadata files that other programs
// keep beside it under its name (IMG_1.xmp or IMG_1.CR2.xmp beside IMG_1.CR2, IMG_1.aae beside
// IMG_1.HEIC). They are no rows of their own; when the photo goes to a new place, they go with
// it under its new name, in the same way (moved or copied) and never over another file.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

/// What one folder holds of companion files and of the photos they may belong to, listed once
/// when the first photo of the folder asks: the rows of a folder come one after another, and a
/// name asked for one by one costs a system call even when nothing is there. An execute pass
/// keeps one (XPassNames::companionIndex) for the folder in hand. Like the search, it is a picture
/// of the folder at one moment: a companion made later is not seen, and each one found is looked
/// at again before it counts.
class XTidyPass;

class XSidecarIndex
{
public:
    /// Forgets the folder: the next photo lists its folder again.
    void clear();

private:
    friend class XSidecars;
    /// Makes the index hold folder (file-system form, ending in "/"), listing it when it held
    /// another. A folder that cannot be listed (no read permission) leaves the names to be
    /// asked for one by one.
    void load(const QByteArray &folder);
    /// The companions named base + "." + ending, ending in any case (as listed), or, without a
    /// listing, the names with the ending in upper and in lower case.
    QList<QByteArray> companionNames(const QByteArray &base, const char *ending) const;
    /// Another photo named stem comes before the one with lowerSuffix as the owner of the
    /// companions named after the stem (see XSidecars::find).
    bool ownedByAnother(const QByteArray &stem, const QByteArray &lowerSuffix) const;

    QByteArray m_folder; ///< null: nothing loaded yet
    bool m_listed = false;
    /// Companion entries by their name with the ending in lower case, each with its names as
    /// they are ("IMG_1.xmp" for IMG_1.xmp and IMG_1.XMP), sorted.
    QHash<QByteArray, QList<QByteArray>> m_companions;
    /// Entries of the listed types as stem "." lower-case suffix, kept where companions are.
    QSet<QByteArray> m_photos;
};

class XSidecars
{
public:
    /// The companions of the photo at photoPath (the path the record holds), found by their
    /// names: the photo's stem or whole name, then ".xmp", and the stem with ".aae", the ending
    /// in any case (in upper or lower case where the folder cannot be listed). index: the
    /// folder listing of the pass (none: the folder is listed for this photo alone). Only
    /// regular files (or links to one) count; one file reached under two spellings (a file
    /// system that ignores case) counts once. A companion named after the
    /// stem belongs to one photo of that stem only: a raw file before a phone picture (HEIC,
    /// HEIF, AVIF), that before other pictures, those before movies, and within one kind the
    /// first in the list's order; the other photos of the stem leave it alone.
    /// With takeout, the photo's own Google Photos export sidecar (timesrc/takeout.h) is one
    /// too; without editFiles, the .xmp and .aae files are not looked for.
    /// knownTakeout: the photo's own export sidecar as the read of its times found it (empty for
    /// none), which is then taken as it is.
    void find(const QString &photoPath, XSidecarIndex *index = nullptr, bool editFiles = true, bool takeout = false,
              const QString *knownTakeout = nullptr);
    bool isEmpty() const { return m_items.isEmpty(); }
    int size() const { return int(m_items.size()); }

    /// Where a companion goes when its photo is named photoName in the folder folderPrefix
    /// (ending in "/"): the new stem, or the new whole name, and the companion's own ending.
    /// An export sidecar keeps its name while the photo keeps its own, and otherwise takes the
    /// full form of the new name (NAME.EXT.supplemental-metadata.json).
    QString target(int index, const QString &folderPrefix, const QString &photoName) const;
    /// The companion's path now.
    QString source(int index) const { return m_items.at(index).path; }

    /// Whether the photo and its companions clash as one under the clash option: under skip,
    /// rename and skip-same a name taken by a companion is skipped or numbered past for all of
    /// them.
    /// (Under overwrite a companion replaces what takes its name, as the photo does.)
    bool clashAsOne(int fileExistsOpt) const;
    /// Something (a file, a folder, a dangling link) already takes the place of a companion
    /// beside folderPrefix + photoName.
    bool taken(const QString &folderPrefix, const QString &photoName) const;

    /// Takes each companion to its place beside the photo, which has just arrived as photoName
    /// in folderPrefix: a copy when keepSource, else a move; an existing file is never
    /// replaced, except that with overwrite a file in the way is first set aside and, once its
    /// replacement is on disk, goes to the trash (or away where there is none), as the photo's
    /// did. Each change goes into the pass's journal, so an undo takes the companions back with
    /// the photo. A companion that cannot follow stays where it was (and a file set aside for it
    /// goes back). Returns the reason, a short Chinese text naming the companions that stayed;
    /// empty when all followed.
    QString follow(const QString &folderPrefix, const QString &photoName, bool keepSource, bool overwrite,
                   XTidyPass *pass) const;

private:
    struct Item {
        QString path;    ///< where it is now
        QString ending;  ///< what follows the photo's stem or name: ".xmp", ".XMP", ".aae", ...
        bool afterName;  ///< named after the whole photo name (IMG_1.CR2.xmp), not its stem
        bool takeout = false; ///< the photo's export sidecar: ending is its whole name
        /// The adjustment file of an edited version's original (IMG_1234.AAE beside IMG_E1234.HEIC
        /// alone): it follows under the original's stem of the photo's new name.
        bool original = false;
    };
    QList<Item> m_items;
    QString m_photoName; ///< the photo's name when found
};
