#pragma once
// What the program sets up on the desktop before its first window: Qt's own texts in the
// program's language, and fonts for the Windows font names its forms ask for.

#include <QString>

class QWidget;

/// Loads the Chinese translation of Qt's own texts (folder chooser, context menus, dialog
/// buttons) from Qt's translations folder and makes Chinese the default locale, whatever the
/// system language: the program's own texts are Chinese and fixed. Needs the application object.
/// Returns whether the translation was found.
bool installChineseQtTexts();

/// The folder chooser: Qt's own (a desktop's native one would speak the system's language), with
/// the modification dates of its detail view in the default locale's form, like its texts.
/// Returns the chosen folder, or an empty text when the user cancelled.
QString chooseFolder(QWidget *parent, const QString &caption, const QString &folder);

/// Maps the Windows font names of the forms ("微软雅黑", "SimSun" and their other names), where
/// they are not installed, to one installed font that covers Chinese, so that Latin letters and
/// Chinese of a paragraph come from the same face. Returns that font's family, or an empty text
/// when no such font is installed. Needs the application object.
QString substituteWindowsFonts();
