// The test kill-point hook declared in crashpoint.h.

#include "platform/crashpoint.h"

#include <QByteArray>

#include <csignal>

void journalCrashPoint()
{
    static const long crashAt = [] {
        const QByteArray value = qgetenv("KADRELO_CRASH_AT");
        return value.isEmpty() ? 0L : value.toLong();
    }();
    static long calls = 0;
    if (crashAt > 0 && ++calls == crashAt)
        ::raise(SIGKILL);
}
