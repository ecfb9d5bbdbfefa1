#pragma once
// What kadrelo-cli's commands write: rows of tab-separated columns on standard output and
// messages on standard error.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

/// Writes text to standard error at once, in the locale's encoding.
void writeErr(const QString &text);

/// A name or text as it may go to a terminal or a reader of rows: every control character
/// (below 0x20 and 0x7f), every byte that is not part of a valid UTF-8 character (C1 controls
/// included) and the backslash become "\xHH", as in the journal (XJournal::escape). A name can
/// then neither move the cursor, colour the terminal nor break the one-line-per-file,
/// tab-per-column form, and the bytes of the name can be recovered exactly.
QString escapeField(const QString &value);
/// The same for a path in the file system's bytes: exact also for a name that does not decode,
/// which as a QString would show U+FFFD in place of its bytes.
QString escapeNative(const QByteArray &bytes);

/// Standard output, one write per row. Rows go out as their files are settled, so a reader sees
/// every result at once and a killed run loses none that were reported; a write that fails
/// (a closed pipe, a full disk) is remembered and ends the output instead of the process.
/// Rows that report no change on disk (a listing, a preview) may be gathered into larger writes
/// when standard output is no terminal: a system call per row costs more than the row itself
/// on a large tree.
class RowWriter
{
public:
    explicit RowWriter(bool gather = false);
    ~RowWriter();
    RowWriter(const RowWriter &) = delete;
    RowWriter &operator=(const RowWriter &) = delete;

    bool write(const QStringList &columns);
    /// The same as write({folder, name} and emptyColumns empty columns) for texts given as the
    /// file system's bytes: a listing's row without a QString or a list of columns per row.
    /// The folder's escape is kept for the next row of the same folder.
    bool writeSource(const QByteArray &nativeFolder, QByteArrayView nativeName, int emptyColumns);
    /// Writes out the gathered rows; false when that failed.
    bool flush();

    /// errno of the write that failed, 0 while all went out.
    int failure() const { return error; }
    /// The reader has gone (a pipe whose other end is closed), though nothing was written to
    /// find out: a tidy asks before each file, so that a reader that went away never sees a
    /// file changed that it was not told of. Safe from any thread; changes nothing.
    bool readerGone() const;
    /// What readerGone saw becomes the output's failure, as a write would have found it.
    void noteReaderGone();

private:
    bool writeOut(const char *data, qsizetype size);

    /// The row is done: out at once, or when enough is gathered.
    bool rowDone(QByteArray &bytes);

    bool gathering;
    QByteArray pending;
    QByteArray shownFolder; ///< the folder of the last writeSource, and its escape
    QByteArray shownFolderEscaped;
    int error = 0;
};
