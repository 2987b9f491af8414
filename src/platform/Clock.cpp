/*
 * Provides two clocks behind one interface: one follows real time and Qt timers, the other stands
 * still until advance moves it. The manual clock keeps its timers as entries with deadlines;
 * advance steps through them in order, runs each callback on its context's thread and wakes
 * blocked sleepers. Its mutex guards time and entries but is never held while a callback runs,
 * because callbacks may start or stop timers. A timer runs only as long as its handle lives, since
 * destroying the handle stops it.
 */
#include "platform/Clock.h"

#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <atomic>
#include <coroutine>
#include <thread>

namespace mr {

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

QDateTime SystemClock::now() const { return QDateTime::currentDateTimeUtc(); }

Nanos SystemClock::monotonic() const {
    return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now().time_since_epoch());
}

QCoro::Task<> SystemClock::sleep(Millis duration) {
    // The timer lives in the coroutine frame across the suspension; the calling thread needs an
    // event loop for it to fire.
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(duration);
    co_await timer;
}

void SystemClock::sleepBlocking(Millis duration) { std::this_thread::sleep_for(duration); }

namespace {
// Stop may come from any thread; QTimer may only be stopped on its own, so the
// flag keeps fn from running after stop() returns and the stop itself is queued.
class QtTimerHandle final : public ClockTimer {
public:
    QtTimerHandle(QTimer* t, std::shared_ptr<std::atomic<bool>> stopped) : timer_(t), stopped_(std::move(stopped)) {}
    ~QtTimerHandle() override { stop(); }
    void stop() override {
        // Only the first stop gets past here, so the destructor may follow an explicit stop
        // without deleting the timer twice.
        if (stopped_->exchange(true)) return;
        QTimer* t = timer_.data();
        // The timer is a child of its context and may already be gone with it.
        if (!t) return;
        if (t->thread() == QThread::currentThread()) {
            t->stop();
            t->deleteLater();
        } else {
            QMetaObject::invokeMethod(t, [t] {
                t->stop();
                t->deleteLater();
            }, Qt::QueuedConnection);
        }
    }

private:
    QPointer<QTimer> timer_;
    std::shared_ptr<std::atomic<bool>> stopped_;
};
}  // namespace

std::unique_ptr<ClockTimer> SystemClock::startTimer(QObject* context, Millis interval, bool repeating,
                                                    std::function<void()> fn) {
    // Call this on the context's thread: Qt requires parent and child to share one, and a timer to
    // be started on its own.
    auto* timer = new QTimer(context);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setSingleShot(!repeating);
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    QObject::connect(timer, &QTimer::timeout, context, [fn = std::move(fn), stopped] {
        if (!stopped->load()) fn();
    });
    timer->start(interval);
    return std::make_unique<QtTimerHandle>(timer, std::move(stopped));
}

// ---- ManualClock ----

class ManualClock::Handle final : public ClockTimer {
public:
    Handle(ManualClock* clock, int id, std::weak_ptr<bool> alive, std::shared_ptr<std::atomic<bool>> active)
        : clock_(clock), id_(id), alive_(std::move(alive)), active_(std::move(active)) {}
    ~Handle() override { stop(); }
    void stop() override {
        // Cleared before the entry is removed, because advance may already have copied the entry
        // and checks this flag before calling fn.
        active_->store(false);
        // A handle may outlive its clock; alive_ has then expired and clock_ is not touched.
        if (id_ != 0 && !alive_.expired()) clock_->cancel(id_);
        id_ = 0;
    }

private:
    ManualClock* clock_;
    int id_;
    std::weak_ptr<bool> alive_;
    std::shared_ptr<std::atomic<bool>> active_;
};

ManualClock::ManualClock(QDateTime start) : start_(std::move(start)) {}

ManualClock::~ManualClock() {
    alive_.reset();
}

QDateTime ManualClock::now() const {
    std::lock_guard lock(mutex_);
    // Whole milliseconds only: 1.9 ms of elapsed time adds 1 ms here, while monotonic keeps the
    // full value.
    return start_.addMSecs(std::chrono::duration_cast<Millis>(elapsed_).count());
}

Nanos ManualClock::monotonic() const {
    std::lock_guard lock(mutex_);
    return elapsed_;
}

namespace {
// Resumes the sleeping coroutine from the timer callback itself, so that by the
// time advance() returns the coroutine has run on to its next suspension.
class SleepAwaiter {
public:
    SleepAwaiter(Clock& clock, QObject* anchor, Millis duration) : clock_(clock), anchor_(anchor), duration_(duration) {}
    // A zero or negative sleep continues at once, without a timer or an advance.
    bool await_ready() const noexcept { return duration_.count() <= 0; }
    void await_suspend(std::coroutine_handle<> h) {
        timer_ = clock_.startTimer(anchor_, duration_, false, [h] { h.resume(); });
    }
    void await_resume() noexcept {}

private:
    Clock& clock_;
    QObject* anchor_;
    Millis duration_;
    // Destroyed with the coroutine frame: a dropped sleep never fires.
    std::unique_ptr<ClockTimer> timer_;
};
}  // namespace

QCoro::Task<> ManualClock::sleep(Millis duration) {
    QObject anchor;  // lives on the calling thread, where the coroutine resumes
    co_await SleepAwaiter(*this, &anchor, duration);
}

void ManualClock::sleepBlocking(Millis duration) {
    std::unique_lock lock(mutex_);
    const Nanos until = elapsed_ + duration;
    ++sleepers_;
    // Only advance moves the time, so another thread must call it. A duration of zero or less
    // returns immediately.
    wake_.wait(lock, [&] { return elapsed_ >= until; });
    --sleepers_;
}

std::unique_ptr<ClockTimer> ManualClock::startTimer(QObject* context, Millis interval, bool repeating,
                                                    std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    const int id = nextId_++;
    auto active = std::make_shared<std::atomic<bool>>(true);
    // Deadlines count from the current manual time, so time advanced earlier does not shorten the
    // interval.
    entries_.push_back(
        Entry{id, elapsed_ + interval, interval, repeating, QPointer<QObject>(context), std::move(fn), active});
    return std::make_unique<Handle>(this, id, alive_, std::move(active));
}

void ManualClock::cancel(int id) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [id](const Entry& e) { return e.id == id; });
}

int ManualClock::pendingTimers() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(entries_.size());
}

int ManualClock::blockedSleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_;
}

// With a 100 ms repeating timer started at 0, advance(250) runs it at 100 and 200, leaves the time
// at 250 and the next deadline at 300. A timer started by a callback also runs in the same call if
// it falls due by the target.
void ManualClock::advance(Millis by) {
    Nanos target;
    {
        std::lock_guard lock(mutex_);
        target = elapsed_ + by;
    }
    for (;;) {
        Entry due;
        {
            std::unique_lock lock(mutex_);
            auto it = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
                // Timers due at the same moment run in the order they were started.
                return a.deadline != b.deadline ? a.deadline < b.deadline : a.id < b.id;
            });
            if (it == entries_.end() || it->deadline > target) break;
            // The callback reads its own deadline as the current time. The maximum keeps time from
            // going backwards if a callback has itself advanced the clock.
            elapsed_ = std::max(elapsed_, it->deadline);
            // Copied because the entry may be erased below, or by the callback stopping its own
            // timer.
            due = *it;
            // A repeating timer with a zero interval would stay due forever and the loop would not
            // end, so it fires once and is removed.
            if (it->repeating && it->interval.count() > 0) {
                it->deadline += it->interval;
            } else {
                entries_.erase(it);
            }
            wake_.notify_all();
        }
        QObject* ctx = due.context.data();
        // The context has been destroyed, so its callback is skipped and a repeating entry is
        // removed for good.
        if (!ctx) {
            cancel(due.id);
            continue;
        }
        // A blocking queued call to the current thread would deadlock, so the callback runs
        // directly here. For another thread advance waits until it has finished, which needs an
        // event loop there.
        if (ctx->thread() == QThread::currentThread()) {
            if (due.active->load()) due.fn();
        } else {
            // The timer may be stopped on its thread before this call is delivered there.
            QMetaObject::invokeMethod(
                ctx, [fn = due.fn, active = due.active] { if (active->load()) fn(); }, Qt::BlockingQueuedConnection);
        }
    }
    std::lock_guard lock(mutex_);
    // Covers the stretch after the last due timer, and wakes sleepers whose end lies within it.
    elapsed_ = std::max(elapsed_, target);
    wake_.notify_all();
}

}  // namespace mr

