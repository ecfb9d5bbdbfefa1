#include "cli/output.h"

#include <QByteArray>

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
    QString out;
    out.reserve(value.size());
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
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(STDOUT_FILENO, bytes.constData() + done, size_t(bytes.size() - done));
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
