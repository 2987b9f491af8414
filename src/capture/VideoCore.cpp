/*
 * Records a screen stream and optional audio into one file. start() resolves the target and then
 * sets up the writer and stream on a background thread; frames and audio both reach the writer
 * through videoQueue_. The writer bundle and the timing fields are touched only on that queue,
 * which is what keeps them consistent without a lock. stop() first shuts the gate for new samples,
 * then stops the stream and finishes the file, while tearDown() cancels an unfinished one.
 */
#include "capture/VideoCore.h"

#include "capture/ShareableContent.h"
#include "platform/Background.h"

#include <QFileInfo>

namespace mr {

using namespace Qt::StringLiterals;

namespace {
// Integer division makes this 33,333,333 ns, a hair under a thirtieth of a second.
constexpr Nanos kFrameInterval = Nanos(1'000'000'000 / 30);
constexpr Nanos kDefaultFrameDuration = kFrameInterval;
constexpr int kQueueDepth = 5;

const QString kStartedLog = u"Video recording started: %1x%2 @ 30 fps → %3"_s;
const QString kFirstFrameLog = u"First video frame: originalPTS=%1"_s;
const QString kSessionFailedLog = u"Failed to start asset writer session (status: %1, error: %2)"_s;
const QString kVideoAppendFailedLog = u"videoInput.append failed (status: %1, error: %2)"_s;
const QString kStreamStoppedLog = u"SCStream stopped with error: %1"_s;
const QString kStopErrorLog = u"SCStream stop reported error: %1"_s;
const QString kFinalisedLog = u"Video finalised: %1"_s;

QString writerError(const AssetWriterBundle& bundle) { return bundle.error().value_or(QStringLiteral("nil")); }
}  // namespace

void VideoStreamOutputHandler::didStopWithError(const QString& description) {
    videoLog(kStreamStoppedLog.arg(description));
}

TimedVideoFrame retimedSampleBuffer(const ScreenFrame& frame, Nanos pts) {
    // A missing, zero or negative duration is replaced by one frame interval, so that the frame
    // still takes up time on the track.
    const Nanos duration = frame.duration && *frame.duration > Nanos(0) ? *frame.duration : kDefaultFrameDuration;
    return TimedVideoFrame{frame.image, pts, duration};
}

VideoCore::VideoCore(Dependencies dependencies) : deps_(std::move(dependencies)) {}

// After a completed stop() there is no stream or bundle left, so this only resets fields; during a
// recording it abandons the file.
VideoCore::~VideoCore() { tearDown(); }

QCoro::Task<std::expected<void, VideoRecorderError>> VideoCore::start(ScreenCaptureTargetOption target,
                                                                       QUrl outputURL) {
    const auto setup = co_await deps_.resolveTarget(target);
    if (!setup) co_return std::unexpected(setup.error());
    // Only pointers into this frame (the GCC 12 rule in platform/QueueAwait.h).
    VideoCore* core = this;
    // The setup and the URL live in this coroutine's frame, which stays suspended until the
    // background work is done. The core is a raw pointer too, so it must outlive a pending
    // start().
    const VideoCaptureSetup* s = &*setup;
    const QUrl* url = &outputURL;
    co_return co_await runInBackground([core, s, url] { return core->startCapture(*s, *url); });
}

std::expected<void, VideoRecorderError> VideoCore::startCapture(const VideoCaptureSetup& setup,
                                                                const QUrl& outputURL) {
    ScreenStreamConfiguration configuration;
    configuration.width = setup.width;
    configuration.height = setup.height;
    configuration.minimumFrameInterval = kFrameInterval;
    configuration.queueDepth = kQueueDepth;
    configuration.showsCursor = true;

    // The writer is made before the stream, so an unusable output ends the start before any stream
    // exists.
    auto made = AssetWriterBundle::make(outputURL, setup.width, setup.height);
    if (!made) return std::unexpected(made.error());
    std::unique_ptr<AssetWriterBundle> bundle = std::move(*made);

    // The core outlives its stream and every frame queued for it (see the
    // declaration order), so the handler may call it directly.
    auto handler =
        std::make_shared<VideoStreamOutputHandler>([this](const ScreenFrame& frame) { handleVideoSample(frame); });
    auto stream = deps_.frameSource->makeStream(setup.content, configuration, handler, videoQueue_);

    // This state has to be in place before startCapture(), since frames may arrive at once and
    // handleVideoSample() drops them while there is no bundle. It also clears stoppedAt_ from an
    // earlier recording, which would block every sample.
    videoQueue_.postAndWait([&] {
        bundle_ = std::move(bundle);
        firstSampleTime_.reset();
        lastVideoPTS_ = Nanos(0);
        lastVideoDuration_ = Nanos(0);
        stoppedAt_.reset();
    });

    if (auto started = stream->startCapture(); !started) {
        videoQueue_.postAndWait([&] {
            // A frame may already have started the writer before the failure was reported, hence
            // the status check on the queue.
            if (bundle_ && bundle_->status() == AssetWriterBundle::Status::writing) bundle_->cancelWriting();
            bundle_.reset();
        });
        if (started.error().permissionDenied) return std::unexpected(VideoRecorderError::permissionDenied());
        return std::unexpected(VideoRecorderError::scStreamStartFailed(started.error().description));
    }
    // The stream is stored only after a successful start; stop() takes its presence as the sign
    // that a recording is running.
    stream_ = std::move(stream);
    streamOutput_ = std::move(handler);
    videoLog(kStartedLog.arg(setup.width).arg(setup.height).arg(QFileInfo(outputURL.toLocalFile()).fileName()));
    return {};
}

void VideoCore::handleVideoSample(const ScreenFrame& frame) {
    Q_ASSERT(videoQueue_.isCurrent());
    if (stoppedAt_ || !bundle_) return;
    if (!frame.image) return;
    // A frame that carries no status is accepted; only one explicitly marked as something other
    // than complete is skipped.
    if (frame.status && *frame.status != ScreenFrameStatus::complete) return;
    if (!frame.presentationTime) return;
    const Nanos pts = *frame.presentationTime;

    // The first usable frame defines time zero for video and audio alike. If it is stamped 10.5 s,
    // a frame at 11.0 s is written at 0.5 s.
    if (!firstSampleTime_) {
        firstSampleTime_ = pts;
        if (!bundle_->sessionStarted()) {
            if (!bundle_->startWriting()) {
                // firstSampleTime stays set: later frames do not try again.
                videoLog(kSessionFailedLog.arg(writerStatusName(bundle_->status()), writerError(*bundle_)));
                return;
            }
            bundle_->setSessionStarted();
        }
        videoLog(kFirstFrameLog.arg(std::chrono::duration<double>(pts).count(), 0, 'f', 6));
    }

    const Nanos trackTime = pts - *firstSampleTime_;
    // A frame stamped earlier than the first one would land before the start of the track.
    if (trackTime < Nanos(0)) return;
    const TimedVideoFrame timed = retimedSampleBuffer(frame, trackTime);
    // A busy writer costs this frame instead of holding up the queue, and the last-frame times
    // stay at the last frame actually appended.
    if (!bundle_->isReadyForMoreMediaData()) return;
    if (bundle_->appendVideo(timed)) {
        // stop() adds these two to find where the video ends.
        lastVideoPTS_ = trackTime;
        lastVideoDuration_ = timed.duration;
    } else {
        videoLog(kVideoAppendFailedLog.arg(writerStatusName(bundle_->status()), writerError(*bundle_)));
    }
}

void VideoCore::appendAudio(std::span<const float> samples) {
    // The time is taken on the calling thread, before posting, so a wait in the queue does not
    // shift the audio. The samples are copied because the span need not outlive this call.
    const Nanos hostTime = deps_.clock->monotonic();
    std::vector<float> copy(samples.begin(), samples.end());
    videoQueue_.post([this, copy = std::move(copy), hostTime]() mutable {
        appendAudioOnQueue(std::move(copy), hostTime);
    });
}

void VideoCore::appendAudioOnQueue(std::vector<float> samples, Nanos hostTime) {
    Q_ASSERT(videoQueue_.isCurrent());
    // Until a video frame has set time zero, audio has no place on the track and is dropped.
    if (stoppedAt_ || !bundle_ || !firstSampleTime_) return;
    // The subtraction relies on frame presentation times and the monotonic clock sharing one time
    // base.
    const Nanos trackTime = hostTime - *firstSampleTime_;
    if (trackTime < Nanos(0)) return;
    bundle_->appendAudio(samples, trackTime);
}

std::expected<QUrl, VideoRecorderError> VideoCore::stop() {
    if (!stream_) return std::unexpected(VideoRecorderError::notRecording());
    bool haveBundle = false;
    // Once this returns, frames and audio that still arrive while the stream shuts down are
    // ignored, so the end of the recording no longer moves.
    videoQueue_.postAndWait([&] {
        stoppedAt_ = deps_.clock->now();
        haveBundle = bundle_ != nullptr;
    });

    // A stream that fails to stop is only logged; what has been recorded is still finalised.
    if (auto stopped = stream_->stopCapture(); !stopped) videoLog(kStopErrorLog.arg(stopped.error().description));
    // The statistics are copied out before the stream that supplies them is released.
    lastStatistics_ = stream_->statistics();
    stream_.reset();
    streamOutput_.reset();
    if (!haveBundle) return std::unexpected(VideoRecorderError::notRecording());

    std::unique_ptr<AssetWriterBundle> bundle;
    Nanos endTime{0};
    videoQueue_.postAndWait([&] {
        bundle_->markInputsFinished();
        // Ownership leaves the queue here, so finish() below runs on the calling thread and queued
        // samples find no bundle.
        bundle = std::move(bundle_);
        firstSampleTime_.reset();
        // The file keeps all of its audio: it ends with the last frame or the last
        // audio, whichever is later, and the last frame is held until then.
        const Nanos videoEnd = lastVideoPTS_ + lastVideoDuration_;
        // If the last frame ends at 10.0 s and the audio at 10.4 s, the file ends at 10.4 s.
        // Without audio the video end decides.
        endTime = std::max(videoEnd, bundle->audioEndTime().value_or(Nanos(0)));
    });

    // The URL is copied because the bundle is released before it is logged and returned.
    const QUrl url = bundle->outputURL();
    auto finished = bundle->finish(endTime);
    bundle.reset();
    if (!finished) return std::unexpected(finished.error());
    videoLog(kFinalisedLog.arg(QFileInfo(url.toLocalFile()).fileName()));
    return url;
}

// Stops the stream before clearing the queue's state, and ignores a stop error because the
// recording is being discarded. Unlike stop(), it cancels a writer that is still writing instead
// of finishing the file.
void VideoCore::tearDown() {
    if (stream_) {
        (void)stream_->stopCapture();
        lastStatistics_ = stream_->statistics();
    }
    stream_.reset();
    streamOutput_.reset();
    videoQueue_.postAndWait([&] {
        stoppedAt_ = deps_.clock->now();
        if (bundle_ && bundle_->status() == AssetWriterBundle::Status::writing) bundle_->cancelWriting();
        bundle_.reset();
        firstSampleTime_.reset();
        lastVideoPTS_ = Nanos(0);
        lastVideoDuration_ = Nanos(0);
    });
}

ScreenStreamStatistics VideoCore::lastStreamStatistics() const { return lastStatistics_; }

}  // namespace mr

namespace mr {

namespace {
ScreenCaptureContent contentFor(const ContentFilter& filter) {
    const auto area = [](const QRect& r) {
        // A negative QRect side is raised to 0 first; converted directly, -1 would wrap to
        // 4294967295.
        return ScreenArea{r.x(), r.y(), uint32_t(std::max(0, r.width())), uint32_t(std::max(0, r.height()))};
    };
    struct Visitor {
        decltype(area)& toArea;
        ScreenCaptureContent operator()(const ContentFilter::DisplayCapture& d) const {
            return {ScreenCaptureContent::DisplayArea{toArea(d.display.frame)}};
        }
        ScreenCaptureContent operator()(const ContentFilter::ApplicationCapture& a) const {
            // The display's rectangle is the canvas, so the picture covers that area while only
            // the listed windows are drawn from.
            return {ScreenCaptureContent::WindowsOnCanvas{a.windowIDs, toArea(a.display.frame)}};
        }
        ScreenCaptureContent operator()(const ContentFilter::WindowCapture& w) const {
            return {ScreenCaptureContent::SingleWindow{w.window.windowID}};
        }
    };
    return std::visit(Visitor{area}, filter.value);
}

QCoro::Task<std::expected<VideoCaptureSetup, VideoRecorderError>> resolveInContent(ScreenContentSource& source,
                                                                                   Clock& clock,
                                                                                   ScreenCaptureTargetOption target) {
    const ShareableContentResult content = co_await fetchShareableContent(source, clock);
    if (!content) {
        // A denied permission keeps its own error, so a caller can tell it from other content
        // failures, which are passed on as text.
        if (content.error().isPermissionDenied()) co_return std::unexpected(VideoRecorderError::permissionDenied());
        co_return std::unexpected(VideoRecorderError::shareableContentFailed(content.error().message()));
    }
    const auto filter = target.makeFilter(*content);
    if (!filter) co_return std::unexpected(VideoRecorderError::noDisplay());
    co_return VideoCaptureSetup{contentFor(filter->filter), filter->width, filter->height};
}

}  // namespace

VideoTargetResolver contentTargetResolver(ScreenContentSource& source, Clock& clock) {
    // The lambda is no coroutine itself: it hands its references and the target on to one, so the
    // resolver may go away while a request is pending. The source and clock must outlive both.
    return [&source, &clock](ScreenCaptureTargetOption target) {
        return resolveInContent(source, clock, std::move(target));
    };
}

}  // namespace mr
