#pragma once
// The listing of the image files of a folder tree, in the order the file list shows them.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstddef>
#include <functional>

class QFileInfo;
class XPath;

/// One image file as the search lists it: the texts the list shows of it and the bytes they
/// come from, made without a status read or a QFileInfo; a name is decoded only when asked for.
/// Valid only during the call it is handed to.
class XListedFile
{
public:
    XListedFile(const QString &searched, const QString &shown, const QByteArray &nativeShown, const char *name,
                size_t length, const QString *decoded)
        : m_searched(searched), m_shown(shown), m_nativeShown(nativeShown), m_name(name), m_length(length),
          m_decoded(decoded)
    {
    }

    /// The folder as the list shows it: QFileInfo(filePath()).path().
    const QString &folder() const { return m_shown; }
    /// folder() as the file system's bytes; the same object for every file of one folder.
    const QByteArray &nativeFolder() const { return m_nativeShown; }
    /// The name's bytes as the folder holds them (a name that does not decode is never listed).
    QByteArrayView nativeName() const { return QByteArrayView(m_name, qsizetype(m_length)); }
    /// The name: QFileInfo(filePath()).fileName().
    QString name() const;
    /// The path the search reached the file by.
    QString filePath() const;
    QFileInfo info() const;

private:
    const QString &m_searched;
    const QString &m_shown;
    const QByteArray &m_nativeShown;
    const char *m_name;
    size_t m_length;
    const QString *m_decoded; ///< the decoded name of a name that is not ASCII; null otherwise
};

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

/// The same search, each file handed over as an XListedFile: for a driver that needs its texts
/// or bytes only, without the cost of a QFileInfo per file.
void searchImageFiles(const QString &folder, int depth, const XPath &settings,
                      const std::function<void(const XListedFile &)> &appendFile,
                      const SearchProblem &reportProblem = {}, bool moreTypes = false,
                      const SearchProblemNative &reportNative = {});

/// Whether folder exists, is a folder and can be read: what a search of it needs. When not,
/// reason (if given) receives a short Chinese text: "源文件夹不存在", "源文件夹不是文件夹",
/// "无法读取源文件夹", "源文件夹路径太长", or "未指定源文件夹" for an empty path.
bool searchableFolder(const QString &folder, QString *reason);
