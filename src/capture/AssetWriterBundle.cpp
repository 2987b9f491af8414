/*
 * Turns video frames and blocks of audio samples into one MP4 file by way of two encoders and a
 * muxer. setUp() opens the file and both encoders, startWriting() writes the header, the append
 * calls feed media in, and finish() drains what is buffered and writes the trailer; status_
 * enforces this order. Video is timed by its presentation times and its newest packet is held back
 * until its duration is known. Audio passes through a resampler and a FIFO that cuts it into
 * encoder frames, and is timed by counting samples instead of by arrival. Both encoder loops share
 * packet_ and end in writePacket(), so calls must not overlap.
 */
#include "capture/AssetWriterBundle.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

namespace mr {

using namespace Qt::StringLiterals;

namespace {

// Times arrive in nanoseconds and are rescaled to encoder ticks. A 30 fps frame of 33,333,333 ns
// rounds to 3000 ticks of 1/90000 s, and one audio tick is exactly one output sample.
constexpr AVRational kNanoseconds{1, 1'000'000'000};
constexpr AVRational kVideoTimeBase{1, 90'000};
constexpr AVRational kAudioTimeBase{1, AssetWriterBundle::kAudioSampleRate};
constexpr int kAudioFrameSamples = 1024;  // one AAC frame
constexpr int kIoBufferSize = 1 << 16;

// Real time at 30 fps up to 1920x1080 without B-frames or look-ahead, so every
// frame leaves the encoder as it goes in.
constexpr const char* kVideoPreset = "veryfast";
constexpr const char* kVideoTune = "zerolatency";
constexpr const char* kVideoProfile = "high";

const QString kRejectedVideoInput = u"writer rejected video input"_s;
const QString kRejectedAudioInput = u"writer rejected audio input"_s;
const QString kNoOutputFormat = u"could not build LPCM output format"_s;
const QString kConverterInitFailed = u"AVAudioConverter init failed (input=%1)"_s;
const QString kInputFormatDescription = u"48000 Hz, 1 ch, 32-bit float"_s;
const QString kPrepareFailedLog = u"Failed to prepare audio converter: %1"_s;
const QString kConverterErrorLog = u"AAC pre-encode converter error: %1"_s;
const QString kAudioAppendFailedLog = u"audioInput.append failed (status: %1, error: %2)"_s;
const QString kFinishFailed = u"finishWriting status=%1 error=%2"_s;

// The result of av_strerror() can be ignored because it fills the buffer with a generic text even
// for a code it does not know.
QString averrorText(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return QString::fromUtf8(buf);
}

// Write callback of the muxer's I/O context. write() may take fewer bytes than asked, so the loop
// goes on from where it stopped and retries after a signal; the caller gets either the full size
// or a negative error code.
int writeToFile(void* opaque, uint8_t* buf, int size) {
    const int fd = *static_cast<int*>(opaque);
    int done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, buf + done, size_t(size - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return AVERROR(errno);
        }
        done += int(n);
    }
    return size;
}

int64_t seekInFile(void* opaque, int64_t offset, int whence) {
    const int fd = *static_cast<int*>(opaque);
    // AVSEEK_SIZE is a question, not a move: the answer is the file size, and the write position
    // must stay where it is.
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
    }
    // AVSEEK_FORCE is a libavformat flag that lseek() does not know, so it is masked out to leave
    // a plain whence value.
    const off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : int64_t(at);
}

// av_rescale() avoids the overflow that samples times a billion would soon reach in 64 bits. For
// example, 1024 samples at 48000 Hz give 21,333,333 ns.
Nanos samplesToNanos(int64_t samples, int rate) {
    return Nanos(av_rescale(samples, 1'000'000'000, rate));
}

}  // namespace

QString writerStatusName(AssetWriterBundle::Status status) {
    switch (status) {
    case AssetWriterBundle::Status::unknown: return QStringLiteral("unknown");
    case AssetWriterBundle::Status::writing: return QStringLiteral("writing");
    case AssetWriterBundle::Status::completed: return QStringLiteral("completed");
    case AssetWriterBundle::Status::failed: return QStringLiteral("failed");
    case AssetWriterBundle::Status::cancelled: return QStringLiteral("cancelled");
    }
    return QStringLiteral("other");
}

// path_ is read from the member outputURL_, since the parameter has already been moved from. This
// relies on outputURL_ being declared before path_ in the class.
AssetWriterBundle::AssetWriterBundle(QUrl outputURL, int64_t width, int64_t height)
    : outputURL_(std::move(outputURL)), path_(outputURL_.toLocalFile()), width_(width), height_(height) {}

std::expected<std::unique_ptr<AssetWriterBundle>, VideoRecorderError> AssetWriterBundle::make(const QUrl& outputURL,
                                                                                              int64_t width,
                                                                                              int64_t height) {
    // The encoders' statistics and notes would flood standard error; errors still show.
    static std::once_flag quietLibraries;
    std::call_once(quietLibraries, [] { av_log_set_level(AV_LOG_ERROR); });
    std::unique_ptr<AssetWriterBundle> bundle(new AssetWriterBundle(outputURL, width, height));
    // On failure the half-built bundle is destroyed here. setUp() leaves the status at unknown, so
    // the destructor frees what was already made and also removes the new file.
    if (auto ok = bundle->setUp(); !ok) return std::unexpected(ok.error());
    return bundle;
}

// Each resource goes into its member as soon as it exists, so the early returns need no cleanup of
// their own. Encoder options and flags have to be set before avcodec_open2(), which fixes them.
std::expected<void, VideoRecorderError> AssetWriterBundle::setUp() {
    const QByteArray path = path_.toLocal8Bit();
    // A new recording replaces an old file; a fresh, exclusive open never writes
    // through a link someone left at that name.
    ::unlink(path.constData());
    // Mode 0600 keeps the recording readable by its owner alone, and O_CLOEXEC keeps the
    // descriptor out of programs started meanwhile.
    fd_ = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        return std::unexpected(VideoRecorderError::writerSetupFailed(
            QStringLiteral("could not create %1: %2").arg(path_, QString::fromLocal8Bit(std::strerror(errno)))));
    }

    // The muxer opens the file again by this name to move the index to the front.
    const QByteArray url = "file:" + path;
    // The "file:" prefix makes libavformat take the rest as a plain path; without it a name
    // containing a colon could be read as a protocol.
    int ret = avformat_alloc_output_context2(&format_, nullptr, "mp4", url.constData());
    if (ret < 0 || !format_) {
        return std::unexpected(VideoRecorderError::writerSetupFailed(averrorText(ret)));
    }
    // The buffer must come from av_malloc() because libavformat may replace it later. Once the
    // context exists the buffer is reached through io_->buffer; if creating the context fails it
    // is still ours and is freed below.
    auto* ioBuffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    // The callbacks receive the address of fd_, not its value, so the bundle must stay at one
    // address while io_ lives. It is created on the heap and cannot be copied.
    io_ = ioBuffer ? avio_alloc_context(ioBuffer, kIoBufferSize, 1, &fd_, nullptr, writeToFile, seekInFile) : nullptr;
    if (!io_) {
        av_free(ioBuffer);
        return std::unexpected(VideoRecorderError::writerSetupFailed(averrorText(AVERROR(ENOMEM))));
    }
    // The MP4 muxer goes back to fill in sizes it did not know at first, so it needs an output
    // that can seek.
    io_->seekable = AVIO_SEEKABLE_NORMAL;
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    // MP4 stores the codec setup once in the header instead of repeating it in the stream. Both
    // encoders have to be told so before they are opened.
    const bool globalHeader = format_->oformat->flags & AVFMT_GLOBALHEADER;

    const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
    videoCodec_ = h264 ? avcodec_alloc_context3(h264) : nullptr;
    if (!videoCodec_) return std::unexpected(VideoRecorderError::writerSetupFailed(kRejectedVideoInput));
    videoCodec_->width = int(width_);
    videoCodec_->height = int(height_);
    videoCodec_->pix_fmt = AV_PIX_FMT_YUV420P;
    // These two fields label the stream and convert nothing, so the frames passed in must already
    // hold limited-range BT.601 pixels.
    videoCodec_->color_range = AVCOL_RANGE_MPEG;
    videoCodec_->colorspace = AVCOL_SPC_SMPTE170M;
    videoCodec_->time_base = kVideoTimeBase;
    videoCodec_->framerate = AVRational{30, 1};
    videoCodec_->bit_rate = kBitRate;
    // The interval counts frames: at 30 fps, 60 frames put key frames at most two seconds apart,
    // which bounds how far a player must decode after a seek.
    videoCodec_->gop_size = kMaxKeyFrameInterval;
    // Without B-frames packets leave in display order. encodeVideo() relies on this when it
    // discards old durations, and writeVideoPacket() when it takes the distance between two
    // decoding times as a duration.
    videoCodec_->max_b_frames = 0;
    videoCodec_->thread_count = kEncoderThreads;
    if (globalHeader) videoCodec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(videoCodec_->priv_data, "preset", kVideoPreset, 0);
    av_opt_set(videoCodec_->priv_data, "tune", kVideoTune, 0);
    av_opt_set(videoCodec_->priv_data, "profile", kVideoProfile, 0);
    // The order in this condition matters: the stream's parameters are copied from the opened
    // encoder, because opening it is what produces the header data.
    if (avcodec_open2(videoCodec_, h264, nullptr) < 0 || !(videoStream_ = avformat_new_stream(format_, nullptr)) ||
        avcodec_parameters_from_context(videoStream_->codecpar, videoCodec_) < 0) {
        return std::unexpected(VideoRecorderError::writerSetupFailed(kRejectedVideoInput));
    }
    // This is a request to the muxer. avformat_write_header() may choose another time base, which
    // is why packets are later rescaled to the stream's own value.
    videoStream_->time_base = kVideoTimeBase;

    const AVCodec* aac = avcodec_find_encoder_by_name("aac");
    audioCodec_ = aac ? avcodec_alloc_context3(aac) : nullptr;
    if (!audioCodec_) return std::unexpected(VideoRecorderError::writerSetupFailed(kRejectedAudioInput));
    audioCodec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    audioCodec_->sample_rate = kAudioSampleRate;
    av_channel_layout_default(&audioCodec_->ch_layout, 1);
    audioCodec_->bit_rate = kAudioBitRate;
    audioCodec_->time_base = kAudioTimeBase;
    if (globalHeader) audioCodec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(audioCodec_, aac, nullptr) < 0 || !(audioStream_ = avformat_new_stream(format_, nullptr)) ||
        avcodec_parameters_from_context(audioStream_->codecpar, audioCodec_) < 0) {
        return std::unexpected(VideoRecorderError::writerSetupFailed(kRejectedAudioInput));
    }
    audioStream_->time_base = kAudioTimeBase;

    packet_ = av_packet_alloc();
    heldVideoPacket_ = av_packet_alloc();
    if (!packet_ || !heldVideoPacket_) {
        return std::unexpected(VideoRecorderError::writerSetupFailed(averrorText(AVERROR(ENOMEM))));
    }
    return {};
}

// The file is closed before it can be removed. A bundle destroyed while writing or after a failure
// leaves its file on disk. The check for an empty path matters after finish() on a writer that was
// not started: the file is already gone, and a newer one may have taken its name.
AssetWriterBundle::~AssetWriterBundle() {
    closeFile();
    // A writer that never started leaves no file behind.
    if (status_ == Status::unknown && !path_.isEmpty()) ::unlink(path_.toLocal8Bit().constData());
    av_packet_free(&packet_);
    av_packet_free(&heldVideoPacket_);
    avcodec_free_context(&videoCodec_);
    avcodec_free_context(&audioCodec_);
    swr_free(&audioConverter_);
    if (audioFifo_) av_audio_fifo_free(audioFifo_);
    av_frame_free(&audioFrame_);
}

// Can be called repeatedly, as finish() and the destructor both do. The streams belong to format_,
// so their pointers are cleared with it. Bytes still buffered in io_ must be flushed while the
// descriptor is open, and the buffer is freed separately because avio_context_free() leaves it
// alone.
void AssetWriterBundle::closeFile() {
    if (format_) {
        avformat_free_context(format_);
        format_ = nullptr;
        videoStream_ = nullptr;
        audioStream_ = nullptr;
    }
    if (io_) {
        avio_flush(io_);
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Returns false in every case so that callers can write "return fail(...)". The first error is
// kept, since later ones are often its consequences, and a completed or cancelled writer keeps its
// status. An averror of 0 means there is no library text to add.
bool AssetWriterBundle::fail(const QString& what, int averror) {
    if (status_ == Status::writing || status_ == Status::unknown) status_ = Status::failed;
    if (!error_) error_ = averror ? what + QStringLiteral(": ") + averrorText(averror) : what;
    return false;
}

bool AssetWriterBundle::startWriting() {
    if (status_ != Status::unknown) return false;
    AVDictionary* options = nullptr;
    // With faststart the index is moved to the front when the trailer is written, which rewrites
    // the media data, so finish() takes longer for larger files.
    av_dict_set(&options, "movflags", "+faststart", 0);
    const int ret = avformat_write_header(format_, &options);
    // avformat_write_header() leaves the options it did not use in the dictionary, so it is freed
    // on success and on failure alike.
    av_dict_free(&options);
    if (ret < 0) return fail(QStringLiteral("could not write the file header"), ret);
    status_ = Status::writing;
    return true;
}

// A frame refused for the writer's state, its size or its pixel format returns false without
// changing status_; failures while referencing, encoding or writing it go through fail().
bool AssetWriterBundle::appendVideo(const TimedVideoFrame& frame) {
    if (!isReadyForMoreMediaData()) return false;
    const AVFrame* image = frame.image.get();
    if (!image || image->width != width_ || image->height != height_ || image->format != AV_PIX_FMT_YUV420P) {
        return false;
    }
    // One tick is about 11,111 ns, so frames at 0 and 5,000 ns both land on tick 0. The second is
    // skipped below and still counts as success, as does a frame older than the last one, which
    // keeps the encoder's timestamps strictly rising.
    const int64_t pts = av_rescale_q_rnd(frame.presentationTime.count(), kNanoseconds, kVideoTimeBase,
                                         AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    // Two frames in one tick of the time base cannot both be written; keep the first.
    if (pts <= lastVideoPts_) return true;
    // The clone shares the pixel buffers and copies just the frame's fields, so the timestamp can
    // be set without touching the caller's const frame.
    AVFrame* copy = av_frame_clone(image);
    if (!copy) return fail(QStringLiteral("could not reference the frame"), AVERROR(ENOMEM));
    copy->pts = pts;
    // Clears any picture type carried over from the source, which the encoder would otherwise take
    // as a demand for that type.
    copy->pict_type = AV_PICTURE_TYPE_NONE;
    // The duration waits here under the encoder timestamp until encodeVideo() sees the matching
    // packet. It is at least one tick, so that a zero or tiny duration does not yield an empty
    // sample.
    videoDurations_[pts] = std::max<int64_t>(1, av_rescale_q(frame.duration.count(), kNanoseconds, kVideoTimeBase));
    lastVideoPts_ = pts;
    const bool ok = encodeVideo(copy);
    av_frame_free(&copy);
    return ok;
}

// Sends one frame, or null to flush, then takes packets until the encoder wants more input or is
// drained. Emptying it on each call leaves room for the next frame.
bool AssetWriterBundle::encodeVideo(AVFrame* frame) {
    int ret = avcodec_send_frame(videoCodec_, frame);
    if (ret < 0 && ret != AVERROR_EOF) return fail(QStringLiteral("video encoding failed"), ret);
    for (;;) {
        ret = avcodec_receive_packet(videoCodec_, packet_);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return true;
        if (ret < 0) return fail(QStringLiteral("video encoding failed"), ret);
        // The lookup must come before the rescaling below, because the keys are encoder ticks.
        // Erasing up to and including the match also drops older entries, whose packets can no
        // longer come.
        if (auto it = videoDurations_.find(packet_->pts); it != videoDurations_.end()) {
            packet_->duration = it->second;
            videoDurations_.erase(videoDurations_.begin(), std::next(it));
        }
        packet_->stream_index = videoStream_->index;
        av_packet_rescale_ts(packet_, videoCodec_->time_base, videoStream_->time_base);
        if (!writeVideoPacket(packet_, false)) return false;
    }
}

// Writes video one packet late so that each duration can reach to the next frame. If the held
// packet has time 0 and duration 3000 and the next has time 6000, the held one is written with
// 6000. With last set, packet is ignored and may be null; an empty held packet then counts as
// success.
bool AssetWriterBundle::writeVideoPacket(AVPacket* packet, bool last) {
    if (last) {
        return heldVideoPacket_->data ? writePacket(heldVideoPacket_) : true;
    }
    if (heldVideoPacket_->data) {
        const int64_t gap = packet->dts - heldVideoPacket_->dts;
        if (gap > 0) heldVideoPacket_->duration = gap;
        if (!writePacket(heldVideoPacket_)) {
            av_packet_unref(packet);
            return false;
        }
    }
    // Moving the reference leaves packet_ blank and ready for the next packet from either encoder.
    av_packet_move_ref(heldVideoPacket_, packet);
    return true;
}

// The muxer queues packets to interleave the streams by time, so audio and video calls need not
// alternate exactly. It takes over the packet's data and leaves it blank, which makes the unref
// harmless.
bool AssetWriterBundle::writePacket(AVPacket* packet) {
    const int ret = av_interleaved_write_frame(format_, packet);
    av_packet_unref(packet);
    if (ret < 0) return fail(QStringLiteral("could not write to the file"), ret);
    return true;
}

// The members are set after both the resampler and the FIFO exist. A non-null audioConverter_
// therefore guarantees a FIFO, and after a failure the next appendAudio() tries again from the
// start.
std::expected<void, QString> AssetWriterBundle::prepareAudioConverter() {
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* swr = nullptr;
    if (swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLTP, kAudioSampleRate, &mono, AV_SAMPLE_FMT_FLT,
                            kInputSampleRate, 0, nullptr) < 0 ||
        !swr) {
        return std::unexpected(VideoRecorderError::writerSetupFailed(kNoOutputFormat).message());
    }
    if (swr_init(swr) < 0) {
        swr_free(&swr);
        return std::unexpected(
            VideoRecorderError::writerSetupFailed(kConverterInitFailed.arg(kInputFormatDescription)).message());
    }
    // Room for four encoder frames is just a starting size, because the FIFO grows when a write
    // needs more.
    AVAudioFifo* fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 1, kAudioFrameSamples * 4);
    if (!fifo) {
        swr_free(&swr);
        return std::unexpected(VideoRecorderError::writerSetupFailed(averrorText(AVERROR(ENOMEM))).message());
    }
    audioConverter_ = swr;
    audioFifo_ = fifo;
    return {};
}

std::optional<Nanos> AssetWriterBundle::audioEndTime() const {
    if (!audioRunStart_) return std::nullopt;
    // Computed from the run's total each time, so rounding errors do not add up. A run that starts
    // at 1 s and has taken 96,000 samples ends at 3 s.
    return *audioRunStart_ + samplesToNanos(audioRunSamples_, kInputSampleRate);
}

void AssetWriterBundle::appendAudio(std::span<const float> samples, Nanos trackTime) {
    if (!audioConverter_) {
        if (auto ok = prepareAudioConverter(); !ok) {
            videoLog(kPrepareFailedLog.arg(ok.error()));
            return;
        }
    }
    if (samples.empty() || !isReadyForMoreMediaData()) return;

    // The block follows the previous one sample for sample unless it came so late
    // that audio is missing in between, or the block before it was dropped; then
    // it starts a new run at its own time, and the missing audio is a gap.
    const std::optional<Nanos> expected = audioEndTime();
    // If 2.000 s is expected, a block stamped 2.150 s is joined on directly, while one stamped
    // 2.250 s exceeds the 200 ms limit and starts a new run. A block that comes early is joined on
    // too.
    if (!expected || audioRunBroken_ || trackTime - *expected > kAudioGap) restartAudioRun(trackTime);
    const Nanos pts = *audioEndTime();

    // A block of 480 input samples becomes 441, plus 16 for samples the resampler kept from
    // earlier blocks, so the buffer holds 457.
    const int capacity =
        std::max(1, int(std::ceil(double(samples.size()) * kAudioSampleRate / kInputSampleRate)) + 16);
    convertBuffer_.resize(size_t(capacity));
    uint8_t* out[1] = {reinterpret_cast<uint8_t*>(convertBuffer_.data())};
    const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(samples.data())};
    const int got = swr_convert(audioConverter_, out, capacity, in, int(samples.size()));
    if (got < 0) {
        videoLog(kConverterErrorLog.arg(averrorText(got)));
        audioRunBroken_ = true;
        return;
    }
    if (got > 0 && av_audio_fifo_write(audioFifo_, reinterpret_cast<void**>(out), got) < got) {
        audioRunBroken_ = true;
        return;
    }
    // Only audio that reached the track (or waits in the converter) moves the run on.
    audioRunSamples_ += int64_t(samples.size());
    // The resampler may take a short block and give nothing back yet. Its samples are already
    // counted above, so the next block still lands in the right place.
    if (got == 0) return;
    encodeQueuedAudio(false);
    // This is the start of the block, not its end. It is set even when the samples still wait in
    // the FIFO for a full encoder frame.
    lastAppendedAudioPTS_ = pts;
}

void AssetWriterBundle::drainConverter() {
    convertBuffer_.resize(size_t(kAudioFrameSamples));
    uint8_t* out[1] = {reinterpret_cast<uint8_t*>(convertBuffer_.data())};
    // Null input asks the resampler for the samples it held back as filter history. Before new
    // input, restartAudioRun() resets it with swr_init().
    const int got = swr_convert(audioConverter_, out, kAudioFrameSamples, nullptr, 0);
    if (got > 0) av_audio_fifo_write(audioFifo_, reinterpret_cast<void**>(out), got);
}

void AssetWriterBundle::restartAudioRun(Nanos trackTime) {
    if (audioRunStart_) {
        // Close the old run: what the converter still holds, then silence up to a
        // whole AAC frame, so the encoder never sees a short frame mid-stream.
        drainConverter();
        // With 1500 samples queued, 476 go beyond a whole frame, so 548 zeros are added and two
        // full frames leave. The zeros come from convertBuffer_, which drainConverter() has just
        // sized to one frame.
        const int partial = av_audio_fifo_size(audioFifo_) % kAudioFrameSamples;
        if (partial > 0) {
            uint8_t* out[1] = {reinterpret_cast<uint8_t*>(convertBuffer_.data())};
            std::fill(convertBuffer_.begin(), convertBuffer_.end(), 0.0f);
            av_audio_fifo_write(audioFifo_, reinterpret_cast<void**>(out), kAudioFrameSamples - partial);
        }
        encodeQueuedAudio(false);
        // Initialising again clears the filter history, so the end of the old run does not bleed
        // into the new one.
        swr_init(audioConverter_);
    }
    audioRunStart_ = trackTime;
    audioRunSamples_ = 0;
    audioRunBroken_ = false;
    const int64_t start = av_rescale_q_rnd(trackTime.count(), kNanoseconds, kAudioTimeBase,
                                           AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    // Padding can push the old run up to 1023 samples, about 23 ms, past its real end. If a run
    // restarted after a dropped block would begin before that, it begins at the encoded end
    // instead: with 2048 already encoded, a start of 2000 becomes 2048. Audio timestamps thus do
    // not run backwards.
    audioFifoPts_ = audioEncodedEnd_ == INT64_MIN ? start : std::max(start, audioEncodedEnd_);
}

// Without flushAll, less than a full frame stays queued for the next block. finish() sets it,
// since the encoder accepts a short frame as its last. A muxer failure changes status_ and so ends
// the loop.
void AssetWriterBundle::encodeQueuedAudio(bool flushAll) {
    while (status_ == Status::writing) {
        const int queued = av_audio_fifo_size(audioFifo_);
        if (queued <= 0 || (queued < kAudioFrameSamples && !flushAll)) return;
        const int n = std::min(queued, kAudioFrameSamples);
        AVFrame* frame = av_frame_alloc();
        if (!frame) return;
        frame->nb_samples = n;
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = kAudioSampleRate;
        av_channel_layout_default(&frame->ch_layout, 1);
        if (av_frame_get_buffer(frame, 0) < 0 ||
            av_audio_fifo_read(audioFifo_, reinterpret_cast<void**>(frame->data), n) < n) {
            av_frame_free(&frame);
            return;
        }
        frame->pts = audioFifoPts_;
        // The time moves on before encoding and whatever its result, so a frame the encoder
        // rejects leaves a hole instead of shifting all later audio.
        audioFifoPts_ += n;
        audioEncodedEnd_ = audioFifoPts_;
        encodeAudio(frame);
        av_frame_free(&frame);
    }
}

// Errors of the encoder itself are logged and the recording goes on without that audio. A failed
// write has already passed through fail(), so it stops the writer for video as well.
bool AssetWriterBundle::encodeAudio(AVFrame* frame) {
    int ret = avcodec_send_frame(audioCodec_, frame);
    if (ret < 0 && ret != AVERROR_EOF) {
        videoLog(kAudioAppendFailedLog.arg(writerStatusName(status_), averrorText(ret)));
        return false;
    }
    for (;;) {
        ret = avcodec_receive_packet(audioCodec_, packet_);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return true;
        if (ret < 0) {
            videoLog(kAudioAppendFailedLog.arg(writerStatusName(status_), averrorText(ret)));
            return false;
        }
        packet_->stream_index = audioStream_->index;
        av_packet_rescale_ts(packet_, audioCodec_->time_base, audioStream_->time_base);
        if (!writePacket(packet_)) {
            videoLog(kAudioAppendFailedLog.arg(writerStatusName(status_), error_.value_or(QStringLiteral("nil"))));
            return false;
        }
    }
}

// Closes both append methods through isReadyForMoreMediaData(). The status stays at writing, which
// finish() needs to flush and write the trailer.
void AssetWriterBundle::markInputsFinished() {
    if (inputsFinished_) return;
    inputsFinished_ = true;
}

// The order is fixed: queued audio first, then a flush of both encoders, then the held video
// packet, then the trailer, and the file is closed last. Calling it again after success returns
// success, because closeFile() finds nothing left to do.
std::expected<void, VideoRecorderError> AssetWriterBundle::finish(Nanos endTime) {
    if (status_ == Status::writing) {
        if (audioConverter_ && audioRunStart_) {
            drainConverter();
            encodeQueuedAudio(true);
        }
        encodeAudio(nullptr);
        if (encodeVideo(nullptr) && heldVideoPacket_->data && sessionStarted_) {
            // The last frame stays on screen until the end time, so the video track
            // covers all of the audio even when capture ended early.
            const int64_t end = av_rescale_q(endTime.count(), kNanoseconds, videoStream_->time_base);
            // In 1/90000 s ticks, a last frame at 900,000 with an end time of 10.5 s, or 945,000,
            // gets a duration of 45,000. A longer duration it already had is kept.
            heldVideoPacket_->duration = std::max(heldVideoPacket_->duration, end - heldVideoPacket_->pts);
        }
        // The status is checked again because flushing either encoder may have failed the writer,
        // and then no trailer is written.
        if (status_ == Status::writing && writeVideoPacket(nullptr, true)) {
            const int ret = av_write_trailer(format_);
            if (ret < 0) {
                fail(QStringLiteral("could not finish the file"), ret);
            } else {
                status_ = Status::completed;
            }
        }
    }
    const Status finalStatus = status_;
    closeFile();
    if (finalStatus == Status::completed) return {};
    // Nothing was ever written: no half-made file stays behind.
    if (finalStatus == Status::unknown) {
        ::unlink(path_.toLocal8Bit().constData());
        path_.clear();
    }
    return std::unexpected(VideoRecorderError::writerSetupFailed(
        kFinishFailed.arg(int(finalStatus)).arg(error_.value_or(QStringLiteral("nil")))));
}

// Drops the recording without flushing or a trailer and deletes its file. A completed or failed
// writer is left as it is, file included.
void AssetWriterBundle::cancelWriting() {
    if (status_ != Status::writing && status_ != Status::unknown) return;
    status_ = Status::cancelled;
    closeFile();
    ::unlink(path_.toLocal8Bit().constData());
    path_.clear();
}

}  // namespace mr
