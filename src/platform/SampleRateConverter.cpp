/*
 * Resamples and remixes planar float audio blocks through one libswresample context. create()
 * configures and initialises the context, which the returned object then owns and frees. Each
 * convert() pushes one block through it, and samples the filter holds back come out in later
 * calls, so the blocks of one stream must pass through the same object in order. Failures come
 * back as values carrying the library's error code and its text.
 */
#include "platform/SampleRateConverter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <vector>

namespace mr {

namespace {
ConverterError avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return ConverterError{code, QString::fromUtf8(text)};
}
}  // namespace

std::expected<std::unique_ptr<SampleRateConverter>, ConverterError> SampleRateConverter::create(AudioFormat from,
                                                                                                AudioFormat to) {
    if (!from.isValid() || !to.isValid()) return std::unexpected(avError(AVERROR(EINVAL)));
    AVChannelLayout inLayout{};
    AVChannelLayout outLayout{};
    av_channel_layout_default(&inLayout, int(from.channels));
    av_channel_layout_default(&outLayout, int(to.channels));
    SwrContext* swr = nullptr;
    int rc = swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_FLTP, int(to.sampleRate), &inLayout,
                                 AV_SAMPLE_FMT_FLTP, int(from.sampleRate), 0, nullptr);
    // The context keeps its own copies of the layouts, so these are released on success and
    // failure alike.
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (rc < 0) return std::unexpected(avError(rc));
    if (to.channels == 1 && from.channels > 1) {
        // Down-mix to the mean of the channels: identical channels keep their level and cannot clip.
        std::vector<double> mean(from.channels, 1.0 / double(from.channels));
        // One output row with one weight per input channel: stereo gets 0.5 and 0.5, so 0.8 in
        // both channels stays 0.8. This must come before swr_init, which builds the mixer from the
        // matrix.
        if ((rc = swr_set_matrix(swr, mean.data(), int(from.channels))) < 0) {
            swr_free(&swr);
            return std::unexpected(avError(rc));
        }
    }
    if ((rc = swr_init(swr)) < 0) {
        swr_free(&swr);
        return std::unexpected(avError(rc));
    }
    return std::unique_ptr<SampleRateConverter>(new SampleRateConverter(swr, from, to));
}

SampleRateConverter::~SampleRateConverter() { swr_free(&swr_); }

uint32_t SampleRateConverter::maxOutputFrames(uint32_t inputFrames) const {
    // An upper bound that also counts samples buffered in the context; a negative error code
    // becomes 0.
    const int n = swr_get_out_samples(swr_, int(inputFrames));
    return n > 0 ? uint32_t(n) : 0;
}

std::expected<uint32_t, ConverterError> SampleRateConverter::convert(const AudioBuffer& input, AudioBuffer& output) {
    if (input.format() != from_ || output.format() != to_) return std::unexpected(avError(AVERROR(EINVAL)));
    std::vector<const uint8_t*> in(from_.channels);
    for (uint32_t c = 0; c < from_.channels; ++c) in[c] = reinterpret_cast<const uint8_t*>(input.channelData(c));
    std::vector<uint8_t*> out(to_.channels);
    for (uint32_t c = 0; c < to_.channels; ++c) out[c] = reinterpret_cast<uint8_t*>(output.channelData(c));
    // Counts are frames per channel. Input whose result exceeds the output's capacity stays
    // buffered in the context for a later call.
    const int produced = swr_convert(swr_, out.data(), int(output.frameCapacity()), in.data(), int(input.frameLength()));
    if (produced < 0) return std::unexpected(avError(produced));
    output.setFrameLength(uint32_t(produced));
    return uint32_t(produced);
}

}  // namespace mr
