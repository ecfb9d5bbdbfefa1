// Records made for the rows of a list of paths as the pass reaches them, and dropped behind it.

#include "engine/xlistrows.h"

#include <QFileInfo>

#include <algorithm>

#include "engine/xfilerecord.h"
#include "engine/xtidypass.h"

XListRows::XListRows(const QStringList &paths) : m_paths(paths) {}

XListRows::~XListRows() = default;

XHeldRecords::XHeldRecords() = default;

XHeldRecords::~XHeldRecords() = default;

XFileRecord *XHeldRecords::at(int i, const std::function<QString(int)> &path)
{
    while (m_first + int(m_held.size()) <= i) {
        auto record = std::make_unique<XFileRecord>();
        record->fiSrc = QFileInfo(path(m_first + int(m_held.size())));
        m_held.push_back(std::move(record));
    }
    return m_held.at(size_t(i - m_first)).get();
}

void XHeldRecords::dropBefore(int i)
{
    while (!m_held.empty() && m_first < i) {
        m_held.pop_front();
        ++m_first;
    }
    m_first = std::max(m_first, i);
}

XFileRecord *XListRows::record(int i)
{
    return m_held.at(i, [this](int j) { return m_paths.at(j); });
}

void XListRows::release(int i)
{
    m_held.dropBefore(i);
}

namespace {

/// How far the listing may run ahead of the row in hand: more than the pass ever looks ahead
/// (a batch of intents declared half a batch early, and the reads made ahead of those).
constexpr int kListedAhead = 4 * XTidyPass::kBatchFiles;

} // namespace

XStreamRows::XStreamRows(Listing listing)
{
    m_thread = std::thread([this, listing = std::move(listing)] {
        listing([this](const QString &path) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait(lock, [this] { return m_unwanted || m_found - m_pathsFirst < kListedAhead; });
            ++m_found;
            if (m_unwanted)
                return false;
            m_paths.push_back(path);
            m_stored = m_found;
            m_changed.notify_all();
            return true;
        });
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done = true;
        m_changed.notify_all();
    });
}

XStreamRows::~XStreamRows()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_unwanted = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

bool XStreamRows::waitFor(int i, std::unique_lock<std::mutex> &lock)
{
    m_changed.wait(lock, [this, i] { return m_found > i || m_done; });
    return i >= m_pathsFirst && i < m_stored;
}

bool XStreamRows::has(int i)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this, i] { return m_found > i || m_done; });
    return m_found > i;
}

QString XStreamRows::path(int i) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return i >= m_pathsFirst && i < m_stored ? m_paths.at(size_t(i - m_pathsFirst)) : QString();
}

XFileRecord *XStreamRows::record(int i)
{
    return m_held.at(i, [this](int j) { return path(j); });
}

void XStreamRows::release(int i)
{
    m_held.dropBefore(i);
    std::lock_guard<std::mutex> lock(m_mutex);
    while (m_pathsFirst < i && !m_paths.empty()) {
        m_paths.pop_front();
        ++m_pathsFirst;
    }
    m_changed.notify_all();
}

std::function<bool(int, QString &)> XStreamRows::pathSource()
{
    return [this](int i, QString &path) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!waitFor(i, lock))
            return false;
        path = m_paths.at(size_t(i - m_pathsFirst));
        return true;
    };
}

int XStreamRows::total()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_unwanted = true;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_done; });
    return m_found;
}
