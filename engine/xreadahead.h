#pragma once
// Reads the sources of a pass ahead of the row in hand, on a few threads, while the rows
// themselves are still handled one at a time in list order.

#include <QString>
#include <QStringList>

#include <climits>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct XSourceRead;
class XTakeoutFolders;

class XReadAhead
{
public:
    /// Starts poolSize threads reading paths[0], paths[1], ... at most window rows ahead of the
    /// row last taken. stopRequested, when given, is asked before each read: once it says yes no
    /// new read starts. poolSize 0 starts no thread (take() then reads each row itself).
    /// moreTypes: the capture times of the phone, camera and movie formats are read too.
    /// fromExport: a file without a capture time has its export sidecar read too (DateFromExport),
    /// looked for in the folders of the pass the constructing thread works for (XTakeoutPassScope).
    /// passWrites: the pass moves, copies or re-times files, so a read made ahead is confirmed
    /// by a fresh status read at its row's turn; a preview, which writes nothing, skips that.
    XReadAhead(QStringList paths, int poolSize, int window = 0,
               std::function<bool()> stopRequested = {}, bool moreTypes = false, bool passWrites = true,
               bool fromExport = false);
    /// The path of row i, false when there is no row i; called on the reading threads, so it
    /// must be safe from any thread. It may wait, for a listing still under way.
    using PathSource = std::function<bool(int i, QString &path)>;
    /// The same for rows whose paths come as a listing goes on: the reads never run more than
    /// window rows ahead of the row last taken, so no more of the list need be held.
    XReadAhead(PathSource source, int poolSize, int window = 0, std::function<bool()> stopRequested = {},
               bool moreTypes = false, bool passWrites = true, bool fromExport = false);
    /// Ends the read-ahead and joins every thread; a read in progress is finished first.
    ~XReadAhead();
    XReadAhead(const XReadAhead &) = delete;
    XReadAhead &operator=(const XReadAhead &) = delete;

    /// What the read of row i found, waiting for it if a thread has it in hand and reading it
    /// here if none has started it. Rows are taken in increasing order; rows passed over are
    /// dropped.
    std::shared_ptr<const XSourceRead> take(int i);
    /// As take(i), for a pass that a stop must end at once even while a read hangs (a dead
    /// network share, a failing disk): with a pool, row i is read by one of its threads, never
    /// here, and the wait for it asks stopRequested every tenth of a second. When that says yes
    /// before the read is done, the result is null and abandoned is set: the pass ends, and
    /// abandon() leaves the reader behind. slow, when given, is called once when the wait for
    /// row i has lasted slowAfterMs. Without a pool the row is read here, as by take().
    std::shared_ptr<const XSourceRead> takeUnlessStopped(int i, bool &abandoned,
                                                         const std::function<void()> &slow = {},
                                                         int slowAfterMs = 3000);
    /// No new read starts; the threads end and are joined. Idempotent.
    void stop();
    /// For a process that ends right after a stop: the threads are told to end but not joined,
    /// since one may hang in a read for good. They keep using this object, so it must not be
    /// deleted afterwards (the process exits instead).
    void abandon();

    /// Threads for a pass: twice the core count (at least the cores, at most eight unless there
    /// are more cores), or KADRELO_READAHEAD_THREADS; 0 when KADRELO_READAHEAD is 0 (a pass then
    /// reads each file itself, as without read-ahead).
    static int configuredPoolSize();

private:
    struct Slot {
        int row = -1;
        bool done = false;
        std::shared_ptr<const XSourceRead> read;
    };
    void run();
    /// Tells the threads to end and joins them (bWait) or lets them go (a read may hang for good).
    void endThreads(bool bWait);
    /// After rows were taken: wakes the waiting readers when there is room enough; unlocks.
    void spaceFreed(std::unique_lock<std::mutex> &lock);

    /// Reads the path of row i; false when there is none.
    bool pathOf(int i, QString &path);

    const PathSource m_source;
    const int m_window;
    const bool m_moreTypes;
    const bool m_fromExport;
    const bool m_passWrites;
    std::function<bool()> m_stopRequested;
    std::mutex m_mutex;
    // Two conditions, so that a finished read wakes only the pass and a taken row only the
    // readers: each wake-up is a system call on both sides.
    std::condition_variable m_spaceFreed; // readers wait here for room in the window
    std::condition_variable m_readDone;   // the pass waits here for the row it takes
    int m_readersWaiting = 0;
    std::vector<Slot> m_slots;   // row r lives in m_slots[r % m_window] while in flight
    int m_next = 0;              // first row no thread has claimed
    int m_rowCount = INT_MAX;    // the rows there are, once known
    int m_base = 0;              // first row not yet taken
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
    std::shared_ptr<XTakeoutFolders> m_takeoutFolders; ///< the pass's, for the readers' sidecars
};
