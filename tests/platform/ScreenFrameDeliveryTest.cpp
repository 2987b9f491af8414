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

TEST(ScreenFrameDeliveryTest, FullQueueDropsTheOldestFramesAndEndsAfterTheRest) {
    SerialQueue queue(QStringLiteral("test.delivery"));
    auto output = std::make_shared<RecordingOutput>();
    auto delivery = ScreenFrameDelivery::make(output, queue, 5);
    Gate gate;
    gate.close(queue);
    for (int t = 1; t <= 8; ++t) delivery->push(frameAt(t));
    delivery->finish(QStringLiteral("window closed"));
    delivery->push(frameAt(9));  // after the end: ignored
    gate.release();
    queue.postAndWait([] {});

    EXPECT_EQ(output->events, QStringList({"4", "5", "6", "7", "8", "end: window closed"}));
    EXPECT_EQ(delivery->framesDropped(), 3);
}

TEST(ScreenFrameDeliveryTest, ClosedDeliveryHandsOverNothingMore) {
    SerialQueue queue(QStringLiteral("test.delivery"));
    auto output = std::make_shared<RecordingOutput>();
    auto delivery = ScreenFrameDelivery::make(output, queue, 5);
    delivery->push(frameAt(1));
    queue.postAndWait([] {});
    Gate gate;
    gate.close(queue);
    delivery->push(frameAt(2));
    delivery->finish(QStringLiteral("gone"));
    delivery->close();
    gate.release();
    queue.postAndWait([] {});
    EXPECT_EQ(output->events, QStringList({"1"}));
}

}  // namespace
}  // namespace mr
