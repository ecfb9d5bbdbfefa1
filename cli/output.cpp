#include "cli/output.h"

#include <QByteArray>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

void writeErr(const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

QString escapeField(const QString &value)
{
    const auto special = [](QChar c) {
        return c == QLatin1Char('\\') || c == QLatin1Char('\t') || c == QLatin1Char('\n');
    };
    // Nearly every field has nothing to escape: it is shared, not copied.
    if (std::none_of(value.begin(), value.end(), special))
        return value;
    QString out;
    out.reserve(value.size() + 8);
    for (const QChar c : value) {
        if (c == QLatin1Char('\\'))
            out += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\t'))
            out += QStringLiteral("\\t");
        else if (c == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else
            out += c;
    }
    return out;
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
    QString line;
    for (int i = 0; i < columns.size(); ++i) {
        if (i > 0)
            line += QLatin1Char('\t');
        line += escapeField(columns.at(i));
    }
    line += QLatin1Char('\n');
    const QByteArray bytes = line.toUtf8();
    if (!gathering)
        return writeOut(bytes.constData(), bytes.size());
    pending += bytes;
    return pending.size() < kGatherBytes || flush();
}

bool RowWriter::flush()
{
    if (pending.isEmpty() || error != 0)
        return error == 0;
    const bool written = writeOut(pending.constData(), pending.size());
    pending.clear();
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
