#pragma once
// The rows of a pass over a plain list of paths, for drivers without a row widget of their own
// (the command line, the benchmarks).

#include <QStringList>

#include <deque>
#include <memory>

#include "engine/xpassrun.h"

/// Only the paths are kept for the whole list (a record per file would cost kilobytes on a
/// large tree); records live from their first use, a read or a declaration ahead of their
/// turn, until the pass is done with their row.
class XListRows : public XPassRows
{
public:
    explicit XListRows(const QStringList &paths);
    ~XListRows() override;
    int count() const override { return int(m_paths.size()); }
    QString path(int i) const override { return m_paths.at(i); }
    XFileRecord *record(int i) override;
    void release(int i) override;

private:
    const QStringList &m_paths;
    std::deque<std::unique_ptr<XFileRecord>> m_held;
    int m_first = 0; ///< the row of m_held's first record
};
