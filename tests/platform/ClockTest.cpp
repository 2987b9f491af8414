/*
 * Moves a ManualClock by hand and checks what has run once advance() returns: timer callbacks,
 * sleeping coroutines and blocked threads. Tests with a second thread or a SerialQueue first make
 * sure the sleeper or timer is registered, because time advanced earlier wouldn't count for it.
 * The counts of pending timers and blocked sleepers show whether anything is left behind.
 */
#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "platform/SerialQueue.h"

#include <QThread>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Polls cond until it holds or a generous deadline passes.
template <typename F>
bool eventually(F cond) {
    // Uses real time, since a ManualClock stands still while another thread is being waited for.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(ManualClockTest, RepeatingTimerFiresOncePerInterval) {
    mr::ManualClock clock;
    QObject ctx;
    int fired = 0;
    auto t = clock.startTimer(&ctx, 1000ms, true, [&] { ++fired; });
    clock.advance(999ms);
    EXPECT_EQ(fired, 0);
    clock.advance(1ms);
    EXPECT_EQ(fired, 1);
    // Moves from 1000 to 4500 ms, past the deadlines at 2000, 3000 and 4000: three more firings in
    // one advance.
    clock.advance(3500ms);
    EXPECT_EQ(fired, 4);
    t->stop();
    clock.advance(5000ms);
    EXPECT_EQ(fired, 4);
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST(ManualClockTest, TimersFireInDeadlineOrderWithTheClockAtTheirDeadline) {
    mr::ManualClock clock;
    const QDateTime start = clock.now();
    QObject ctx;
    std::vector<std::pair<std::string, mr::Nanos>> fired;
    // Builds a callback that keeps its own copy of the name, because the parameter is gone when
    // the timer fires.
    auto record = [&](std::string name) {
        return [&, name] { fired.emplace_back(name, clock.monotonic()); };
    };
    auto c = clock.startTimer(&ctx, 300ms, false, record("c"));
    auto a = clock.startTimer(&ctx, 100ms, false, record("a"));
    auto r = clock.startTimer(&ctx, 150ms, true, record("r"));
    auto b = clock.startTimer(&ctx, 100ms, false, record("b"));  // same deadline as a: start order
    clock.advance(320ms);
    // At 300 ms c, started first, precedes the second firing of r. The next deadline of r is 450
    // ms, beyond the advance to 320.
    const std::vector<std::pair<std::string, mr::Nanos>> expected = {
        {"a", 100ms}, {"b", 100ms}, {"r", 150ms}, {"c", 300ms}, {"r", 300ms}};
    EXPECT_EQ(fired, expected);
    EXPECT_EQ(clock.monotonic(), mr::Nanos(320ms));
    EXPECT_EQ(clock.now(), start.addMSecs(320));
    EXPECT_EQ(clock.pendingTimers(), 1);  // only the repeating one is left
}

TEST(ManualClockTest, StoppedOrOrphanedTimersDoNotFire) {
    mr::ManualClock clock;
    QObject ctx;
    auto gone = std::make_unique<QObject>();
    // Each callback adds a different power of ten, so the sum tells which ones ran; 1 means the
    // first alone.
    int fired = 0;
    std::unique_ptr<mr::ClockTimer> second;
    auto first = clock.startTimer(&ctx, 10ms, false, [&] {
        ++fired;
        second->stop();  // stopping another due timer from a callback
    });
    second = clock.startTimer(&ctx, 10ms, false, [&] { fired += 100; });
    auto orphan = clock.startTimer(gone.get(), 10ms, true, [&] { fired += 1000; });
    // Destroys the context before the deadline, which must cancel its repeating timer.
    gone.reset();
    { auto dropped = clock.startTimer(&ctx, 5ms, false, [&] { fired += 10000; }); }
    clock.advance(50ms);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST(ManualClockTest, SleepResumesOnlyWhenAdvancedPastItsDuration) {
    mr::ManualClock clock;
    bool resumed = false;
    // A named lambda: the coroutine refers to its captures after the first suspension.
    auto body = [&]() -> QCoro::Task<> {
        co_await clock.sleep(500ms);
        resumed = true;
    };
    // The coroutine runs at once up to its first sleep, so a timer is pending before the clock
    // moves.
    auto task = body();
    EXPECT_EQ(clock.pendingTimers(), 1);
    clock.advance(499ms);
    EXPECT_FALSE(resumed);
    clock.advance(1ms);
    EXPECT_TRUE(resumed);
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST(ManualClockTest, SleepingLoopTakesOneStepPerAdvance) {
    mr::ManualClock clock;
    int steps = 0;
    bool done = false;
    auto body = [&]() -> QCoro::Task<> {
        while (steps < 4) {
            co_await clock.sleep(1000ms);
            ++steps;
        }
        done = true;
    };
    auto loop = body();
    clock.advance(1000ms);
    clock.advance(1000ms);
    EXPECT_EQ(steps, 2);  // each step was back asleep before advance returned
    // Goes from 2000 to 4500 ms and must wake the loop at 3000 and 4000. A sleep counted from the
    // end of the advance would leave steps at 3.
    clock.advance(2500ms);
    EXPECT_EQ(steps, 4);
    EXPECT_TRUE(done);
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST(ManualClockTest, SleepBlockingOnAnotherThreadWakesOnAdvance) {
    mr::ManualClock clock;
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        clock.sleepBlocking(1000ms);
        woke = true;
    });
    // If the clock moved before the thread was asleep, the sleep would start from the later time
    // and the last advance wouldn't end it.
    ASSERT_TRUE(eventually([&] { return clock.blockedSleepers() == 1; }));
    clock.advance(999ms);
    EXPECT_FALSE(woke);
    EXPECT_EQ(clock.blockedSleepers(), 1);
    clock.advance(1ms);
    // The woken thread sets the flag on its own time, so it is joined before the flag is read.
    sleeper.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(clock.blockedSleepers(), 0);
}

TEST(ManualClockTest, TimerOnAQueueFiresOnThatQueueBeforeAdvanceReturns) {
    mr::ManualClock clock;
    mr::SerialQueue queue("clock-test");
    std::unique_ptr<mr::ClockTimer> timer;
    std::atomic<QThread*> firedOn{nullptr};
    // The timer is created on the thread of its context, and waiting here ensures it exists before
    // the clock moves.
    ASSERT_TRUE(queue.postAndWait([&] {
        timer = clock.startTimer(queue.context(), 100ms, false, [&] { firedOn = QThread::currentThread(); });
    }));
    clock.advance(100ms);
    // Read without a further wait, so advance() itself has to wait for the callback on the queue.
    EXPECT_EQ(firedOn.load(), queue.thread());
    // Destroys the timer on the thread it belongs to, while queue and clock still exist.
    queue.postAndWait([&] { timer.reset(); });
}

TEST(ManualClockTest, TimerStoppedOnItsQueueWhileAFiringIsOnTheWayDoesNotFire) {
    mr::ManualClock clock;
    mr::SerialQueue queue("clock-stop-test");
    std::unique_ptr<mr::ClockTimer> timer;
    std::atomic<int> fired{0};
    ASSERT_TRUE(queue.postAndWait([&] { timer = clock.startTimer(queue.context(), 100ms, false, [&] { ++fired; }); }));
    // Keep the queue busy until advance has taken the timer as due, then stop it there.
    queue.post([&] {
        eventually([&] { return clock.pendingTimers() == 0; });
        // The firing is queued behind this task, so stop() comes first even though the clock no
        // longer counts the timer as pending.
        timer->stop();
    });
    clock.advance(100ms);
    // An empty task run to its end flushes the queue, so a late firing would be counted before the
    // check.
    queue.postAndWait([] {});
    EXPECT_EQ(fired.load(), 0);
}

}  // namespace
