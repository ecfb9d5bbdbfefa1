// Process entry: the application object, the main window and the event loop.
#include <QApplication>
#include <QLoggingCategory>

#include "app/desktop.h"
#include "app/qkadrelo.h"
#include "timesrc/capturetime.h"
#include "timesrc/filetimes.h"

int main(int argc, char *argv[])
{
    // Qt 6 has no text codecs and every 8-bit text on Linux is UTF-8: no codec to install for
    // the locale, for C strings or for tr().
    cacheLocalTimeZone();
    // The metadata library is set up once here, before the worker thread can read a file.
    initCaptureTimeReader();
    // The window's progress slots are named on_<signal> by convention but are connected to the
    // worker, not by name; Qt would warn about each of them at every start.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.core.qmetaobject.connectslotsbyname=false"));
    QApplication app(argc, argv);
    // The program's texts are Chinese whatever the system language; Qt's own texts follow them,
    // and the Windows font names of the forms find a Chinese font on this desktop.
    installChineseQtTexts();
    substituteWindowsFonts();
    QKadrelo window;
    window.show();
    return app.exec();
}
