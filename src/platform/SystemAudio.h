#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "platform/AudioBuffer.h"

namespace mr {

// How the samples of a sample buffer are laid out.
struct AudioStreamDescription {
    double sampleRate = 0.0;
    bool isFloat = true;            // 32-bit float samples; otherwise signed integers of bitsPerChannel
    uint32_t channelsPerFrame = 0;  // interleaved
    uint32_t bitsPerChannel = 32;
};

// One buffer of a capture stream's output, valid only during the call that hands it over.
struct AudioSampleBuffer {
    std::optional<AudioStreamDescription> format;        // absent: the buffer has no format description
    int64_t numSamples = 0;                              // frames
    std::optional<std::span<const std::byte>> dataBlock;  // absent: no data block; a null pointer: no bytes
};

// A failure of the system-audio layer: the sound server's error number and what went wrong.
struct SystemAudioSourceError {
    int status = 0;
    QString description;

    // The error as reports show it: its domain, number and description.
    QString message() const;
};

// A running system-audio stream.
class SystemAudioStream {
public:
    virtual ~SystemAudioStream() = default;
    // Stops capturing and returns once no more samples or failures are handed over.
    // Never waits for the engine's queue.
    virtual void stopCapture() = 0;
};

// The computer's own audio output (all of it, whatever is being recorded on screen).
class SystemAudioSource {
public:
    virtual ~SystemAudioSource() = default;

    // Called on the layer's own thread; they must only hand work over.
    using OutputHandler = std::function<void(const AudioSampleBuffer& sampleBuffer)>;
    // A stream that ended by itself (its device went away, the server was lost); called at most once.
    using FailureHandler = std::function<void(const SystemAudioSourceError& error)>;
    // The server's default output moved to another device while the stream goes on recording the
    // old one; called at most once per stream, never after its failure.
    using OutputChangedHandler = std::function<void()>;

    // Starts capturing in the requested format. Blocks for a bounded time while the server answers:
    // call it off the main thread and off the engine's queue.
    virtual std::expected<std::unique_ptr<SystemAudioStream>, SystemAudioSourceError> startCapture(
        AudioFormat requested, OutputHandler onOutput, FailureHandler onFailure,
        OutputChangedHandler onOutputChanged) = 0;
};

}  // namespace mr
