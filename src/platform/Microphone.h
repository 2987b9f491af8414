#pragma once

#include <QString>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include "platform/AudioBuffer.h"

namespace mr {

// One input device as the layer lists it; maps 1:1 onto the recorder's InputDevice.
// `id` is stable for a device name across plug-ins and never 0 (0 means the system default).
struct AudioInputDevice {
    uint32_t id = 0;
    QString name;  // human-readable
    bool isDefault = false;

    bool operator==(const AudioInputDevice&) const = default;
};

// A device's own format as the server reports it, before any conversion.
struct InputDeviceFormat {
    double sampleRate = 0.0;
    uint32_t channels = 0;
    QString description;  // e.g. "s16le 2ch 44100Hz"
};

// A failure of the sound layer: the sound server's error number and its text.
struct MicrophoneError {
    int status = 0;
    QString description;

    QString message() const { return description; }
};

// One running capture stream on one device: the counterpart of a running audio engine.
class MicrophoneCapture {
public:
    virtual ~MicrophoneCapture() = default;  // stops the stream; no handler is called afterwards

    // The stream exists and delivers (not failed, not suspended, server connected).
    virtual bool isRunning() const = 0;
    // The format blocks are delivered in (interleaved 32-bit float).
    virtual AudioFormat format() const = 0;
    // The device the stream ended up on.
    virtual uint32_t deviceId() const = 0;

    // A registration for the events that mean the stream must be rebuilt; ends when destroyed.
    class Observation {
    public:
        virtual ~Observation() = default;
    };
    // The handler runs on the layer's own thread and must only hand work over.
    virtual std::unique_ptr<Observation> observeConfigurationChange(std::function<void()> handler) = 0;
};

// The system's microphones. Calls may block for a bounded time while the sound server answers.
class Microphone {
public:
    virtual ~Microphone() = default;

    // Called on the layer's own thread for every block: interleaved samples in the capture's format.
    // The pointer is valid only during the call.
    using BlockHandler = std::function<void(const float* samples, uint32_t frames, const AudioFormat& format)>;

    // Reaches the sound server (or confirms the connection still stands).
    virtual std::expected<void, MicrophoneError> connect() = 0;
    virtual std::expected<uint32_t, MicrophoneError> defaultInputDevice() = 0;
    virtual std::expected<QString, MicrophoneError> deviceName(uint32_t deviceId) = 0;
    // The device's own format (what the hardware delivers before any conversion).
    virtual std::expected<InputDeviceFormat, MicrophoneError> deviceFormat(uint32_t deviceId) = 0;
    // Input devices, monitors of outputs excluded, in the server's order.
    virtual std::expected<std::vector<AudioInputDevice>, MicrophoneError> inputDevices() = 0;

    // Starts capturing from the device (0: the system default) asking for `requested`;
    // the stream may deliver another format, which MicrophoneCapture::format() tells.
    virtual std::expected<std::unique_ptr<MicrophoneCapture>, MicrophoneError> startCapture(
        uint32_t deviceId, AudioFormat requested, BlockHandler onBlock) = 0;
};

}  // namespace mr
