#pragma once
// The benchmarks run their passes as the program does: through the engine's one owner of a pass.

#include <QFileInfo>
#include <QStringList>

#include <functional>
#include <vector>

#include "engine/xfilerecord.h"
#include "engine/xlistrows.h"
#include "engine/xpassrun.h"

/// Runs a preview or a tidy over files in list order; onRow sees each row's record and result
/// as it is done. journalled false: a tidy without its journal, the baseline of its cost.
inline XPassSummary runPass(XPassRun::Mode mode, const XPath &settings, const std::vector<QFileInfo> &files,
                            const std::function<void(const XFileRecord &, int)> &onRow = {}, bool journalled = true)
{
    QStringList paths;
    paths.reserve(qsizetype(files.size()));
    for (const QFileInfo &info : files)
        paths << info.filePath();
    XListRows rows(paths);
    struct Observer : XPassObserver {
        const std::function<void(const XFileRecord &, int)> &onRow;
        explicit Observer(const std::function<void(const XFileRecord &, int)> &f) : onRow(f) {}
        void rowFinished(int, XFileRecord *record, int iCode) override
        {
            if (onRow && record)
                onRow(*record, iCode);
        }
    } observer(onRow);
    XPassRun pass(mode, settings);
    pass.setJournalled(journalled);
    return pass.run(rows, observer);
}
