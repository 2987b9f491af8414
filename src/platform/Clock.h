#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace mr {

using Millis = std::chrono::milliseconds;
using Nanos = std::chrono::nanoseconds;

// A running timer; stops when destroyed or when stop() is called.
class ClockTimer {
public:
    virtual ~ClockTimer() = default;
    virtual void stop() = 0;
};

// Wall time, monotonic time, sleeping and timers behind one injectable object,
// so timed behaviour is tested with ManualClock instead of waiting.
class Clock {
public:
    virtual ~Clock() = default;

    virtual QDateTime now() const = 0;     // wall time, UTC
    virtual Nanos monotonic() const = 0;   // never goes back

    // Suspends the calling coroutine (main thread or any thread with an event loop).
    virtual QCoro::Task<> sleep(Millis duration) = 0;
    // Blocks the calling thread; for work that runs off the event loops.
    virtual void sleepBlocking(Millis duration) = 0;

    // Calls fn on context's thread after interval, again every interval when repeating.
    // Must be called on context's thread. fn is not called once context is gone.
    virtual std::unique_ptr<ClockTimer> startTimer(QObject* context, Millis interval, bool repeating,
                                                   std::function<void()> fn) = 0;

    static Clock& system();
};

// The real clock: QDateTime, steady_clock and QTimer.
class SystemClock final : public Clock {
public:
    QDateTime now() const override;
    Nanos monotonic() const override;
    QCoro::Task<> sleep(Millis duration) override;
    void sleepBlocking(Millis duration) override;
    std::unique_ptr<ClockTimer> startTimer(QObject* context, Millis interval, bool repeating,
                                           std::function<void()> fn) override;
};

// A clock that only moves when advance() is called. Due timers fire in deadline
// order (ties in start order) on their context's thread, and advance waits for
// each; sleeping coroutines resume inside advance, on their own thread, and run
// on to their next suspension before it returns; blocked sleepers wake.
class ManualClock final : public Clock {
public:
    explicit ManualClock(QDateTime start = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC));
    ~ManualClock() override;

    QDateTime now() const override;
    Nanos monotonic() const override;
    QCoro::Task<> sleep(Millis duration) override;
    void sleepBlocking(Millis duration) override;
    std::unique_ptr<ClockTimer> startTimer(QObject* context, Millis interval, bool repeating,
                                           std::function<void()> fn) override;

    void advance(Millis by);
    // Number of timers (including pending sleeps) not yet fired or stopped.
    int pendingTimers() const;
    // Number of threads blocked in sleepBlocking.
    int blockedSleepers() const;

private:
    struct Entry {
        int id;
        Nanos deadline;
        Millis interval;
        bool repeating;
        QPointer<QObject> context;
        std::function<void()> fn;
        // Cleared by stop(): a firing already on its way to another thread is dropped.
        std::shared_ptr<std::atomic<bool>> active;
    };
    class Handle;
    void cancel(int id);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    QDateTime start_;
    Nanos elapsed_{0};
    int nextId_ = 1;
    int sleepers_ = 0;
    std::vector<Entry> entries_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace mr
