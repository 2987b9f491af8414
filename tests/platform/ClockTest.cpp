#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "platform/SerialQueue.h"

using namespace std::chrono_literals;

TEST(ManualClockTest, RepeatingTimerFiresOncePerInterval) {
    mr::ManualClock clock;
    QObject ctx;
    int fired = 0;
    auto t = clock.startTimer(&ctx, 1000ms, true, [&] { ++fired; });
    clock.advance(999ms);
    EXPECT_EQ(fired, 0);
    clock.advance(1ms);
    EXPECT_EQ(fired, 1);
    clock.advance(3500ms);
    EXPECT_EQ(fired, 4);
    t->stop();
    clock.advance(5000ms);
    EXPECT_EQ(fired, 4);
}
