#pragma once

#include <QString>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/Microphone.h"

namespace mr::test {

// A deterministic microphone layer: devices, a default, failures on demand, and blocks
// delivered by the test (the calling thread plays the layer's own thread).
class FakeMicrophone final : public Microphone {
public:
    struct Device {
        uint32_t id = 0;
        QString name;
        AudioFormat format{48000.0, 1};  // what a capture on it delivers
    };

    FakeMicrophone();  // one 48 kHz mono device, id 73, "Fake Microphone", the default

    void setDevices(std::vector<Device> devices, uint32_t defaultId);
    void setDefault(uint32_t id);  // 0: no default input
    void setServerAvailable(bool available);
    // The next `count` startCapture calls fail with this error.
    void failStarts(int count, MicrophoneError error = {6, QStringLiteral("Connection terminated")});

    // Blocks go to the newest live capture; false when there is none.
    bool deliver(std::span<const float> interleaved);
    bool deliverConstant(uint32_t frames, float value);
    // Marks the newest capture as not running (it keeps delivering if told to).
    void setRunning(bool running);
    // Fires the newest capture's configuration-change observation; false when none is registered.
    bool fireConfigurationChange();

    int capturesStarted() const;
    int liveCaptures() const;
    std::vector<uint32_t> startedDevices() const;  // the device of each capture, in order

    std::expected<void, MicrophoneError> connect() override;
    std::expected<uint32_t, MicrophoneError> defaultInputDevice() override;
    std::expected<QString, MicrophoneError> deviceName(uint32_t deviceId) override;
    std::expected<InputDeviceFormat, MicrophoneError> deviceFormat(uint32_t deviceId) override;
    std::expected<std::vector<AudioInputDevice>, MicrophoneError> inputDevices() override;
    std::expected<std::unique_ptr<MicrophoneCapture>, MicrophoneError> startCapture(
        uint32_t deviceId, AudioFormat requested, BlockHandler onBlock) override;

    struct CaptureState {
        uint32_t device = 0;
        AudioFormat format;
        BlockHandler onBlock;
        std::function<void()> onChange;
        bool running = true;
        bool alive = true;
    };

private:
    class Capture;
    std::optional<Device> findLocked(uint32_t id) const;
    std::shared_ptr<CaptureState> newestLiveLocked() const;

    mutable std::recursive_mutex mutex_;
    std::vector<Device> devices_;
    uint32_t default_ = 0;
    bool serverAvailable_ = true;
    int failingStarts_ = 0;
    MicrophoneError startError_;
    std::vector<std::shared_ptr<CaptureState>> captures_;
};

}  // namespace mr::test
