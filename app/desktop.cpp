#include "app/desktop.h"

#include <QCoreApplication>
#include <QFont>
#include <QFontDatabase>
#include <QLibraryInfo>
#include <QLocale>
#include <QStringList>
#include <QTranslator>

bool installChineseQtTexts()
{
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    // Dates and sizes in Qt's dialogs follow the default locale: the same language as the texts.
    QLocale::setDefault(chinese);
    auto *translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(chinese, QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

QString substituteWindowsFonts()
{
    // Sans faces first, like the window's "微软雅黑"; any other font that covers Chinese will do.
    const QStringList preferred{QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Source Han Sans SC"),
                                QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("WenQuanYi Zen Hei"),
                                QStringLiteral("Droid Sans Fallback")};
    const QStringList chinese = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
    QString family;
    for (const QString &name : preferred) {
        if (chinese.contains(name)) {
            family = name;
            break;
        }
    }
    if (family.isEmpty() && !chinese.isEmpty())
        family = chinese.first();
    if (family.isEmpty())
        return QString();
    const QStringList windowsNames{QStringLiteral("微软雅黑"), QStringLiteral("Microsoft YaHei"),
                                   QStringLiteral("SimSun"), QStringLiteral("宋体")};
    for (const QString &name : windowsNames) {
        // A desktop that has the Windows font keeps it.
        if (!QFontDatabase::hasFamily(name))
            QFont::insertSubstitution(name, family);
    }
    return family;
}
