#pragma once
// What the file list's context menu asks of the desktop: open a file, show it in the file
// manager, copy its path. One object does it; tests put their own in its place.

#include <QString>

class XDesktopActions
{
public:
    virtual ~XDesktopActions() = default;

    /// Opens the file in the desktop's default program. 0, or -1 when the desktop refused.
    virtual int openFile(const QString &path);
    /// Shows the file selected in the desktop's file manager (its FileManager1 service), or
    /// opens its folder where no such service runs. 0 or -1.
    virtual int showInFolder(const QString &path);
    /// Puts the path on the clipboard (and the selection, where there is one). Always 0.
    virtual int copyPath(const QString &path);

    /// The actions in use: the desktop's own unless replaced.
    static XDesktopActions *instance();
    /// Replaces the actions (not owned); null puts the desktop's own back.
    static void setInstance(XDesktopActions *pActions);
};
