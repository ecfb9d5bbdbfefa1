// The desktop set-up before the first window: Qt's Chinese texts, the folder chooser, and the
// stand-ins for the Windows font names the forms ask for.

#include "app/desktop.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFont>
#include <QFontDatabase>
#include <QIdentityProxyModel>
#include <QLibraryInfo>
#include <QLocale>
#include <QStringList>
#include <QTranslator>

namespace {

/// Qt 6 gives the file type names of the folder chooser ("Folder", "Drive") a context of their
/// own, which the Chinese catalogue of Debian's Qt 6.4 does not translate yet; the same words
/// are translated in the chooser's context, and this hands them over.
class FileTypeTranslator : public QTranslator
{
public:
    FileTypeTranslator(const QTranslator *qtTexts, QObject *parent) : QTranslator(parent), qtTexts(qtTexts) {}

    QString translate(const char *context, const char *sourceText, const char *disambiguation,
                      int n) const override
    {
        if (qstrcmp(context, "QAbstractFileIconProvider") != 0)
            return QString();
        return qtTexts->translate("QFileDialog", sourceText, disambiguation, n);
    }

    bool isEmpty() const override { return false; }

private:
    const QTranslator *qtTexts;
};

/// The chooser's file model writes dates in the system locale's form ("12/16/26 6:49 AM" on an
/// English system); the detail view shows them in the default locale's form instead.
class LocaleDatesModel : public QIdentityProxyModel
{
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex &index, int role) const override
    {
        constexpr int DateColumn = 3;
        if (index.column() == DateColumn && role == Qt::DisplayRole) {
            if (const auto *files = qobject_cast<const QFileSystemModel *>(sourceModel()))
                return QLocale().toString(files->lastModified(mapToSource(index)), QLocale::ShortFormat);
        }
        return QIdentityProxyModel::data(index, role);
    }
};

} // namespace

bool installChineseQtTexts()
{
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    // Dates and sizes in Qt's dialogs follow the default locale: the same language as the texts.
    QLocale::setDefault(chinese);
    auto *qtTexts = new QTranslator(QCoreApplication::instance());
    if (!qtTexts->load(chinese, QStringLiteral("qtbase"), QStringLiteral("_"),
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete qtTexts;
        return false;
    }
    QCoreApplication::installTranslator(new FileTypeTranslator(qtTexts, QCoreApplication::instance()));
    return QCoreApplication::installTranslator(qtTexts);
}

QString chooseFolder(QWidget *parent, const QString &caption, const QString &folder)
{
    QFileDialog dialog(parent, caption, folder);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    dialog.setProxyModel(new LocaleDatesModel(&dialog));
    if (dialog.exec() != QDialog::Accepted)
        return QString();
    return dialog.selectedFiles().value(0);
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
