#pragma once

#include <QString>

#include <chrono>
#include <memory>
#include <optional>

#include "platform/Microphone.h"

namespace mr {

// The microphone layer on libpulse (PulseAudio, or PipeWire's pulse server), driven by
// one threaded main loop. Record streams ask for 32-bit float; device ids are hashes of
// the source names, kept stable across re-plugging and never 0.
class PulseMicrophone final : public Microphone {
public:
    struct Options {
        // Server address ("unix:/path/native"); absent: the client's usual lookup (PULSE_SERVER, ...).
        std::optional<QString> server;
        // Take the source's own rate and channel count instead of the requested ones,
        // leaving conversion to the caller.
        bool keepSourceFormat = false;
        // Longest wait for one answer of the server.
        std::chrono::milliseconds timeout{2000};
    };

    PulseMicrophone();
    explicit PulseMicrophone(Options options);
    ~PulseMicrophone() override;

    std::expected<void, MicrophoneError> connect() override;
    std::expected<uint32_t, MicrophoneError> defaultInputDevice() override;
    std::expected<QString, MicrophoneError> deviceName(uint32_t deviceId) override;
    std::expected<InputDeviceFormat, MicrophoneError> deviceFormat(uint32_t deviceId) override;
    std::expected<std::vector<AudioInputDevice>, MicrophoneError> inputDevices() override;
    std::expected<std::unique_ptr<MicrophoneCapture>, MicrophoneError> startCapture(
        uint32_t deviceId, AudioFormat requested, BlockHandler onBlock) override;

    // The source name behind an id this layer handed out (empty when unknown).
    QString sourceName(uint32_t deviceId) const;
    // The id a source name maps to: a 32-bit hash, never 0.
    static uint32_t hashSourceName(const QString& sourceName);

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace mr
