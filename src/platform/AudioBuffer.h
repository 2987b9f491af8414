#pragma once

#include <QString>

#include <cstdint>
#include <span>
#include <vector>

namespace mr {

// The shape of 32-bit float audio: rate and channel count.
struct AudioFormat {
    double sampleRate = 0.0;
    uint32_t channels = 0;

    bool operator==(const AudioFormat&) const = default;
    bool isValid() const { return sampleRate > 0.0 && channels > 0; }
    // "float32 1ch 48000Hz"
    QString description() const;
};

// One block of 32-bit float samples, one plane per channel (non-interleaved).
// Holds `frameCapacity` frames of storage, of which `frameLength` are valid.
class AudioBuffer {
public:
    AudioBuffer() = default;
    AudioBuffer(AudioFormat format, uint32_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    uint32_t frameCapacity() const { return frameCapacity_; }
    uint32_t frameLength() const { return frameLength_; }
    void setFrameLength(uint32_t frames);  // clamped to the capacity

    float* channelData(uint32_t channel) { return data_.data() + size_t(channel) * frameCapacity_; }
    const float* channelData(uint32_t channel) const { return data_.data() + size_t(channel) * frameCapacity_; }
    // The valid samples of one channel.
    std::span<float> channel(uint32_t channel) { return {channelData(channel), frameLength_}; }
    std::span<const float> channel(uint32_t channel) const { return {channelData(channel), frameLength_}; }

    // A copy of `frames` interleaved frames in `format`.
    static AudioBuffer fromInterleaved(const float* samples, uint32_t frames, AudioFormat format);

private:
    AudioFormat format_;
    uint32_t frameCapacity_ = 0;
    uint32_t frameLength_ = 0;
    std::vector<float> data_;
};

// Largest magnitude among the samples (0 for none).
float peakMagnitude(std::span<const float> samples);

// A rate as a decimal with at least one fractional digit: 48000.0, 44100.0, 22050.5.
QString decimalText(double value);

}  // namespace mr
