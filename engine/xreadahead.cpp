// The read-ahead pool: threads that read the sources of the coming rows, within a window ahead of
// the row in hand, and hand each read over once.

#include "engine/xreadahead.h"

#include <QByteArray>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <pthread.h>

#include "engine/xfilerecord.h"
#include "timesrc/capturetime.h"
#include "timesrc/takeout.h"

XReadAhead::XReadAhead(QStringList paths, int poolSize, int window, std::function<bool()> stopRequested,
                       bool moreTypes, bool passWrites, bool fromExport)
    : XReadAhead(
        [paths](int i, QString &path) {
            if (i >= paths.size())
                return false;
            path = paths.at(i);
            return true;
        },
        std::min(std::max(poolSize, 0), int(paths.size())), window > 0 ? window : std::max(8, 8 * poolSize),
        std::move(stopRequested), moreTypes, passWrites, fromExport)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rowCount = int(paths.size());
}

XReadAhead::XReadAhead(PathSource source, int poolSize, int window, std::function<bool()> stopRequested,
                       bool moreTypes, bool passWrites, bool fromExport)
    : m_source(std::move(source)), m_window(window > 0 ? window : std::max(8, 8 * poolSize)),
      m_moreTypes(moreTypes), m_fromExport(fromExport), m_passWrites(passWrites), m_stopRequested(std::move(stopRequested)),
      m_slots(size_t(m_window)), m_takeoutFolders(fromExport ? XTakeoutPassScope::current() : nullptr)
{
    // The metadata library's one-time set-up must be over before a second thread reads with it.
    initCaptureTimeReader();
    const int threads = std::max(poolSize, 0);
    m_threads.reserve(size_t(threads));
    for (int t = 0; t < threads; ++t)
        m_threads.emplace_back([this] { run(); });
}

bool XReadAhead::pathOf(int i, QString &path)
{
    if (m_source(i, path))
        return true;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rowCount = std::min(m_rowCount, i);
    return false;
}

XReadAhead::~XReadAhead()
{
    stop();
}

void XReadAhead::endThreads(bool bWait)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_spaceFreed.notify_all();
    m_readDone.notify_all();
    for (std::thread &thread : m_threads) {
        if (!thread.joinable())
            continue;
        if (bWait)
            thread.join();
        else
            thread.detach();
    }
}

void XReadAhead::stop()
{
    endThreads(true);
}

void XReadAhead::abandon()
{
    endThreads(false);
}

void XReadAhead::run()
{
    // Named, so that a look at the process (top -H, /proc) tells the readers apart.
    pthread_setname_np(pthread_self(), "kadrelo-read");
    // The export sidecars are looked for in the folders of the pass that started the reads.
    const XTakeoutPassScope takeoutScope(m_takeoutFolders);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // A bounded window: never more than m_window rows read and not yet taken.
        const auto mayGoOn = [this] {
            return m_stopping || m_next >= m_rowCount || m_next < m_base + m_window;
        };
        if (!mayGoOn()) {
            ++m_readersWaiting;
            m_spaceFreed.wait(lock, mayGoOn);
            --m_readersWaiting;
        }
        if (m_stopping || m_next >= m_rowCount)
            return;
        if (m_stopRequested && m_stopRequested()) {
            m_stopping = true;
            m_spaceFreed.notify_all();
            m_readDone.notify_all();
            return;
        }
        const int row = m_next++;
        Slot &slot = m_slots[size_t(row % m_window)];
        slot.row = row;
        slot.done = false;
        slot.read.reset();
        lock.unlock();
        QString path;
        std::shared_ptr<XSourceRead> read;
        if (pathOf(row, path)) {
            read = std::make_shared<XSourceRead>(readSource(path, m_moreTypes, m_fromExport));
            read->recheck = m_passWrites;
        }
        lock.lock();
        slot.read = std::move(read);
        slot.done = true;
        m_readDone.notify_all();
    }
}

void XReadAhead::spaceFreed(std::unique_lock<std::mutex> &lock)
{
    // Readers waiting for room are woken once half the window is free, not for every row taken:
    // each then reads several rows per wake-up.
    const bool wake = m_readersWaiting > 0 && (m_next - m_base <= m_window / 2 || m_next >= m_rowCount);
    lock.unlock();
    if (wake)
        m_spaceFreed.notify_all();
}

std::shared_ptr<const XSourceRead> XReadAhead::take(int i)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (i < 0 || i >= m_rowCount)
        return {};
    // Rows passed over: wait for a read in flight to land, so its slot can be used again.
    while (m_base < i && m_base < m_next) {
        Slot &slot = m_slots[size_t(m_base % m_window)];
        m_readDone.wait(lock, [&] { return slot.done; });
        slot.read.reset();
        ++m_base;
    }
    m_base = std::max(m_base, i);
    if (i >= m_next) {
        // No thread has it yet: read it here rather than wait for one. Read at the row's own
        // turn, it needs no second look.
        m_next = i + 1;
        m_base = i + 1;
        spaceFreed(lock);
        QString path;
        if (!pathOf(i, path))
            return {};
        auto read = std::make_shared<XSourceRead>(readSource(path, m_moreTypes, m_fromExport));
        read->recheck = false;
        return read;
    }
    Slot &slot = m_slots[size_t(i % m_window)];
    m_readDone.wait(lock, [&] { return slot.done; });
    std::shared_ptr<const XSourceRead> read = std::move(slot.read);
    slot.read.reset();
    m_base = i + 1;
    spaceFreed(lock);
    return read;
}

std::shared_ptr<const XSourceRead> XReadAhead::takeUnlessStopped(int i, bool &abandoned,
                                                                 const std::function<void()> &slow, int slowAfterMs)
{
    abandoned = false;
    if (m_threads.empty())
        return take(i);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (i < 0 || i >= m_rowCount)
        return {};
    const auto started = std::chrono::steady_clock::now();
    bool told = false;
    // Waits in slices: the stop comes as a flag set by a signal handler, which cannot wake a
    // condition variable itself.
    const auto waitFor = [&](const auto &ready) {
        while (!ready()) {
            if (m_stopRequested && m_stopRequested())
                return false;
            if (slow && !told && std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(slowAfterMs)) {
                told = true;
                lock.unlock();
                slow();
                lock.lock();
                continue;
            }
            m_readDone.wait_for(lock, std::chrono::milliseconds(100));
        }
        return true;
    };
    while (m_base < i && m_base < m_next) {
        Slot &slot = m_slots[size_t(m_base % m_window)];
        if (!waitFor([&] { return slot.done; })) {
            abandoned = true;
            return {};
        }
        slot.read.reset();
        ++m_base;
    }
    m_base = std::max(m_base, i);
    Slot &slot = m_slots[size_t(i % m_window)];
    if (i >= m_next) {
        if (m_stopping) {
            // The readers are gone: stopped, or never to come back.
            abandoned = m_stopRequested && m_stopRequested();
            if (abandoned)
                return {};
            lock.unlock();
            return take(i);
        }
        // No reader has it yet: wake one rather than read here, where a hanging read could
        // not be left.
        m_spaceFreed.notify_all();
    }
    if (!waitFor([&] { return slot.row == i && slot.done; })) {
        abandoned = true;
        return {};
    }
    std::shared_ptr<const XSourceRead> read = std::move(slot.read);
    slot.read.reset();
    m_base = i + 1;
    spaceFreed(lock);
    return read;
}

int XReadAhead::configuredPoolSize()
{
    const QByteArray off = qgetenv("KADRELO_READAHEAD");
    if (off == "0")
        return 0;
    bool ok = false;
    const int wanted = qEnvironmentVariableIntValue("KADRELO_READAHEAD_THREADS", &ok);
    if (ok && wanted >= 0)
        return std::min(wanted, 64);
    // Twice the cores, but no more than eight unless there are more cores: with the file data
    // in memory readers beyond the core count only wait for room in the window, but where a read
    // waits on the disk or a network share, more reads in flight are what makes a pass faster
    // (bench/README.md: with the cache dropped two readers took 0.60 of the bare loop, four 0.47,
    // eight 0.40).
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    return std::max(cores, std::min(2 * cores, 8));
}
