/*
 * Plays a microphone layer in memory. startCapture resolves the device, records a CaptureState in
 * captures_ and returns a Capture sharing it; deliver and fireConfigurationChange then call the
 * handlers in the newest live state, on the caller's thread. One recursive mutex guards the
 * changing state, so a handler running under it may call back into the fake. Captures and
 * registrations keep a raw pointer to the fake and must be destroyed before it.
 */
#include "support/FakeMicrophone.h"

namespace mr::test {

namespace {
// Checked first by connect, the device queries and startCapture, so it wins over kNoEntity when
// both would apply.
const MicrophoneError kNoServer{6, QStringLiteral("Connection refused")};
const MicrophoneError kNoEntity{5, QStringLiteral("No such entity")};
}  // namespace

class FakeMicrophone::Capture final : public MicrophoneCapture {
public:
    Capture(FakeMicrophone* owner, std::shared_ptr<CaptureState> state) : owner_(owner), state_(std::move(state)) {}
    // Taking the lock makes destruction wait for a block being delivered on another thread. The
    // state itself stays in captures_ for the counts; clearing alive is what takes it out of
    // delivery.
    ~Capture() override {
        std::lock_guard lock(owner_->mutex_);
        state_->alive = false;
        state_->onChange = nullptr;
    }
    bool isRunning() const override {
        std::lock_guard lock(owner_->mutex_);
        return state_->running;
    }
    // Read without the lock: startCapture fills in format and device before the Capture exists,
    // and nothing here changes them later.
    AudioFormat format() const override { return state_->format; }
    uint32_t deviceId() const override { return state_->device; }

    // Ends the observation when destroyed. It shares ownership of the state, so it may outlive the
    // Capture, though not the fake.
    class Registration final : public Observation {
    public:
        Registration(FakeMicrophone* owner, std::shared_ptr<CaptureState> state)
            : owner_(owner), state_(std::move(state)) {}
        ~Registration() override {
            std::lock_guard lock(owner_->mutex_);
            state_->onChange = nullptr;
        }

    private:
        FakeMicrophone* owner_;
        std::shared_ptr<CaptureState> state_;
    };

    std::unique_ptr<Observation> observeConfigurationChange(std::function<void()> handler) override {
        std::lock_guard lock(owner_->mutex_);
        // A capture has one handler slot, so a second observation replaces the first handler.
        state_->onChange = std::move(handler);
        return std::make_unique<Registration>(owner_, state_);
    }

private:
    FakeMicrophone* owner_;
    std::shared_ptr<CaptureState> state_;
};

FakeMicrophone::FakeMicrophone() { setDevices({Device{73, QStringLiteral("Fake Microphone")}}, 73); }

void FakeMicrophone::setDevices(std::vector<Device> devices, uint32_t defaultId) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
    default_ = defaultId;
}

void FakeMicrophone::setDefault(uint32_t id) {
    std::lock_guard lock(mutex_);
    default_ = id;
}

void FakeMicrophone::setServerAvailable(bool available) {
    std::lock_guard lock(mutex_);
    serverAvailable_ = available;
}

void FakeMicrophone::failStarts(int count, MicrophoneError error) {
    std::lock_guard lock(mutex_);
    failingStarts_ = count;
    startError_ = std::move(error);
}

std::shared_ptr<FakeMicrophone::CaptureState> FakeMicrophone::newestLiveLocked() const {
    for (auto it = captures_.rbegin(); it != captures_.rend(); ++it) {
        if ((*it)->alive) return *it;
    }
    return nullptr;
}

bool FakeMicrophone::deliver(std::span<const float> interleaved) {
    // Held while delivering, as the real layer holds its loop lock: a capture cannot end mid-block.
    std::lock_guard lock(mutex_);
    auto capture = newestLiveLocked();
    if (!capture) return false;
    // A device with 0 channels counts as 1, which avoids a division by zero. The handler gets a
    // frame count: 960 samples at 2 channels give 480, and a leftover partial frame is not
    // counted.
    const uint32_t ch = std::max<uint32_t>(1, capture->format.channels);
    capture->onBlock(interleaved.data(), uint32_t(interleaved.size() / ch), capture->format);
    return true;
}

// Sizes the block for the newest capture's channels, then deliver looks the capture up again: 480
// frames at 2 channels make 960 samples. With no live capture the block is mono and deliver
// returns false.
bool FakeMicrophone::deliverConstant(uint32_t frames, float value) {
    uint32_t ch = 1;
    {
        std::lock_guard lock(mutex_);
        if (auto capture = newestLiveLocked()) ch = std::max<uint32_t>(1, capture->format.channels);
    }
    std::vector<float> samples(size_t(frames) * ch, value);
    return deliver(samples);
}

void FakeMicrophone::setRunning(bool running) {
    std::lock_guard lock(mutex_);
    if (auto capture = newestLiveLocked()) capture->running = running;
}

bool FakeMicrophone::fireConfigurationChange() {
    std::lock_guard lock(mutex_);
    auto capture = newestLiveLocked();
    if (!capture || !capture->onChange) return false;
    capture->onChange();
    return true;
}

int FakeMicrophone::capturesStarted() const {
    std::lock_guard lock(mutex_);
    // Ended captures stay in the list; failed starts were not added to it.
    return int(captures_.size());
}

int FakeMicrophone::liveCaptures() const {
    std::lock_guard lock(mutex_);
    return int(std::count_if(captures_.begin(), captures_.end(), [](const auto& c) { return c->alive; }));
}

std::vector<uint32_t> FakeMicrophone::startedDevices() const {
    std::lock_guard lock(mutex_);
    std::vector<uint32_t> ids;
    for (const auto& c : captures_) ids.push_back(c->device);
    return ids;
}

std::optional<FakeMicrophone::Device> FakeMicrophone::findLocked(uint32_t id) const {
    // 0 stands for the default device. If the default is 0 as well, the search can match just a
    // device whose own id is 0.
    const uint32_t wanted = id == 0 ? default_ : id;
    for (const Device& d : devices_) {
        if (d.id == wanted) return d;
    }
    return std::nullopt;
}

std::expected<void, MicrophoneError> FakeMicrophone::connect() {
    std::lock_guard lock(mutex_);
    if (!serverAvailable_) return std::unexpected(kNoServer);
    return {};
}

std::expected<uint32_t, MicrophoneError> FakeMicrophone::defaultInputDevice() {
    std::lock_guard lock(mutex_);
    if (!serverAvailable_) return std::unexpected(kNoServer);
    if (!findLocked(default_)) return std::unexpected(kNoEntity);
    return default_;
}

std::expected<QString, MicrophoneError> FakeMicrophone::deviceName(uint32_t deviceId) {
    std::lock_guard lock(mutex_);
    if (!serverAvailable_) return std::unexpected(kNoServer);
    auto d = findLocked(deviceId);
    if (!d) return std::unexpected(kNoEntity);
    return d->name;
}

std::expected<InputDeviceFormat, MicrophoneError> FakeMicrophone::deviceFormat(uint32_t deviceId) {
    std::lock_guard lock(mutex_);
    if (!serverAvailable_) return std::unexpected(kNoServer);
    auto d = findLocked(deviceId);
    if (!d) return std::unexpected(kNoEntity);
    return InputDeviceFormat{d->format.sampleRate, d->format.channels,
                             QStringLiteral("float32le %1ch %2Hz").arg(d->format.channels).arg(d->format.sampleRate)};
}

std::expected<std::vector<AudioInputDevice>, MicrophoneError> FakeMicrophone::inputDevices() {
    std::lock_guard lock(mutex_);
    if (!serverAvailable_) return std::unexpected(kNoServer);
    std::vector<AudioInputDevice> list;
    for (const Device& d : devices_) list.push_back({d.id, d.name, d.id == default_});
    return list;
}

std::expected<std::unique_ptr<MicrophoneCapture>, MicrophoneError> FakeMicrophone::startCapture(
    uint32_t deviceId, AudioFormat, BlockHandler onBlock) {
    std::lock_guard lock(mutex_);
    if (!serverAvailable_) return std::unexpected(kNoServer);
    // Comes after the server check, so a start refused there does not use up one of the counted
    // failures.
    if (failingStarts_ > 0) {
        --failingStarts_;
        return std::unexpected(startError_);
    }
    auto d = findLocked(deviceId);
    if (!d) return std::unexpected(kNoEntity);
    auto state = std::make_shared<CaptureState>();
    // Stores the resolved id: a start with 0 while 73 is the default is listed as 73. The format
    // is the device's own, whatever the caller requested, and later setDevices calls do not alter
    // it.
    state->device = d->id;
    state->format = d->format;
    state->onBlock = std::move(onBlock);
    captures_.push_back(state);
    return std::make_unique<Capture>(this, state);
}

}  // namespace mr::test
