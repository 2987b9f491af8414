#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/SystemAudio.h"

namespace mr {

// The system-audio stream's sample receiver: hands each buffer to its audio callback, which runs on
// the stream's own thread and must only hand work over.
class StreamOutputHandler {
public:
    using SampleHandler = std::function<void(const AudioSampleBuffer& sampleBuffer)>;

    explicit StreamOutputHandler(SampleHandler audioHandler) : audioHandler(std::move(audioHandler)) {}

    void stream(const AudioSampleBuffer& sampleBuffer) const {
        if (audioHandler) audioHandler(sampleBuffer);
    }

    const SampleHandler audioHandler;
};

// Mono 32-bit float samples at 48000 Hz from a buffer of float or 16-bit samples (channels
// averaged, 16-bit scaled by 1/32767, other rates resampled); nothing when the buffer has no
// format, no samples or no bytes, or holds integers of another width.
std::optional<std::vector<float>> floatSamples(const AudioSampleBuffer& sampleBuffer);

// Linear interpolation from sourceRate to targetRate, without filtering; the input unchanged
// when a rate is not above 0 or there is no sample.
std::vector<float> resampleLinear(std::span<const float> samples, double sourceRate, double targetRate);

}  // namespace mr
