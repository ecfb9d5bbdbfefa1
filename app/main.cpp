// Placeholder until the main window lands: shows the program's name.
#include <QApplication>
#include <QLabel>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QLabel label(QStringLiteral("Kadrelo"));
    label.show();
    return app.exec();
}
