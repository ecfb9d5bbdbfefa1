#pragma once
// The texts of a row of the file list, as the window and kadrelo-cli show them: the column
// headers, a listed file's source columns, a prepared or executed record's columns, and the
// result of its execute step.

#include <QString>
#include <QStringList>

class QFileInfo;
struct XFileRecord;

/// "成功", "失败" or "跳过" for a result code.
QString resultText(int iCode);
/// The ten column headers of the file list, in column order.
QStringList fileListHeaders();
/// Columns 0 and 1 of a listed file: its folder and its name.
QStringList sourceColumnTexts(const QFileInfo &info);
/// The 新目录 of a skipped row, which goes to no folder: "—".
QString skippedFolderText();
/// Columns 2 to 8 of a prepared or executed row, in column order; a skipped row's folder is
/// skippedFolderText().
QStringList recordColumnTexts(const XFileRecord &record);
