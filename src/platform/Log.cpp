#include "platform/Log.h"

#include <syslog.h>

#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace mr {

namespace {

using namespace Qt::StringLiterals;

// Lines waiting for the writer; past this the newest are dropped.
constexpr size_t kQueueCapacity = 4096;

const QString kDroppedLine = u"⚠️ Log: %1 lines dropped while standard output or the system log was stalled"_s;

struct Entry {
    QByteArray text;
    QByteArray ident;  // empty: standard output; else the system log with this ident
};

void writeEntry(const Entry& entry) {
    if (entry.ident.isEmpty()) {
        std::fwrite(entry.text.constData(), 1, static_cast<size_t>(entry.text.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        return;
    }
    // openlog keeps the pointer: the ident must stay alive until closelog.
    openlog(entry.ident.constData(), LOG_PID, LOG_USER);
    syslog(LOG_NOTICE, "%s", entry.text.constData());
    closelog();
}

// The writer thread and its queue. Made on first use and never destroyed, so that a line logged
// from a static destructor still finds it; a normal exit waits until what was queued is written.
class LogWriter {
public:
    LogWriter() { std::thread([this] { run(); }).detach(); }

    void push(Entry entry) {
        {
            std::lock_guard lock(mutex_);
            ++handedOver_;
            if (queue_.size() >= kQueueCapacity) {
                ++dropped_;
            } else {
                queue_.push_back(std::move(entry));
            }
        }
        wake_.notify_one();
    }

    void flush() {
        std::unique_lock lock(mutex_);
        const uint64_t target = handedOver_;
        done_.wait(lock, [&] { return finished_ >= target; });
    }

private:
    [[noreturn]] void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !queue_.empty() || dropped_ > 0; });
            std::deque<Entry> batch;
            batch.swap(queue_);
            const uint64_t dropped = std::exchange(dropped_, 0);
            lock.unlock();
            for (const Entry& entry : batch) writeEntry(entry);
            if (dropped > 0) writeEntry(Entry{kDroppedLine.arg(dropped).toUtf8(), {}});
            lock.lock();
            finished_ += batch.size() + dropped;
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Entry> queue_;
    uint64_t dropped_ = 0;
    uint64_t handedOver_ = 0;  // lines queued or dropped
    uint64_t finished_ = 0;    // of those, lines written or counted in a dropped line
};

LogWriter& writer() {
    static LogWriter* const w = [] {
        auto* made = new LogWriter;
        std::atexit([] { writer().flush(); });
        return made;
    }();
    return *w;
}

std::mutex& tapMutex() {
    static std::mutex m;
    return m;
}

LogTap& tapSlot() {
    static LogTap tap;
    return tap;
}

void handOver(Entry entry, const QString& line) {
    writer().push(std::move(entry));
    LogTap tap;
    {
        std::lock_guard lock(tapMutex());
        tap = tapSlot();
    }
    // Called outside the lock so a tap may log or take its own locks.
    if (tap) tap(line);
}

}  // namespace

void logLine(const QString& line) { handOver(Entry{line.toUtf8(), {}}, line); }

void systemLog(const QString& subsystem, const QString& category, const QString& message) {
    handOver(Entry{message.toUtf8(), (subsystem + u'.' + category).toUtf8()}, message);
}

void flushLog() { writer().flush(); }

LogTap setLogTap(LogTap tap) {
    std::lock_guard lock(tapMutex());
    LogTap old = std::move(tapSlot());
    tapSlot() = std::move(tap);
    return old;
}

}  // namespace mr
