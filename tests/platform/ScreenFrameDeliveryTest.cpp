// Frames from a capture thread to the delivery queue: bounded, oldest dropped.
#include "platform/ScreenFrameSource.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace mr {
namespace {

class RecordingOutput final : public ScreenStreamOutput {
public:
    void didOutputFrame(const ScreenFrame& frame) override {
        std::lock_guard lock(mutex);
        events.push_back(QString::number(frame.presentationTime->count()));
    }
    void didStopWithError(const QString& description) override {
        std::lock_guard lock(mutex);
        events.push_back("end: " + description);
    }
    std::mutex mutex;
    QStringList events;
};

// Holds the queue busy until released, as a slow encoder would.
struct Gate {
    void close(SerialQueue& queue) {
        queue.post([this] {
            std::unique_lock lock(mutex);
            cv.wait(lock, [this] { return open; });
        });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
};

ScreenFrame frameAt(int64_t t) { return ScreenFrame{makeBlackVideoFrame(16, 16), Nanos(t), std::nullopt, std::nullopt}; }

// A delivery of at most five frames whose queue is held busy until the gate opens.
class ScreenFrameDeliveryTest : public ::testing::Test {
protected:
    void SetUp() override { gate.close(queue); }
    // Opens the gate and lets the queue run until the delivery is done: each turn
    // hands over one frame and queues the next turn behind whatever waits.
    void runQueue() {
        gate.release();
        for (int turn = 0; turn < 20; ++turn) queue.postAndWait([] {});
    }

    SerialQueue queue{QStringLiteral("test.delivery")};
    std::shared_ptr<RecordingOutput> output = std::make_shared<RecordingOutput>();
    std::shared_ptr<ScreenFrameDelivery> delivery = ScreenFrameDelivery::make(output, queue, 5);
    Gate gate;
};

TEST_F(ScreenFrameDeliveryTest, FullQueueDropsTheOldestFramesAndEndsAfterTheRest) {
    for (int t = 1; t <= 8; ++t) delivery->push(frameAt(t));
    delivery->finish(QStringLiteral("window closed"));
    delivery->push(frameAt(9));  // after the end: ignored
    runQueue();

    EXPECT_EQ(output->events, QStringList({"4", "5", "6", "7", "8", "end: window closed"}));
    EXPECT_EQ(delivery->framesDropped(), 3);
}

TEST_F(ScreenFrameDeliveryTest, WorkQueuedBehindFramesRunsBetweenThem) {
    for (int t = 1; t <= 3; ++t) delivery->push(frameAt(t));
    queue.post([this] {
        std::lock_guard lock(output->mutex);
        output->events.push_back("stop");
    });
    runQueue();
    EXPECT_EQ(output->events, QStringList({"1", "stop", "2", "3"}));
}

TEST_F(ScreenFrameDeliveryTest, ClosedDeliveryHandsOverNothingMore) {
    delivery->push(frameAt(1));
    delivery->finish(QStringLiteral("gone"));
    delivery->close();
    runQueue();
    EXPECT_TRUE(output->events.isEmpty());
}

}  // namespace
}  // namespace mr
