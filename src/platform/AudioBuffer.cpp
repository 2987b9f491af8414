/*
 * Stores float audio as one plane per channel in a single block, splits interleaved input into
 * those planes, and measures peaks. Planes are spaced by capacity, not by valid length, so
 * changing the length moves no samples.
 */
#include "platform/AudioBuffer.h"

#include <algorithm>
#include <cmath>

namespace mr {

QString AudioFormat::description() const {
    return QStringLiteral("float32 %1ch %2Hz").arg(channels).arg(sampleRate, 0, 'g', 10);
}

// The samples start as silence and the valid length as 0. The size is widened before multiplying,
// so it cannot wrap at 32 bits.
AudioBuffer::AudioBuffer(AudioFormat format, uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity), data_(size_t(format.channels) * frameCapacity, 0.0f) {}

void AudioBuffer::setFrameLength(uint32_t frames) { frameLength_ = std::min(frames, frameCapacity_); }

AudioBuffer AudioBuffer::fromInterleaved(const float* samples, uint32_t frames, AudioFormat format) {
    AudioBuffer buffer(format, frames);
    buffer.setFrameLength(frames);
    const uint32_t ch = format.channels;
    if (ch == 1) {
        std::copy_n(samples, frames, buffer.channelData(0));
        return buffer;
    }
    for (uint32_t c = 0; c < ch; ++c) {
        float* plane = buffer.channelData(c);
        // In stereo, frame 3 of channel 1 comes from samples[3 * 2 + 1], index 7.
        for (uint32_t i = 0; i < frames; ++i) plane[i] = samples[size_t(i) * ch + c];
    }
    return buffer;
}

float peakMagnitude(std::span<const float> samples) {
    // Independent lanes: a single running maximum is one dependency chain the compiler
    // will not vectorise without fast-math, while element-wise lane maxima map onto SIMD.
    constexpr size_t kLanes = 16;
    float lanes[kLanes] = {};
    const size_t n = samples.size();
    // For 35 samples this is 32: two rounds of lanes, then three samples in the tail loop.
    const size_t full = n - n % kLanes;
    const float* p = samples.data();
    for (size_t i = 0; i < full; i += kLanes) {
        for (size_t j = 0; j < kLanes; ++j) {
            const float a = std::fabs(p[i + j]);
            // A NaN fails this comparison and leaves the lane as it was.
            lanes[j] = a > lanes[j] ? a : lanes[j];
        }
    }
    float peak = 0.0f;
    for (size_t i = full; i < n; ++i) peak = std::max(peak, std::fabs(p[i]));
    for (float lane : lanes) peak = std::max(peak, lane);
    return peak;
}

QString decimalText(double value) {
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15)
        return QString::number(value, 'f', 1);
    return QString::number(value, 'g', 15);
}

}  // namespace mr
