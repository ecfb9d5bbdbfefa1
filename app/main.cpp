// Process entry: the application object, the main window and the event loop.
#include <QApplication>

#include "app/qkadrelo.h"

int main(int argc, char *argv[])
{
    // Qt 6 has no text codecs and every 8-bit text on Linux is UTF-8: no codec to install for
    // the locale, for C strings or for tr().
    QApplication app(argc, argv);
    QKadrelo window;
    window.show();
    return app.exec();
}
