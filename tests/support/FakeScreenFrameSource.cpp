/*
 * Lets a test push frames through a stream's delivery path. A stream's startCapture makes a
 * ScreenFrameDelivery and registers it through started; emitFrame and endStream act on the
 * registered stream, and stopCapture takes it out again. Both wait on the delivery queue, so the
 * test sees the effect when they return. Streams hold references to the source and the queue,
 * which must outlive them.
 */
#include "support/FakeScreenFrameSource.h"


namespace mr::test {

class FakeScreenStream final : public ScreenStream {
public:
    FakeScreenStream(FakeScreenFrameSource& source, ScreenStreamConfiguration configuration,
                     std::shared_ptr<ScreenStreamOutput> output, SerialQueue& queue)
        : source_(source), configuration_(configuration), output_(std::move(output)), queue_(queue) {}
    ~FakeScreenStream() override { (void)stopCapture(); }

    std::expected<void, ScreenCaptureError> startCapture() override {
        delivery_ = ScreenFrameDelivery::make(output_, queue_, configuration_.queueDepth);
        auto ok = source_.started(this, {delivery_, &queue_, configuration_, this});
        // Without a delivery, stopCapture and the destructor treat the stream as not started and
        // do nothing.
        if (!ok) delivery_.reset();
        return ok;
    }
    std::expected<void, ScreenCaptureError> stopCapture() override {
        if (!delivery_) return {};
        // emitFrame may hold its own copy of the shared delivery, so unregistering the stream
        // would not be enough to stop a push; close acts on the delivery itself.
        delivery_->close();
        source_.stopped(this);
        delivery_.reset();
        return {};
    }
    ScreenStreamStatistics statistics() const override { return {}; }

private:
    FakeScreenFrameSource& source_;
    ScreenStreamConfiguration configuration_;
    std::shared_ptr<ScreenStreamOutput> output_;
    SerialQueue& queue_;
    std::shared_ptr<ScreenFrameDelivery> delivery_;
};

std::unique_ptr<ScreenStream> FakeScreenFrameSource::makeStream(const ScreenCaptureContent& content,
                                                               const ScreenStreamConfiguration& configuration,
                                                               std::shared_ptr<ScreenStreamOutput> output,
                                                               SerialQueue& deliveryQueue) {
    {
        std::lock_guard lock(mutex_);
        lastContent_ = content;
        lastConfiguration_ = configuration;
    }
    return std::make_unique<FakeScreenStream>(*this, configuration, std::move(output), deliveryQueue);
}

std::expected<void, ScreenCaptureError> FakeScreenFrameSource::started(const void* stream, Running running) {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return !holding_; });
    // Counts starts that fail as well, but a start still waiting on the hold is not in startCount
    // yet.
    ++starts_;
    if (nextStartError_) {
        auto error = std::move(*nextStartError_);
        // The error is used once, so the start after this one can succeed.
        nextStartError_.reset();
        return std::unexpected(error);
    }
    running.stream = stream;
    running_ = std::move(running);
    return {};
}

void FakeScreenFrameSource::stopped(const void* stream) {
    std::lock_guard lock(mutex_);
    // A newer stream may have taken the slot, and stopping the older one must not unregister it.
    if (running_ && running_->stream == stream) running_.reset();
}

void FakeScreenFrameSource::failNextStart(ScreenCaptureError error) {
    std::lock_guard lock(mutex_);
    nextStartError_ = std::move(error);
}

void FakeScreenFrameSource::holdStarts() {
    std::lock_guard lock(mutex_);
    holding_ = true;
}

void FakeScreenFrameSource::releaseStarts() {
    {
        std::lock_guard lock(mutex_);
        holding_ = false;
    }
    released_.notify_all();
}

bool FakeScreenFrameSource::emitFrame(std::optional<Nanos> presentationTime, std::optional<Nanos> duration,
                                      std::optional<ScreenFrameStatus> status) {
    std::optional<Running> running;
    {
        std::lock_guard lock(mutex_);
        // Copies the entry so that push and postAndWait run without mutex_. The output may then
        // call back into the source, for example through stopCapture, without a deadlock, and the
        // copied shared pointer keeps the delivery alive meanwhile.
        running = running_;
    }
    if (!running) return false;
    auto image = makeBlackVideoFrame(int(running->configuration.width), int(running->configuration.height));
    running->delivery->push(ScreenFrame{image, presentationTime, duration, status});
    // The delivery's drain was posted before this: once this runs, the frame was handled.
    running->queue->postAndWait([] {});
    return true;
}

bool FakeScreenFrameSource::endStream(const QString& description) {
    std::optional<Running> running;
    {
        std::lock_guard lock(mutex_);
        running = running_;
    }
    if (!running) return false;
    // endStream does not clear running_ itself; the stream counts as running until its stopCapture
    // unregisters it.
    running->delivery->finish(description);
    running->queue->postAndWait([] {});
    return true;
}

bool FakeScreenFrameSource::running() const {
    std::lock_guard lock(mutex_);
    return running_.has_value();
}

std::optional<ScreenCaptureContent> FakeScreenFrameSource::lastContent() const {
    std::lock_guard lock(mutex_);
    return lastContent_;
}

std::optional<ScreenStreamConfiguration> FakeScreenFrameSource::lastConfiguration() const {
    std::lock_guard lock(mutex_);
    return lastConfiguration_;
}

int FakeScreenFrameSource::startCount() const {
    std::lock_guard lock(mutex_);
    return starts_;
}

}  // namespace mr::test
