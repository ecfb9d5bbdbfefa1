#pragma once
// The listing of the image files of a folder tree, in the order the file list shows them.

#include <functional>

class QFileInfo;
class QString;
class XPath;

/// True when the suffix (after the last dot of the name) is jpg, jpeg, jpe, jfif or png, any case.
bool isImageFile(const QFileInfo &info);

/// Lists the image files of folder (depth 1) and its sub-folders as the depth settings of
/// settings allow: each folder's files in name order ignoring case, then its sub-folders; hidden
/// entries skipped; symbolic links followed, but a folder already being searched is not entered
/// again. appendFile is called once per image file, in list order.
void searchImageFolder(const QString &folder, int depth, const XPath &settings,
                       const std::function<void(const QFileInfo &)> &appendFile);
