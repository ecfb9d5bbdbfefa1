#pragma once
// The threads of the library index's walk: the status reads of a folder's entries and a build's
// first blocks, which need no database.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

/// A walk reads the status of a folder's entries, and a build their first blocks, on a few
/// threads: those reads need no database, and on a large library they are most of its time
/// (bench/README.md). What the database is told stays on the walk's own thread, in order.
class XParallel
{
public:
    explicit XParallel(int threads)
    {
        for (int i = 0; i < threads; ++i)
            m_threads.emplace_back([this] { work(); });
    }
    ~XParallel()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_quit = true;
        }
        m_wake.notify_all();
        for (std::thread &t : m_threads)
            t.join();
    }
    /// body(i) for every i below n, the calling thread taking its share; returns when all are done.
    void run(int n, const std::function<void(int)> &body)
    {
        // A few entries are not worth waking anyone for.
        if (m_threads.empty() || n < 32) {
            for (int i = 0; i < n; ++i)
                body(i);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_body = &body;
            m_n = n;
            m_next.store(0);
            m_busy = int(m_threads.size());
            ++m_generation;
        }
        m_wake.notify_all();
        drain(body, n);
        std::unique_lock<std::mutex> lock(m_mutex);
        m_done.wait(lock, [this] { return m_busy == 0; });
        m_body = nullptr;
    }
    /// Threads beside the walk's own: up to three, none on a single core.
    static int threadsToUse()
    {
        const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
        return std::min(cores, 4) - 1;
    }

private:
    void drain(const std::function<void(int)> &body, int n)
    {
        for (int i = m_next.fetch_add(1); i < n; i = m_next.fetch_add(1))
            body(i);
    }
    void work()
    {
        long seen = 0;
        for (;;) {
            const std::function<void(int)> *body;
            int n;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [&] { return m_quit || m_generation != seen; });
                if (m_quit)
                    return;
                seen = m_generation;
                body = m_body;
                n = m_n;
            }
            drain(*body, n);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                --m_busy;
            }
            m_done.notify_one();
        }
    }

    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_wake, m_done;
    const std::function<void(int)> *m_body = nullptr;
    int m_n = 0;
    std::atomic<int> m_next{0};
    int m_busy = 0;
    long m_generation = 0;
    bool m_quit = false;
};
