#pragma once
// The file-name rule: the name a tidied file gets from the time that names its folder, its own
// name and camera, and its place within a burst of one second. Empty keeps every name as it is.

#include <QString>

class QDateTime;

/// The forms the combo box offers, the first keeping the name and the last the custom text.
constexpr int KeepFileName = 0;
constexpr int CustomFileNameRule = 4;
constexpr int FileNameRuleCount = CustomFileNameRule + 1;
/// The rule of a combo box index: empty for the first (keep the name) and for the custom one.
QString fileNameRuleForm(int index);
/// The combo box index a rule is shown under: its form's, else the custom one (empty: keep).
int fileNameRuleIndex(const QString &rule);

/// What a rule may take besides the time.
struct XNameFacts {
    QString strStem;     ///< {name}: the original name without its suffix
    QString strCamera;   ///< {camera}: the Exif model, trimmed; empty when none
    int iSeq = 1;        ///< {seq}: the file's place within its second, from 1
};

/// The rule uses {camera} or {seq}: what the pass must learn of a file before naming it.
bool ruleUsesCamera(const QString &rule);
bool ruleUsesSeq(const QString &rule);

/// The stem of a rule-made name before its suffix: the rule's date letters written with local
/// (as the folder formats write them), {name}, {camera} and {seq} (at least two digits) put in.
/// A separator or control character in the result becomes "_", so that a name never leads into
/// another folder; an empty result, "." or "..", gives the original stem back.
QString ruleStem(const QString &rule, const QDateTime &local, const XNameFacts &facts);

/// The suffix of a file name with its dot (".JPG"), as it was written; empty when the name has
/// none (no dot, or only one leading it).
QString fileSuffix(const QString &name);
/// The name without fileSuffix.
QString fileStem(const QString &name);

/// The name the file named name gets: name itself for an empty rule, else ruleStem with the
/// suffix kept as it was written (IMG_1.JPG under yyyyMMdd gives 20240101.JPG).
QString ruleFileName(const QString &rule, const QDateTime &local, const QString &name, const XNameFacts &facts);
