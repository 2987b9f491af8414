#pragma once

#include <QString>

#include <cstdint>
#include <expected>
#include <memory>

#include "platform/AudioBuffer.h"

struct SwrContext;

namespace mr {

struct ConverterError {
    int code = 0;
    QString description;

    QString message() const { return description; }
};

// Rate and channel conversion of 32-bit float blocks on libswresample.
// Each input block is handed over exactly once; the filter keeps its own history.
class SampleRateConverter {
public:
    static std::expected<std::unique_ptr<SampleRateConverter>, ConverterError> create(AudioFormat from, AudioFormat to);
    ~SampleRateConverter();

    SampleRateConverter(const SampleRateConverter&) = delete;
    SampleRateConverter& operator=(const SampleRateConverter&) = delete;

    // The most frames the next convert() of inputFrames can produce (including held-back history).
    uint32_t maxOutputFrames(uint32_t inputFrames) const;

    // Converts input into output (in the output format, up to its capacity) and sets the
    // output's frame length; returns the frames produced, 0 while the filter is still filling.
    std::expected<uint32_t, ConverterError> convert(const AudioBuffer& input, AudioBuffer& output);

private:
    SampleRateConverter(SwrContext* swr, AudioFormat from, AudioFormat to) : swr_(swr), from_(from), to_(to) {}

    SwrContext* swr_;
    AudioFormat from_;
    AudioFormat to_;
};

}  // namespace mr
