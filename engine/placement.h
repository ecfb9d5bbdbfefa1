#pragma once
// What the execute step knows of one file on its way into its destination folder: the paths, the
// companions that travel with it, a copy staged ahead, a replaced file set aside. The named steps
// of the execute step hand it on from one to the next.

#include <QByteArray>
#include <QString>

#include <sys/stat.h>
#include <sys/types.h>

#include "engine/xsidecars.h"
#include "engine/xtidypass.h"
#include "index/xlibraryindex.h"
#include "platform/win32.h"

class XPath;

/// The bytes of a path for a system call; false when the path holds a NUL, which would cut it
/// short and make the call act on another path.
bool diskPath(const QString &path, QByteArray &bytes);

struct XPlacement {
    XPlacement(const XPath &settingsOfPass, XTidyPass *pPassOfFile)
        : settings(settingsOfPass), pPass(pPassOfFile), pJournal(pPassOfFile->journal())
    {
    }

    const XPath &settings;        ///< what the pass took at its start
    XTidyPass *pPass;
    XJournal *pJournal;
    XJournalBefore before;        ///< the source as it was before the pass
    QString strSrc;
    QString strSrcFolder;
    QString strFolder;            ///< the destination folder, as destinationFolder gives it
    QString strFolderPrefix;      ///< the same, ending in "/"
    QString strDst;               ///< the path the file goes to: the planned name or a numbered one
    dev_t devFolder = 0;          ///< the destination folder's device; 0 when unknown
    XSidecars companions;
    bool bClashAsOne = false;     ///< a name taken by a companion counts as the photo's
    bool bCompanionTaken = false; ///< the last transfer was refused for a companion's name
    QByteArray baStaged;          ///< a copy made ahead under a temporary name; empty when none
    XSetAside aside;              ///< the file being replaced, while it is set aside
    BOOL bMoved = FALSE;          ///< the file is at strDst
    struct statx dstStatus{};     ///< the file at strDst once its times are set; stx_mask 0: not read
    XContentKeys libraryKeys;     ///< the keys of the source's bytes the library search read
};
