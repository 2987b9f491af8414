#pragma once

#include <QString>

#include <chrono>
#include <memory>
#include <optional>

#include "platform/SystemAudio.h"

namespace mr {

// System audio on libpulse (PulseAudio, or PipeWire's pulse server): a record stream on the
// monitor of the server's default sink, asking for 32-bit float in the requested format.
// The stream stays on that monitor: when the sink goes away the stream ends and reports it, and
// when the server's default sink changes it reports that, so its owner can follow.
class PulseSystemAudio final : public SystemAudioSource {
public:
    struct Options {
        // Server address ("unix:/path/native"); absent: the client's usual lookup (PULSE_SERVER, ...).
        std::optional<QString> server;
        // Longest wait for one answer of the server.
        std::chrono::milliseconds timeout{2000};
    };

    PulseSystemAudio();
    explicit PulseSystemAudio(Options options);
    ~PulseSystemAudio() override;

    std::expected<std::unique_ptr<SystemAudioStream>, SystemAudioSourceError> startCapture(
        AudioFormat requested, OutputHandler onOutput, FailureHandler onFailure,
        OutputChangedHandler onOutputChanged) override;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace mr
