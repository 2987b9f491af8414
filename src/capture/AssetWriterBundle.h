#pragma once

#include "capture/VideoRecorderError.h"
#include "platform/Clock.h"

#include <QString>
#include <QUrl>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

extern "C" {
struct AVAudioFifo;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
struct AVStream;
struct SwrContext;
}

namespace mr {

// A frame placed on the file's time line.
struct TimedVideoFrame {
    std::shared_ptr<const AVFrame> image;
    Nanos presentationTime{0};
    Nanos duration{0};
};

// One MP4 file of a screen recording: H.264 video and AAC audio (mono, 44.1 kHz,
// from the recording's 48 kHz mono mix), muxed by libavformat with the index in
// front. Everything but finish() runs on the core's video queue.
class AssetWriterBundle {
    friend struct VideoCoreTestAccess;

public:
    // The writer's life: the file is open from the start, the header is written by
    // startWriting() (unknown -> writing), the trailer by finish() (-> completed).
    enum class Status { unknown = 0, writing = 1, completed = 2, failed = 3, cancelled = 4 };

    static constexpr int kBitRate = 4'000'000;
    static constexpr int kMaxKeyFrameInterval = 60;
    // Slices encoded in parallel. A few keep 1080p at 30 fps in real time with
    // room to spare; many cost more in hand-overs than they save, and one late
    // thread holds up the whole frame on a busy machine.
    static constexpr int kEncoderThreads = 4;
    static constexpr int kAudioSampleRate = 44'100;
    static constexpr int kAudioBitRate = 128'000;
    static constexpr int kInputSampleRate = 48'000;
    // Audio arriving this much later than its sample count says starts a new run.
    static constexpr Nanos kAudioGap = std::chrono::milliseconds(200);

    static std::expected<std::unique_ptr<AssetWriterBundle>, VideoRecorderError> make(const QUrl& outputURL,
                                                                                       int64_t width, int64_t height);
    ~AssetWriterBundle();
    AssetWriterBundle(const AssetWriterBundle&) = delete;
    AssetWriterBundle& operator=(const AssetWriterBundle&) = delete;

    const QUrl& outputURL() const { return outputURL_; }
    Status status() const { return status_; }
    // The description of what made the writer fail; absent while nothing did.
    const std::optional<QString>& error() const { return error_; }

    bool startWriting();
    bool sessionStarted() const { return sessionStarted_; }
    void setSessionStarted() { sessionStarted_ = true; }

    bool isReadyForMoreMediaData() const { return status_ == Status::writing && !inputsFinished_; }
    // False when the encoder or the muxer failed; the writer is then failed.
    bool appendVideo(const TimedVideoFrame& frame);

    // 48 kHz mono samples handed over at trackTime. Placed by sample count from the
    // first block on, so the track has no gaps or overlaps from hand-over jitter.
    void appendAudio(std::span<const float> samples, Nanos trackTime);
    std::optional<Nanos> lastAppendedAudioPTS() const { return lastAppendedAudioPTS_; }
    // Where the audio appended so far ends on the time line; absent before any.
    std::optional<Nanos> audioEndTime() const;

    void markInputsFinished();
    // Ends the video track at endTime at the earliest (the last frame is held),
    // flushes the encoders and writes the trailer.
    std::expected<void, VideoRecorderError> finish(Nanos endTime);
    void cancelWriting();

private:
    AssetWriterBundle(QUrl outputURL, int64_t width, int64_t height);
    std::expected<void, VideoRecorderError> setUp();
    std::expected<void, QString> prepareAudioConverter();
    bool encodeVideo(AVFrame* frame);
    bool encodeAudio(AVFrame* frame);
    void encodeQueuedAudio(bool flushAll);
    void restartAudioRun(Nanos trackTime);
    // Moves what the converter still holds into the FIFO; leaves convertBuffer_ one AAC frame long.
    void drainConverter();
    bool writeVideoPacket(AVPacket* packet, bool last);
    bool writePacket(AVPacket* packet);
    bool fail(const QString& what, int averror);
    void closeFile();

    QUrl outputURL_;
    QString path_;
    int64_t width_;
    int64_t height_;

    Status status_ = Status::unknown;
    std::optional<QString> error_;
    bool sessionStarted_ = false;
    bool inputsFinished_ = false;

    int fd_ = -1;
    AVIOContext* io_ = nullptr;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* videoCodec_ = nullptr;
    AVCodecContext* audioCodec_ = nullptr;
    AVStream* videoStream_ = nullptr;
    AVStream* audioStream_ = nullptr;
    AVPacket* packet_ = nullptr;
    // The newest video packet waits for the next one (or for the end time) to know its duration.
    AVPacket* heldVideoPacket_ = nullptr;
    std::map<int64_t, int64_t> videoDurations_;  // encoder pts -> duration, until the packet comes out
    int64_t lastVideoPts_ = INT64_MIN;

    SwrContext* audioConverter_ = nullptr;
    AVAudioFifo* audioFifo_ = nullptr;
    AVFrame* audioFrame_ = nullptr;
    std::vector<float> convertBuffer_;
    std::optional<Nanos> audioRunStart_;  // track time of the run's first sample
    int64_t audioRunSamples_ = 0;         // 48 kHz samples written in the run so far
    bool audioRunBroken_ = false;         // a block was dropped: the next one starts a new run
    int64_t audioFifoPts_ = 0;            // 44.1 kHz time of the first sample waiting in the FIFO
    int64_t audioEncodedEnd_ = INT64_MIN;  // 44.1 kHz time after the last sample handed to the encoder
    std::optional<Nanos> lastAppendedAudioPTS_;
};

// "unknown", "writing", "completed", "failed", "cancelled".
QString writerStatusName(AssetWriterBundle::Status status);

}  // namespace mr
