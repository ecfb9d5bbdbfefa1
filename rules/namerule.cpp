// The file-name rule: date letters as the folder formats take them, with the placeholders put in
// after the letters are written, so that a letter in an original name or a camera model is never
// read as part of the date.

#include "rules/namerule.h"

#include <QDateTime>
#include <QStringList>

#include "rules/pathtext.h"

namespace {

const QString kName = QStringLiteral("{name}");
const QString kCamera = QStringLiteral("{camera}");
const QString kSeq = QStringLiteral("{seq}");

/// A character that may not stand in a name of ours: the separators, NUL and the controls.
bool unsafe(QChar c)
{
    return c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7f;
}

void appendSafe(QString &out, const QString &text)
{
    for (const QChar c : text)
        out.append(unsafe(c) ? QLatin1Char('_') : c);
}

} // namespace

QString fileNameRuleForm(int index)
{
    switch (index) {
    case 1:
        return QStringLiteral("yyyyMMdd_HHmmss");
    case 2:
        return QStringLiteral("yyyy-MM-dd HH.mm.ss");
    case 3:
        return QStringLiteral("yyyyMMdd_HHmmss_{name}");
    default:
        return QString();
    }
}

int fileNameRuleIndex(const QString &rule)
{
    if (rule.isEmpty())
        return KeepFileName;
    for (int i = 1; i < CustomFileNameRule; ++i) {
        if (fileNameRuleForm(i) == rule)
            return i;
    }
    return CustomFileNameRule;
}

bool ruleUsesCamera(const QString &rule)
{
    return rule.contains(kCamera);
}

bool ruleUsesSeq(const QString &rule)
{
    return rule.contains(kSeq);
}

QString fileSuffix(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.mid(dot) : QString();
}

QString fileStem(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.left(dot) : name;
}

QString ruleStem(const QString &rule, const QDateTime &local, const XNameFacts &facts)
{
    QString out;
    out.reserve(rule.size() + facts.strStem.size() + 8);
    qsizetype from = 0;
    while (from < rule.size()) {
        const qsizetype open = rule.indexOf(QLatin1Char('{'), from);
        const qsizetype end = open < 0 ? rule.size() : open;
        if (end > from)
            appendSafe(out, formatLocalTime(local, rule.mid(from, end - from)));
        if (open < 0)
            break;
        const QStringView rest = QStringView(rule).mid(open);
        if (rest.startsWith(kName)) {
            appendSafe(out, facts.strStem);
            from = open + kName.size();
        } else if (rest.startsWith(kCamera)) {
            appendSafe(out, facts.strCamera);
            from = open + kCamera.size();
        } else if (rest.startsWith(kSeq)) {
            out.append(QString::number(facts.iSeq).rightJustified(2, QLatin1Char('0')));
            from = open + kSeq.size();
        } else {
            // A brace that opens no placeholder is text of the name.
            out.append(QLatin1Char('{'));
            from = open + 1;
        }
    }
    if (out.isEmpty() || out == QLatin1String(".") || out == QLatin1String(".."))
        return facts.strStem;
    return out;
}

QString ruleFileName(const QString &rule, const QDateTime &local, const QString &name, const XNameFacts &facts)
{
    if (rule.isEmpty())
        return name;
    return ruleStem(rule, local, facts) + fileSuffix(name);
}
