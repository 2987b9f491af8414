/*
 * Simulates system audio capture with streams driven by the test. startCapture logs a numbered
 * StreamState and returns a Stream sharing it; deliver, failNewest and changeDefaultOutput call
 * the handlers of the newest live stream while holding the mutex. Starts and stops can be made to
 * wait on released_, and then need another thread to release them. Streams refer to the source and
 * must be destroyed before it.
 */
#include "support/FakeSystemAudioSource.h"

#include <chrono>

namespace mr::test {

class FakeSystemAudioSource::Stream final : public SystemAudioStream {
public:
    Stream(FakeSystemAudioSource& owner, std::shared_ptr<StreamState> state) : owner_(owner), state_(std::move(state)) {}
    ~Stream() override { stopCapture(); }

    void stopCapture() override {
        std::unique_lock lock(owner_.mutex_);
        // Makes stopping repeatable: the destructor after an explicit stop adds no second event.
        if (!state_->alive) return;
        if (owner_.slowStop_) {
            ++owner_.stopsWaiting_;
            // The wait gives up the mutex while alive is still true, so blocks can arrive during a
            // pending stop. After 5 seconds the stop goes ahead without a release. A release is
            // not used up here, so it lets later stops through too.
            owner_.released_.wait_for(lock, std::chrono::seconds(5),
                                      [this] { return owner_.stopReleases_ > 0 || owner_.closing_; });
            --owner_.stopsWaiting_;
        }
        state_->alive = false;
        owner_.events_.push_back(QStringLiteral("stop %1").arg(state_->number));
    }

private:
    FakeSystemAudioSource& owner_;
    std::shared_ptr<StreamState> state_;
};

FakeSystemAudioSource::~FakeSystemAudioSource() {
    std::unique_lock lock(mutex_);
    closing_ = true;
    released_.notify_all();
    // Held starts still need the mutex and counters, so destruction waits until the last has left.
    released_.wait(lock, [this] { return held_ == 0; });
}

void FakeSystemAudioSource::failStarts(int count, SystemAudioSourceError error) {
    std::lock_guard lock(mutex_);
    failingStarts_ = count;
    startError_ = std::move(error);
}

void FakeSystemAudioSource::setHolding(bool holding) {
    std::lock_guard lock(mutex_);
    holding_ = holding;
    released_.notify_all();
}

void FakeSystemAudioSource::releaseStart() {
    std::lock_guard lock(mutex_);
    ++releases_;
    released_.notify_all();
}

void FakeSystemAudioSource::setSlowStop(bool slow) {
    std::lock_guard lock(mutex_);
    slowStop_ = slow;
}

void FakeSystemAudioSource::releaseStop() {
    std::lock_guard lock(mutex_);
    ++stopReleases_;
    released_.notify_all();
}

int FakeSystemAudioSource::stopsWaiting() const {
    std::lock_guard lock(mutex_);
    return stopsWaiting_;
}

int FakeSystemAudioSource::heldStarts() const {
    std::lock_guard lock(mutex_);
    return held_;
}

int FakeSystemAudioSource::startsRequested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

int FakeSystemAudioSource::liveStreams() const {
    std::lock_guard lock(mutex_);
    int live = 0;
    for (const auto& s : streams_) live += s->alive ? 1 : 0;
    return live;
}

std::vector<QString> FakeSystemAudioSource::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

AudioFormat FakeSystemAudioSource::lastRequested() const {
    std::lock_guard lock(mutex_);
    return lastRequested_;
}

std::shared_ptr<FakeSystemAudioSource::StreamState> FakeSystemAudioSource::newestLiveLocked() const {
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
        if ((*it)->alive) return *it;
    }
    return nullptr;
}

bool FakeSystemAudioSource::deliver(const AudioSampleBuffer& buffer) {
    // Held while the handler runs: a stream stopped meanwhile gets nothing afterwards.
    std::lock_guard lock(mutex_);
    auto stream = newestLiveLocked();
    if (!stream) return false;
    // The result tells whether a live stream was found, even if it has no handler.
    if (stream->onOutput) stream->onOutput(buffer);
    return true;
}

bool FakeSystemAudioSource::deliverSamples(std::span<const float> samples) {
    // The description is fixed and does not follow the format given to startCapture. as_bytes
    // views the caller's samples without copying them.
    const AudioSampleBuffer buffer{AudioStreamDescription{48000.0, true, 1, 32}, int64_t(samples.size()),
                                   std::as_bytes(samples)};
    return deliver(buffer);
}

bool FakeSystemAudioSource::failNewest(SystemAudioSourceError error) {
    std::lock_guard lock(mutex_);
    auto stream = newestLiveLocked();
    if (!stream) return false;
    // Reporting a failure leaves the stream live until stopCapture runs.
    if (stream->onFailure) stream->onFailure(error);
    return true;
}

bool FakeSystemAudioSource::changeDefaultOutput() {
    std::lock_guard lock(mutex_);
    auto stream = newestLiveLocked();
    if (!stream) return false;
    if (stream->onOutputChanged) stream->onOutputChanged();
    return true;
}

std::expected<std::unique_ptr<SystemAudioStream>, SystemAudioSourceError> FakeSystemAudioSource::startCapture(
    AudioFormat requested, OutputHandler onOutput, FailureHandler onFailure, OutputChangedHandler onOutputChanged) {
    std::unique_lock lock(mutex_);
    // Counted before the failure check, so refused starts are included, though they get no number
    // or event.
    ++requested_;
    lastRequested_ = requested;
    if (failingStarts_ > 0) {
        --failingStarts_;
        return std::unexpected(startError_);
    }
    auto state = std::make_shared<StreamState>();
    state->number = int(streams_.size()) + 1;
    state->onOutput = std::move(onOutput);
    state->onFailure = std::move(onFailure);
    state->onOutputChanged = std::move(onOutputChanged);
    // Registered before the hold, so a held start already counts as live and can receive blocks.
    streams_.push_back(state);
    events_.push_back(QStringLiteral("start %1").arg(state->number));
    auto stream = std::make_unique<Stream>(*this, state);
    if (holding_) {
        ++held_;
        // Tickets free held starts in order. With tickets 1 and 2 waiting, the first releaseStart
        // makes releases_ 1 and frees ticket 1; the second frees ticket 2.
        const int ticket = ++heldTotal_;
        released_.wait(lock, [&] { return closing_ || !holding_ || releases_ >= ticket; });
        --held_;
        released_.notify_all();
    }
    return stream;
}

}  // namespace mr::test
