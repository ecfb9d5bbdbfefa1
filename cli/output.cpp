// kadrelo-cli's output: the escaping of columns (the journal's escape of a path's bytes), the
// row writer that gathers rows when standard output is no terminal, and messages on standard error.

#include "cli/output.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

#include "history/journalformat.h"
#include "history/xjournal.h"

void writeErr(const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

QString escapeField(const QString &value)
{
    // Paths are held as QString decoded from the file system's bytes: their bytes are the ones
    // encodeName gives back.
    return escapeNative(QFile::encodeName(value));
}

QString escapeNative(const QByteArray &bytes)
{
    return QString::fromUtf8(XJournal::escape(bytes));
}

namespace {
/// Gathered rows go out once this much is waiting.
constexpr qsizetype kGatherBytes = 64 * 1024;
} // namespace

RowWriter::RowWriter(bool gather) : gathering(gather && isatty(STDOUT_FILENO) != 1)
{
    if (gathering)
        pending.reserve(kGatherBytes + 4096);
}

RowWriter::~RowWriter()
{
    flush();
}

bool RowWriter::write(const QStringList &columns)
{
    if (error != 0)
        return false;
    // Straight into the gathered rows: a row's own buffer would cost an allocation or two per
    // row, which a listing of a large tree feels.
    QByteArray own;
    QByteArray &bytes = gathering ? pending : own;
    for (int i = 0; i < columns.size(); ++i) {
        if (i > 0)
            bytes += '\t';
        journalformat::appendEscaped(bytes, QFile::encodeName(columns.at(i)));
    }
    bytes += '\n';
    return rowDone(bytes);
}

bool RowWriter::writeSource(const QByteArray &nativeFolder, QByteArrayView nativeName, int emptyColumns)
{
    if (error != 0)
        return false;
    if (nativeFolder != shownFolder || shownFolder.isNull()) {
        shownFolder = nativeFolder;
        shownFolderEscaped.truncate(0);
        journalformat::appendEscaped(shownFolderEscaped, nativeFolder);
    }
    QByteArray own;
    QByteArray &bytes = gathering ? pending : own;
    bytes += shownFolderEscaped;
    bytes += '\t';
    journalformat::appendEscaped(bytes, QByteArray::fromRawData(nativeName.data(), nativeName.size()));
    if (emptyColumns > 0)
        bytes.append(qsizetype(emptyColumns), '\t');
    bytes += '\n';
    return rowDone(bytes);
}

bool RowWriter::rowDone(QByteArray &bytes)
{
    if (!gathering)
        return writeOut(bytes.constData(), bytes.size());
    return pending.size() < kGatherBytes || flush();
}

bool RowWriter::readerGone() const
{
    // A pipe without a reader polls as an error at once; a file, a device or a terminal not.
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    return ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

void RowWriter::noteReaderGone()
{
    if (error == 0 && readerGone())
        error = EPIPE;
}

bool RowWriter::flush()
{
    if (pending.isEmpty() || error != 0)
        return error == 0;
    const bool written = writeOut(pending.constData(), pending.size());
    // Emptied, not freed: the next rows fill the same buffer.
    pending.truncate(0);
    return written;
}

bool RowWriter::writeOut(const char *data, qsizetype size)
{
    qsizetype done = 0;
    while (done < size) {
        const ssize_t put = ::write(STDOUT_FILENO, data + done, size_t(size - done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            error = put < 0 ? errno : EIO;
            return false;
        }
        done += put;
    }
    return true;
}
