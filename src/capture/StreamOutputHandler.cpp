/*
 * Converts system-audio buffers into mono float samples at one fixed rate. floatSamples() checks
 * the buffer, lets downmix() read and average the channels, and passes the result to
 * resampleLinear() when the rate differs. Each buffer is handled by itself, with no samples
 * carried over to the next.
 */
#include "capture/StreamOutputHandler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace mr {

namespace {

constexpr double kTargetRate = 48000.0;
constexpr double kRateTolerance = 1.0;
constexpr float kInt16Scale = 32767.0f;

// The value of an interleaved sample, read without assuming the bytes are aligned.
template <typename T>
T sampleAt(const std::byte* bytes, size_t index) {
    T value;
    std::memcpy(&value, bytes + index * sizeof(T), sizeof(T));
    return value;
}

// One output sample per frame: the mean of the frame's channels, zeros past the bytes.
template <typename T, typename ToFloat>
std::vector<float> downmix(std::span<const std::byte> bytes, uint32_t ch, size_t n, ToFloat toFloat) {
    // Integer division drops an incomplete last frame: 10 bytes of 16-bit stereo make 2 frames.
    const size_t frames = bytes.size() / sizeof(T) / ch;
    std::vector<float> out(n, 0.0f);
    const size_t count = std::min(frames, n);
    for (size_t i = 0; i < count; ++i) {
        if (ch == 1) {
            out[i] = toFloat(sampleAt<T>(bytes.data(), i));
            continue;
        }
        // Samples are converted before they are added, so loud 16-bit channels cannot overflow the
        // sum.
        float sum = 0.0f;
        for (uint32_t c = 0; c < ch; ++c) sum += toFloat(sampleAt<T>(bytes.data(), i * ch + c));
        out[i] = sum / float(ch);
    }
    return out;
}

}  // namespace

std::optional<std::vector<float>> floatSamples(const AudioSampleBuffer& sampleBuffer) {
    if (!sampleBuffer.format) return std::nullopt;
    const AudioStreamDescription& format = *sampleBuffer.format;
    if (sampleBuffer.numSamples < 1) return std::nullopt;
    const auto n = size_t(sampleBuffer.numSamples);
    if (!sampleBuffer.dataBlock || !sampleBuffer.dataBlock->data()) return std::nullopt;
    const std::span<const std::byte> bytes = *sampleBuffer.dataBlock;
    // A channel count of zero is read as mono, because downmix() divides by it.
    const uint32_t ch = format.channelsPerFrame == 0 ? 1 : format.channelsPerFrame;

    std::vector<float> out;
    if (format.isFloat) {
        out = downmix<float>(bytes, ch, n, [](float x) { return x; });
    } else if (format.bitsPerChannel == 16) {
        // The scale maps 32767 to exactly 1, so the lowest value, -32768, comes out slightly below
        // -1.
        out = downmix<int16_t>(bytes, ch, n, [](int16_t x) { return float(x) / kInt16Scale; });
    } else {
        return std::nullopt;
    }
    // A rate within 1 Hz of the target, or one that is not positive, leaves the samples as they
    // are.
    if (format.sampleRate > 0.0 && std::fabs(format.sampleRate - kTargetRate) > kRateTolerance)
        return resampleLinear(out, format.sampleRate, kTargetRate);
    return out;
}

std::vector<float> resampleLinear(std::span<const float> samples, double sourceRate, double targetRate) {
    const size_t m = samples.size();
    if (!(sourceRate > 0.0) || !(targetRate > 0.0) || m == 0) return {samples.begin(), samples.end()};
    // The ratio sets the output length: 441 samples at 44100 Hz become 480 at 48000 Hz. At least
    // one sample comes out, however small the ratio.
    const double ratio = targetRate / sourceRate;
    // std::round rounds halves away from zero.
    const auto outCount = std::max<size_t>(1, size_t(std::round(ratio * double(m))));
    std::vector<float> out(outCount);
    for (size_t j = 0; j < outCount; ++j) {
        const double pos = double(j) / ratio;
        const auto i0 = size_t(pos);  // truncated towards zero; pos is never negative
        // Both indexes are clamped, so positions past the last sample repeat it. Going from 24000
        // to 48000 Hz, j = 3 gives position 1.5, halfway between samples 1 and 2; if there are
        // only two samples, both indexes are 1.
        const size_t a = std::min(m - 1, i0);
        const size_t b = std::min(m - 1, i0 + 1);
        const auto weight = float(pos - double(i0));
        out[j] = samples[a] + (samples[b] - samples[a]) * weight;
    }
    return out;
}

}  // namespace mr
