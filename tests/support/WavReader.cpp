/*
 * Reads a WAV file into its header fields and float samples, and provides the tone measurements
 * and the reference sine that tests compare audio with. The reader loads the whole file and walks
 * its chunks, limiting each copy to the bytes present, so a cut-off file still yields the samples
 * it has. Sizes claimed by the header are kept beside the real ones for the consistency check. A
 * wrong signature is only recorded; an unopenable file or one under 12 bytes gives no result.
 */
#include "support/WavReader.h"

#include <QFile>

#include <cmath>
#include <cstring>
#include <numbers>

namespace mr::test {

namespace {
// memcpy because a field may lie at an unaligned address. The bytes are taken in host order, which
// matches WAV's little-endian fields on a little-endian machine.
uint32_t u32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint16_t u16(const char* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
}  // namespace

bool WavContents::sizesConsistent() const {
    // The RIFF size leaves out its own 8-byte header: with a 44-byte header and 100 mono floats
    // the file has 444 bytes and riffSize is 436.
    return riffWave && uint64_t(riffSize) + 8 == fileSize && uint64_t(dataSize) == samples.size() * sizeof(float);
}

std::optional<WavContents> readWav(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    if (bytes.size() < 12) return std::nullopt;
    const char* p = bytes.constData();
    WavContents wav;
    wav.fileSize = uint64_t(bytes.size());
    wav.riffWave = std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "WAVE", 4) == 0;
    wav.riffSize = u32(p + 4);
    qsizetype at = 12;
    while (at + 8 <= bytes.size()) {
        const char* chunk = p + at;
        const uint32_t size = u32(chunk + 4);
        const char* body = chunk + 8;
        // The claimed size may run past the end of the file, so what is read is capped at the
        // remaining bytes.
        const qsizetype available = std::min<qsizetype>(size, bytes.size() - at - 8);
        if (std::memcmp(chunk, "fmt ", 4) == 0 && available >= 16) {
            wav.formatTag = u16(body);
            wav.channels = u16(body + 2);
            wav.sampleRate = u32(body + 4);
            wav.bitsPerSample = u16(body + 14);
            // WAVE_FORMAT_EXTENSIBLE: the real tag opens the sub-format GUID.
            if (wav.formatTag == 0xFFFE && available >= 26) wav.formatTag = u16(body + 24);
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            wav.dataSize = size;
            // Relies on the format chunk coming before the data chunk; otherwise these fields are
            // still 0 and samples stays empty.
            if (wav.bitsPerSample == 32 && wav.formatTag == 3) {
                wav.samples.resize(size_t(available) / sizeof(float));
                // A header not yet updated may still say no data.
                if (!wav.samples.empty()) std::memcpy(wav.samples.data(), body, wav.samples.size() * sizeof(float));
            }
        }
        // Chunks are padded to an even length: a size of 5 advances by 8 + 5 + 1 = 14.
        at += 8 + qsizetype(size) + (size & 1);
    }
    return wav;
}

double rms(std::span<const float> samples) {
    if (samples.empty()) return 0.0;
    double sum = 0.0;
    for (float s : samples) sum += double(s) * s;
    return std::sqrt(sum / double(samples.size()));
}

// Measures whole periods between the first and last rising crossing, so partial periods at the
// ends do not skew it. Crossings at 48, 96 and 144 at 48000 Hz give 2 * 48000 / 96 = 1000 Hz.
// Fewer than two crossings give 0.
double zeroCrossingFrequency(std::span<const float> samples, double sampleRate) {
    int crossings = 0;
    size_t first = 0;
    size_t last = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2) return 0.0;
    return double(crossings - 1) * sampleRate / double(last - first);
}

double goertzelPower(std::span<const float> samples, double sampleRate, double frequency) {
    const double w = 2.0 * std::numbers::pi * frequency / sampleRate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0.0;
    double s2 = 0.0;
    for (float x : samples) {
        const double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    const double n = double(samples.size());
    // Dividing by n squared removes the block length: a sine of amplitude 0.5 at this frequency,
    // over whole periods, gives about 0.25 * 0.25 = 0.0625.
    return n > 0 ? power / (n * n) : 0.0;
}

std::vector<float> sineBlock(double frequency, double amplitude, double sampleRate, uint32_t frames, uint32_t channels,
                             uint64_t offset) {
    std::vector<float> out(size_t(frames) * channels);
    for (uint32_t i = 0; i < frames; ++i) {
        // Adding offset keeps the phase running across blocks: 480 frames at offset 0 and the next
        // at offset 480 join without a jump.
        const auto v = float(amplitude * std::sin(2.0 * std::numbers::pi * frequency * double(offset + i) / sampleRate));
        for (uint32_t c = 0; c < channels; ++c) out[size_t(i) * channels + c] = v;
    }
    return out;
}

}  // namespace mr::test
