// The shared background runner: each call runs off the awaiting thread and
// resumes its awaiter there with its own result, also when many calls end at
// once while the awaiting thread is busy.

#include "platform/Background.h"

#include "support/CoroutineTest.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace mr::test {
namespace {

struct CallRun {
    int value = 0;
    bool ranElsewhere = false;
    bool resumedHere = false;
};

QCoro::Task<CallRun> square(int i) {
    QThread* awaiting = QThread::currentThread();
    auto call = [i, awaiting] { return std::pair{i * i, QThread::currentThread() != awaiting}; };
    const auto [value, elsewhere] = co_await runInBackground(std::move(call));
    co_return CallRun{value, elsewhere, QThread::currentThread() == awaiting};
}

TEST(BackgroundRunner, EveryCallResumesItsOwnAwaiterOnItsThread) {
    constexpr int kCalls = 400;
    std::vector<std::shared_ptr<std::optional<CallRun>>> runs;
    for (int i = 0; i < kCalls; ++i) {
        runs.push_back(startTask(square(i)));
        // Keep the awaiting thread busy while calls end, so their ends queue up.
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::all_of(runs.begin(), runs.end(), [](auto& r) { return r->has_value(); }); },
                                60'000));
    for (int i = 0; i < kCalls; ++i) {
        EXPECT_EQ((*runs[i])->value, i * i);
        EXPECT_TRUE((*runs[i])->ranElsewhere);
        EXPECT_TRUE((*runs[i])->resumedHere);
    }
}

TEST(BackgroundRunner, CallWithoutAResultStillResumes) {
    std::atomic<bool> ran = false;
    auto call = [&ran] { ran = true; };
    const auto done = startTask([](auto c) -> QCoro::Task<> { co_await runInBackground(std::move(c)); }(call));
    ASSERT_TRUE(QTest::qWaitFor([&] { return *done; }, 30'000));
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace mr::test
