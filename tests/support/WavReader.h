#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace mr::test {

// A WAV file read chunk by chunk from its bytes, independent of the library that wrote it.
struct WavContents {
    bool riffWave = false;         // "RIFF" .... "WAVE"
    uint32_t riffSize = 0;         // as the header says
    uint64_t fileSize = 0;
    uint16_t formatTag = 0;        // 3: IEEE float (also when carried in an extensible format chunk)
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint16_t bitsPerSample = 0;
    uint32_t dataSize = 0;         // as the data chunk's header says
    std::vector<float> samples;    // the data chunk's samples (32-bit float files only)

    // The header's sizes agree with the bytes on disk.
    bool sizesConsistent() const;
    double seconds() const { return sampleRate ? double(samples.size()) / channels / sampleRate : 0.0; }
};

std::optional<WavContents> readWav(const QString& path);

// Tone analysis of mono samples.
double rms(std::span<const float> samples);
// Frequency from the rising zero crossings (Hz).
double zeroCrossingFrequency(std::span<const float> samples, double sampleRate);
// Relative power at one frequency (Goertzel), normalised to the block length.
double goertzelPower(std::span<const float> samples, double sampleRate, double frequency);

// A sine block of frames samples per channel (interleaved), starting at phase sample `offset`.
std::vector<float> sineBlock(double frequency, double amplitude, double sampleRate, uint32_t frames,
                             uint32_t channels = 1, uint64_t offset = 0);

}  // namespace mr::test
