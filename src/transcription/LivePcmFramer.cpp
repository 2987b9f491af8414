/*
 * Averages float samples in threes into little-endian 16-bit PCM and cuts the bytes into frames of
 * kFrameBytes. An unfinished frame stays in pending_ until later bytes complete it.
 */
#include "transcription/LivePcmFramer.h"

#include <algorithm>

namespace mr {

int16_t pcm16Sample(float x) {
    if (x < 1.0f) return static_cast<int16_t>(std::max(x, -1.0f) * 32767.0f);
    return 32767;  // also NaN, which fails every comparison
}

QByteArray decimateToPcm16(std::span<const float> s) {
    const size_t n = s.size();
    if (n < 3) return {};
    const size_t count = n / 3;
    QByteArray out(static_cast<qsizetype>(count * 2), Qt::Uninitialized);
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    auto put = [bytes](size_t j, float x) {
        const auto v = static_cast<uint16_t>(pcm16Sample(x));
        bytes[2 * j] = static_cast<unsigned char>(v & 0xff);
        bytes[2 * j + 1] = static_cast<unsigned char>(v >> 8);
    };
    // Each output averages the sample at 3j with its two neighbours; the first has no left one and
    // uses two. Seven samples give two outputs, from s[0] to s[1] and s[2] to s[4].
    put(0, (s[0] + s[1]) * 0.5f);
    for (size_t j = 1; j < count; ++j) put(j, (s[3 * j - 1] + s[3 * j] + s[3 * j + 1]) / 3.0f);
    return out;
}

void LivePcmFramer::append(std::span<const float> samples, const std::function<void(const QByteArray&)>& send) {
    appendBytes(decimateToPcm16(samples), send);
}

void LivePcmFramer::appendBytes(const QByteArray& bytes, const std::function<void(const QByteArray&)>& send) {
    pending_.append(bytes);
    qsizetype offset = 0;
    while (pending_.size() - offset >= kFrameBytes) {
        send(pending_.mid(offset, kFrameBytes));
        offset += kFrameBytes;
    }
    if (offset > 0) pending_.remove(0, offset);
}

}  // namespace mr
