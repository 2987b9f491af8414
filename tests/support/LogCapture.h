#pragma once

#include "platform/Log.h"

#include <QString>
#include <QStringList>

#include <mutex>

namespace mr::test {

// Captures logged lines, from any thread, for its lifetime.
struct LogCapture {
    LogCapture() {
        previous = setLogTap([this](const QString& line) {
            std::lock_guard lock(mutex);
            lines << line;
        });
    }
    ~LogCapture() { setLogTap(previous); }
    QStringList all() {
        std::lock_guard lock(mutex);
        return lines;
    }
    std::mutex mutex;
    QStringList lines;
    LogTap previous;
};

}  // namespace mr::test
