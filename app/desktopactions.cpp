// The desktop side of the file list's context menu: opening a file, showing it in the file
// manager over D-Bus (or opening its folder where no file manager answers), copying its path.

#include "app/desktopactions.h"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStringList>
#include <QUrl>

namespace {

XDesktopActions desktopActions;
XDesktopActions *current = nullptr;

const QString kFileManager = QStringLiteral("org.freedesktop.FileManager1");

/// Whether a file manager answers on the session bus, or would be started by it.
bool fileManagerAvailable(QDBusConnection &bus)
{
    if (!bus.isConnected() || !bus.interface())
        return false;
    if (bus.interface()->isServiceRegistered(kFileManager).value())
        return true;
    return bus.interface()->activatableServiceNames().value().contains(kFileManager);
}

} // namespace

XDesktopActions *XDesktopActions::instance()
{
    return current ? current : &desktopActions;
}

void XDesktopActions::setInstance(XDesktopActions *pActions)
{
    current = pActions;
}

int XDesktopActions::openFile(const QString &path)
{
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path)) ? 0 : -1;
}

int XDesktopActions::showInFolder(const QString &path)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (fileManagerAvailable(bus)) {
        QDBusMessage call = QDBusMessage::createMethodCall(kFileManager, QStringLiteral("/org/freedesktop/FileManager1"),
                                                           kFileManager, QStringLiteral("ShowItems"));
        call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
        // Not waited for: a file manager that starts slowly must not hold the window.
        if (bus.asyncCall(call).isError())
            return -1;
        return 0;
    }
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath())) ? 0 : -1;
}

int XDesktopActions::copyPath(const QString &path)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->setText(path, QClipboard::Clipboard);
    if (clipboard->supportsSelection())
        clipboard->setText(path, QClipboard::Selection);
    return 0;
}
