#pragma once
// The rows of a pass over a plain list of paths, or over a listing still under way, for drivers
// without a row widget of their own (the command line, the benchmarks).

#include <QStringList>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/xpassrun.h"

/// The records of the rows a pass has in hand or ahead: made on first use from the row's path,
/// dropped once the pass is done with their rows.
class XHeldRecords
{
public:
    XHeldRecords();
    ~XHeldRecords();
    XFileRecord *at(int i, const std::function<QString(int)> &path);
    void dropBefore(int i);

private:
    std::deque<std::unique_ptr<XFileRecord>> m_held;
    int m_first = 0; ///< the row of m_held's first record
};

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
    XHeldRecords m_held;
};

/// The rows of a pass over a listing that goes on while the pass runs, on a thread of its own:
/// the pass takes each row once it is found, and only the rows between the one in hand and
/// those found ahead of it are held, however long the list (a bounded queue: the listing waits
/// while it is that far ahead).
class XStreamRows : public XPassRows
{
public:
    /// Hands each path found to found, in list order; found returns false once the rows are
    /// no longer wanted (a stopped pass), after which the listing only counts what it finds.
    using Listing = std::function<void(const std::function<bool(const QString &)> &found)>;
    explicit XStreamRows(Listing listing);
    /// The rows are no longer wanted; waits for the listing to end.
    ~XStreamRows() override;
    XStreamRows(const XStreamRows &) = delete;
    XStreamRows &operator=(const XStreamRows &) = delete;

    int count() const override { return -1; }
    bool has(int i) override;
    QString path(int i) const override;
    XFileRecord *record(int i) override;
    void release(int i) override;
    std::function<bool(int, QString &)> pathSource() override;
    /// How many rows the listing found in all, once it has ended (waits for it); the rows found
    /// after a stop are counted too.
    int total();

private:
    /// Row i found, or the listing ended: whether row i's path is held. Called locked.
    bool waitFor(int i, std::unique_lock<std::mutex> &lock);

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<QString> m_paths; ///< the paths of rows m_pathsFirst to m_found - 1
    int m_pathsFirst = 0;
    int m_found = 0;
    int m_stored = 0; ///< rows whose paths were kept (the rest came after the stop)
    bool m_done = false;
    bool m_unwanted = false;
    XHeldRecords m_held;
    std::thread m_thread;
};
