#pragma once
// The listing of the image files of a folder tree, in the order the file list shows them.

#include <functional>

class QByteArray;
class QFileInfo;
class QString;
class XPath;

/// True when the suffix (after the last dot of the name) is jpg, jpeg, jpe, jfif or png, any case;
/// with moreTypes also when isMoreFileType(name).
bool isImageFile(const QFileInfo &info, bool moreTypes = false);

/// True when the suffix of name (after its last dot, any case) is one of the phone, camera and
/// video formats: heic, heif, avif; cr2, cr3, nef, nrw, arw, sr2, srf, dng, orf, rw2, pef, raf,
/// srw; mp4, mov, m4v, 3gp.
bool isMoreFileType(const QString &name);

/// Something the search met and could not handle: a folder it cannot read, an entry whose
/// name is not valid in the file-name encoding (it could not be opened under the decoded
/// name), a path too long. path is as near to the entry as can be shown; reason is a short Chinese text.
using SearchProblem = std::function<void(const QString &path, const QString &reason)>;
/// The same report with the path as the file system's bytes, exact even for a name that does
/// not decode (the decoded path shows U+FFFD in its place, so two such names look alike).
using SearchProblemNative = std::function<void(const QByteArray &nativePath, const QString &reason)>;

/// Lists the image files of folder (depth 1) and its sub-folders as the depth settings of
/// settings allow: each folder's files in name order ignoring case, then its sub-folders; hidden
/// entries skipped; symbolic links followed, but each real folder is searched at most once per
/// search: at the first path that reaches it, in list order; under a depth limit at the first of
/// its shallowest paths, so that no folder within the limit along some path is left out because
/// a link reached it first from deeper down. appendFile is called once per
/// image file, in list order. What cannot be handled (a folder that cannot be read, a name that
/// is not valid UTF-8, a path too long) goes to reportProblem, in list order too, and never
/// becomes a row. moreTypes adds the suffixes of isMoreFileType. reportNative, when given, gets
/// each problem too, with the path's bytes.
void searchImageFolder(const QString &folder, int depth, const XPath &settings,
                       const std::function<void(const QFileInfo &)> &appendFile,
                       const SearchProblem &reportProblem = {}, bool moreTypes = false,
                       const SearchProblemNative &reportNative = {});

/// Whether folder exists, is a folder and can be read: what a search of it needs. When not,
/// reason (if given) receives a short Chinese text: "源文件夹不存在", "源文件夹不是文件夹",
/// "无法读取源文件夹", "源文件夹路径太长", or "未指定源文件夹" for an empty path.
bool searchableFolder(const QString &folder, QString *reason);
