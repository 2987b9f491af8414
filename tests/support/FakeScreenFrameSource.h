#pragma once

#include "platform/ScreenFrameSource.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace mr::test {

// A frame source the test drives: it decides when frames arrive and with which
// times and status, whether a start fails or waits, and when a stream ends by
// itself. Frames go through the same bounded delivery as real frames.
class FakeScreenFrameSource final : public ScreenFrameSource {
public:
    std::unique_ptr<ScreenStream> makeStream(const ScreenCaptureContent& content,
                                             const ScreenStreamConfiguration& configuration,
                                             std::shared_ptr<ScreenStreamOutput> output,
                                             SerialQueue& deliveryQueue) override;

    // The next start fails with this error.
    void failNextStart(ScreenCaptureError error);
    // Starts wait in startCapture until releaseStarts().
    void holdStarts();
    void releaseStarts();

    // A frame of the running stream's size; false when no stream runs. Returns
    // after the stream's output has handled it.
    bool emitFrame(std::optional<Nanos> presentationTime, std::optional<Nanos> duration = Nanos(1'000'000'000 / 30),
                   std::optional<ScreenFrameStatus> status = ScreenFrameStatus::complete);
    // The running stream ends by itself; returns after its output was told.
    bool endStream(const QString& description);

    bool running() const;
    std::optional<ScreenCaptureContent> lastContent() const;
    std::optional<ScreenStreamConfiguration> lastConfiguration() const;
    int startCount() const;

private:
    friend class FakeScreenStream;
    struct Running {
        std::shared_ptr<ScreenFrameDelivery> delivery;
        SerialQueue* queue = nullptr;
        ScreenStreamConfiguration configuration;
        const void* stream = nullptr;
    };
    std::expected<void, ScreenCaptureError> started(const void* stream, Running running);
    void stopped(const void* stream);

    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool holding_ = false;
    std::optional<ScreenCaptureError> nextStartError_;
    std::optional<Running> running_;
    std::optional<ScreenCaptureContent> lastContent_;
    std::optional<ScreenStreamConfiguration> lastConfiguration_;
    int starts_ = 0;
};

}  // namespace mr::test
