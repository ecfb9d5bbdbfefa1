#include "engine/listing.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QString>

#include <algorithm>
#include <vector>

#include "rules/xpath.h"

namespace {

bool suffixIs(const QString &name, qsizetype from, QLatin1String suffix)
{
    return name.size() - from == suffix.size()
        && QStringView(name).mid(from).compare(suffix, Qt::CaseInsensitive) == 0;
}

struct Entry {
    QFileInfo info;
    QString name;
    QString key; ///< the name lower-cased; left empty for an ASCII name, lowered while comparing
    bool ascii;
    bool dir;
};

bool isAscii(const QString &s)
{
    for (const QChar c : s) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

/// Compares the lower-cased names code unit by code unit. Most names are ASCII, whose lower case
/// is one code unit each: those are lowered on the fly instead of through a copy per entry.
int compareLowered(const Entry &a, const Entry &b)
{
    const QString &sa = a.ascii ? a.name : a.key;
    const QString &sb = b.ascii ? b.name : b.key;
    const auto lower = [](char16_t c, bool ascii) -> char16_t {
        return ascii && c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
    };
    const qsizetype n = qMin(sa.size(), sb.size());
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t ca = lower(sa.at(i).unicode(), a.ascii);
        const char16_t cb = lower(sb.at(i).unicode(), b.ascii);
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return sa.size() == sb.size() ? 0 : (sa.size() < sb.size() ? -1 : 1);
}

/// The entries QDir::entryInfoList gives with Dirs | Files | NoDotAndDotDot and the sort
/// Name | IgnoreCase | DirsLast: no hidden entries, no dangling links, files first, then by the
/// lower-cased name (the exact name breaks ties). Iterating and sorting here is several times
/// faster than entryInfoList on large folders, which copies every entry through its sort items.
/// order receives the indices of entries in that order.
void listFolder(const QString &folder, std::vector<Entry> &entries, std::vector<int> &order)
{
    QDirIterator it(folder, QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        entries.emplace_back();
        Entry &e = entries.back();
        e.info = it.fileInfo();
        e.name = it.fileName();
        e.ascii = isAscii(e.name);
        if (!e.ascii)
            e.key = e.name.toLower();
        e.dir = e.info.isDir();
    }
    order.resize(entries.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = int(i);
    std::sort(order.begin(), order.end(), [&entries](int ia, int ib) {
        const Entry &a = entries[size_t(ia)];
        const Entry &b = entries[size_t(ib)];
        if (a.dir != b.dir)
            return !a.dir;
        const int r = compareLowered(a, b);
        return r != 0 ? r < 0 : a.name < b.name;
    });
}

bool isImageName(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return false;
    const qsizetype from = dot + 1;
    return suffixIs(name, from, QLatin1String("jpg")) || suffixIs(name, from, QLatin1String("jpeg"))
        || suffixIs(name, from, QLatin1String("jpe")) || suffixIs(name, from, QLatin1String("jfif"))
        || suffixIs(name, from, QLatin1String("png"));
}

struct Walker {
    const XPath &settings;
    const std::function<void(const QFileInfo &)> &appendFile;
    /// Canonical paths of the folders being searched, outermost first.
    std::vector<QString> stack;

    bool onStack(const QString &canonical) const
    {
        for (const QString &s : stack)
            if (s == canonical)
                return true;
        return false;
    }

    void walk(const QString &folder, const QString &canonical, int depth)
    {
        if (settings.LimitDepth && settings.PathDepth > 0 && settings.PathDepth < depth)
            return;
        std::vector<Entry> entries;
        std::vector<int> order;
        listFolder(folder, entries, order);
        stack.push_back(canonical);
        for (const int index : order) {
            const Entry &item = entries[size_t(index)];
            const QFileInfo &entry = item.info;
            if (!item.dir) {
                if (isImageName(item.name))
                    appendFile(entry);
                continue;
            }
            // Only a link can lead back to a folder on the stack, so only links cost a path lookup.
            QString child;
            if (entry.isSymLink()) {
                child = entry.canonicalFilePath();
                if (child.isEmpty() || onStack(child))
                    continue;
            } else {
                child = canonical.endsWith(QLatin1Char('/')) ? canonical + item.name
                                                             : canonical + QLatin1Char('/') + item.name;
            }
            walk(entry.absoluteFilePath(), child, depth + 1);
        }
        stack.pop_back();
    }
};

} // namespace

bool isImageFile(const QFileInfo &info)
{
    return isImageName(info.fileName());
}

void searchImageFolder(const QString &folder, int depth, const XPath &settings,
                       const std::function<void(const QFileInfo &)> &appendFile)
{
    if (folder.isEmpty())
        return;
    if (settings.LimitDepth && settings.PathDepth > 0 && settings.PathDepth < depth)
        return;
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    if (canonical.isEmpty())
        return;
    Walker walker{settings, appendFile, {}};
    walker.walk(folder, canonical, depth);
}
