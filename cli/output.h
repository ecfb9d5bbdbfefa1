#pragma once
// What kadrelo-cli's commands write: rows of tab-separated columns on standard output, one
// write() each, and messages on standard error.

#include <QString>
#include <QStringList>

/// Writes text to standard error at once, in the locale's encoding.
void writeErr(const QString &text);

/// Tab, line feed and backslash would break the one-line-per-file, tab-per-column form.
QString escapeField(const QString &value);

/// Standard output, one write per row. Rows go out as their files are settled, so a reader sees
/// every result at once and a killed run loses none that were reported; a write that fails
/// (a closed pipe, a full disk) is remembered and ends the output instead of the process.
class RowWriter
{
public:
    bool write(const QStringList &columns);

    /// errno of the write that failed, 0 while all went out.
    int failure() const { return error; }

private:
    int error = 0;
};
