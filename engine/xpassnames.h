#pragma once
// What a pass learns of names as it goes, kept alike by the preview and the tidy so that the two
// number and look up in the same way: where the rename numbering of each planned name goes on,
// and the companion files of the source folder in hand.

#include <QHash>
#include <QString>

#include "engine/xsidecars.h"

class XPassNames
{
public:
    /// The number the rename numbering of the planned destination dst starts at (1 for a new
    /// one): a pass of many files of one name asks once per clash, not once per number below.
    int renameStart(const QString &dst) const { return m_renameNext.value(dst, 1); }
    /// n was the first free number for dst: the next file of that name starts after it.
    void renameTaken(const QString &dst, int n) { m_renameNext.insert(dst, n + 1); }
    /// The companion files of the source folder in hand, listed once per folder.
    XSidecarIndex &companionIndex() { return m_companions; }

private:
    QHash<QString, int> m_renameNext;
    XSidecarIndex m_companions;
};
