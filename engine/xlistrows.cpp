// Records made for the rows of a list of paths as the pass reaches them, and dropped behind it.

#include "engine/xlistrows.h"

#include <QFileInfo>

#include <algorithm>

#include "engine/xfilerecord.h"

XListRows::XListRows(const QStringList &paths) : m_paths(paths) {}

XListRows::~XListRows() = default;

XFileRecord *XListRows::record(int i)
{
    while (m_first + int(m_held.size()) <= i) {
        auto record = std::make_unique<XFileRecord>();
        record->fiSrc = QFileInfo(m_paths.at(m_first + int(m_held.size())));
        m_held.push_back(std::move(record));
    }
    return m_held.at(size_t(i - m_first)).get();
}

void XListRows::release(int i)
{
    while (!m_held.empty() && m_first < i) {
        m_held.pop_front();
        ++m_first;
    }
    m_first = std::max(m_first, i);
}
