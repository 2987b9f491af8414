#pragma once

#include <QByteArray>
#include <functional>
#include <span>

namespace mr {

// 48 kHz mono float to 16 kHz signed 16-bit little-endian PCM. Each block is
// decimated by itself (no state carries over): floor(n/3) samples, the first the
// mean of s[0] and s[1], each further one the mean of s[3j-1], s[3j], s[3j+1];
// samples after the last window are dropped, blocks under 3 samples give nothing.
QByteArray decimateToPcm16(std::span<const float> samples);

// One float sample to 16 bits: clamped to [-1, 1) first, so -1 maps to -32767
// (never -32768) and anything >= 1, or not a number, to 32767; truncated toward zero.
int16_t pcm16Sample(float x);

// Collects converted bytes and hands them on in frames of exactly kFrameBytes.
class LivePcmFramer {
public:
    static constexpr qsizetype kFrameBytes = 3840;  // 1920 samples = 120 ms at 16 kHz

    explicit LivePcmFramer() { pending_.reserve(2 * kFrameBytes); }

    // Decimates the block, appends it and calls send for every full frame.
    void append(std::span<const float> samples, const std::function<void(const QByteArray&)>& send);
    void appendBytes(const QByteArray& bytes, const std::function<void(const QByteArray&)>& send);

    void clear() { pending_.clear(); }
    qsizetype pendingBytes() const { return pending_.size(); }

private:
    QByteArray pending_;
};

}  // namespace mr
