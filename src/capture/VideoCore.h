#pragma once

#include "capture/AssetWriterBundle.h"
#include "capture/ScreenCaptureTargetOption.h"
#include "capture/VideoRecorderError.h"
#include "platform/Clock.h"
#include "platform/ScreenFrameSource.h"
#include "platform/SerialQueue.h"

#include <QDateTime>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace mr {

// What a capture target shows and the size of its video.
struct VideoCaptureSetup {
    ScreenCaptureContent content;
    int64_t width = 0;
    int64_t height = 0;
};

// Looks a target up on the desktop, off the main thread: fails with
// permissionDenied or shareableContentFailed when the desktop cannot be listed,
// noDisplay when the target is not on it.
using VideoTargetResolver =
    std::function<QCoro::Task<std::expected<VideoCaptureSetup, VideoRecorderError>>(ScreenCaptureTargetOption)>;

// The target looked up in source's shareable content: its filter and size. Both must outlive the
// resolver and every call of it.
VideoTargetResolver contentTargetResolver(ScreenContentSource& source, Clock& clock);

// The stream's output: frames go to onSampleBuffer; a stream that ends by itself is only logged.
class VideoStreamOutputHandler final : public ScreenStreamOutput {
public:
    explicit VideoStreamOutputHandler(std::function<void(const ScreenFrame&)> onSampleBuffer)
        : onSampleBuffer_(std::move(onSampleBuffer)) {}
    VideoStreamOutputHandler() = delete;

    void didOutputFrame(const ScreenFrame& frame) override { onSampleBuffer_(frame); }
    void didStopWithError(const QString& description) override;

private:
    const std::function<void(const ScreenFrame&)> onSampleBuffer_;
};

// The screen recorder's engine: runs the capture stream for a target, places its
// frames and the recording's audio on one time line (0 = the first accepted
// frame) and writes them through an AssetWriterBundle, all on videoQueue.
// start is awaited on the main thread and does its blocking part on the thread
// pool; stop and tearDown block and run off the main thread and off videoQueue.
// Never two of the three at once.
class VideoCore {
    friend struct VideoCoreTestAccess;

public:
    struct Dependencies {
        std::shared_ptr<ScreenFrameSource> frameSource;
        VideoTargetResolver resolveTarget;
        Clock* clock = nullptr;  // the clock the frames are stamped on; required
    };

    explicit VideoCore(Dependencies dependencies);
    ~VideoCore();
    VideoCore(const VideoCore&) = delete;
    VideoCore& operator=(const VideoCore&) = delete;

    QCoro::Task<std::expected<void, VideoRecorderError>> start(ScreenCaptureTargetOption target, QUrl outputURL);
    std::expected<QUrl, VideoRecorderError> stop();
    void tearDown();

    // Any thread; returns at once. 48 kHz mono samples; the caller keeps its buffer.
    void appendAudio(std::span<const float> samples);

    // videoQueue only.
    void handleVideoSample(const ScreenFrame& frame);
    void appendAudioOnQueue(std::vector<float> samples, Nanos hostTime);

    // Frames captured and dropped by the last stream, once it has stopped.
    ScreenStreamStatistics lastStreamStatistics() const;

private:
    // The steps of start after the lookup; blocks.
    std::expected<void, VideoRecorderError> startCapture(const VideoCaptureSetup& setup, const QUrl& outputURL);

    Dependencies deps_;

    // Touched by start, stop and tearDown only.
    std::unique_ptr<ScreenStream> stream_;
    std::shared_ptr<VideoStreamOutputHandler> streamOutput_;
    ScreenStreamStatistics lastStatistics_;

    // videoQueue only.
    std::unique_ptr<AssetWriterBundle> bundle_;
    std::optional<Nanos> firstSampleTime_;
    Nanos lastVideoPTS_{0};
    Nanos lastVideoDuration_{0};
    std::optional<QDateTime> stoppedAt_;

    // Declared last, so it is destroyed first: work still queued on it runs while
    // every other member is alive.
    SerialQueue videoQueue_{QStringLiteral("com.mirelvandost.video.screen")};
};

// A frame with its time on the file's time line; the image is shared, not
// copied. A frame of unknown duration lasts 1/30 s.
TimedVideoFrame retimedSampleBuffer(const ScreenFrame& frame, Nanos pts);

}  // namespace mr
