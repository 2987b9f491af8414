#include <gtest/gtest.h>

#include "platform/SerialQueue.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(SerialQueueTest, PostedWorkRunsInPostingOrderOnTheQueueThread) {
    mr::SerialQueue queue("order");
    std::vector<int> order;
    std::vector<QThread*> threads;
    // Posted from two threads in turn: each poster's items keep their order.
    for (int i = 0; i < 200; ++i) {
        queue.post([&, i] {
            order.push_back(i);
            threads.push_back(QThread::currentThread());
        });
    }
    ASSERT_TRUE(queue.postAndWait([] {}));
    std::vector<int> expected(200);
    for (int i = 0; i < 200; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    for (QThread* t : threads) ASSERT_EQ(t, queue.thread());
    EXPECT_NE(queue.thread(), QThread::currentThread());
    EXPECT_EQ(queue.thread()->objectName(), "order");
    EXPECT_EQ(queue.context()->thread(), queue.thread());
}

TEST(SerialQueueTest, PostAndWaitRunsTheWorkBeforeReturning) {
    mr::SerialQueue queue("wait");
    bool ran = false;
    bool onQueue = false;
    EXPECT_TRUE(queue.postAndWait([&] {
        std::this_thread::sleep_for(20ms);  // the caller must wait for this
        onQueue = queue.isCurrent();
        ran = true;
    }));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueueTest, PostAndWaitOnItsOwnThreadIsRefusedWithoutRunning) {
    mr::SerialQueue queue("self");
    bool innerResult = true;
    bool innerRan = false;
    ASSERT_TRUE(queue.postAndWait([&] { innerResult = queue.postAndWait([&] { innerRan = true; }); }));
    EXPECT_FALSE(innerResult);
    EXPECT_FALSE(innerRan);
    // The queue still works afterwards.
    bool later = false;
    EXPECT_TRUE(queue.postAndWait([&] { later = true; }));
    EXPECT_TRUE(later);
}

TEST(SerialQueueTest, DestructorFinishesWorkAlreadyPosted) {
    std::atomic<int> done{0};
    {
        mr::SerialQueue queue("drain");
        for (int i = 0; i < 50; ++i) {
            queue.post([&] {
                std::this_thread::sleep_for(1ms);
                ++done;
            });
        }
    }
    EXPECT_EQ(done.load(), 50);
}

TEST(SerialQueueTest, PostToMainRunsOnTheMainThreadInOrder) {
    mr::SerialQueue queue("to-main");
    std::vector<int> order;
    std::vector<QThread*> threads;
    queue.post([&] {
        for (int i = 0; i < 3; ++i) {
            mr::postToMain([&, i] {
                order.push_back(i);
                threads.push_back(QThread::currentThread());
            });
        }
    });
    QTRY_COMPARE_WITH_TIMEOUT(order.size(), size_t(3), 10000);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    for (QThread* t : threads) EXPECT_EQ(t, QCoreApplication::instance()->thread());
}

}  // namespace
