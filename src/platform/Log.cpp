#include "platform/Log.h"

#include <syslog.h>

#include <cstdio>
#include <mutex>

namespace mr {

namespace {
std::mutex& logMutex() {
    static std::mutex m;
    return m;
}
LogTap& tapSlot() {
    static LogTap tap;
    return tap;
}
}  // namespace

void logLine(const QString& line) {
    const QByteArray bytes = line.toUtf8();
    LogTap tap;
    {
        std::lock_guard lock(logMutex());
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        tap = tapSlot();
    }
    // Called outside the lock so a tap may log or take its own locks.
    if (tap) tap(line);
}

void systemLog(const QString& subsystem, const QString& category, const QString& message) {
    const QByteArray ident = (subsystem + "." + category).toUtf8();
    const QByteArray text = message.toUtf8();
    LogTap tap;
    {
        std::lock_guard lock(logMutex());
        // openlog keeps the pointer: the ident must stay alive until closelog.
        openlog(ident.constData(), LOG_PID, LOG_USER);
        syslog(LOG_NOTICE, "%s", text.constData());
        closelog();
        tap = tapSlot();
    }
    if (tap) tap(message);
}

LogTap setLogTap(LogTap tap) {
    std::lock_guard lock(logMutex());
    LogTap old = std::move(tapSlot());
    tapSlot() = std::move(tap);
    return old;
}

}  // namespace mr
