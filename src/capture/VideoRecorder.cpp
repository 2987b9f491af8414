/*
 * Drives a VideoCore through the states of one recording: start goes from idle or error through
 * preparing to recording, stop from recording through finalising back to idle, and a failure of
 * either ends in error. The state changes before the first suspension, so an overlapping call sees
 * it and is refused. Each coroutine holds its own share of the core and a QPointer to the
 * recorder, so the recorder may be destroyed while one is suspended. While recording, a repeating
 * clock timer publishes the elapsed seconds.
 */
#include "capture/VideoRecorder.h"

#include "platform/Background.h"

#include <QPointer>

namespace mr {

using namespace Qt::StringLiterals;

namespace {
constexpr Millis kElapsedInterval{100};
const QString kStartCalledFrom = u"start() called from "_s;
const QString kStopDuring = u"stop() during "_s;

}  // namespace

QString VideoRecorderState::name() const {
    struct Names {
        QString operator()(const Error&) const { return QStringLiteral("error"); }
        QString operator()(const Idle&) const { return QStringLiteral("idle"); }
        QString operator()(const Preparing&) const { return QStringLiteral("preparing"); }
        QString operator()(const Recording&) const { return QStringLiteral("recording"); }
        QString operator()(const Finalising&) const { return QStringLiteral("finalising"); }
    };
    return std::visit(Names{}, value);
}

VideoRecorder::VideoRecorder(VideoCore::Dependencies dependencies, Clock& clock, QObject* parent)
    : QObject(parent), core_(std::make_shared<VideoCore>(std::move(dependencies))), clock_(clock) {}

VideoRecorder::~VideoRecorder() = default;

void VideoRecorder::setState(State state) {
    // Errors compare by their text too, so a second failure with another message still signals.
    if (state_ == state) return;
    state_ = std::move(state);
    Q_EMIT stateChanged();
}

void VideoRecorder::setElapsed(double seconds) {
    if (elapsed_ == seconds) return;
    elapsed_ = seconds;
    Q_EMIT elapsedChanged();
}

QCoro::Task<std::expected<void, VideoRecorderError>> VideoRecorder::start(QUrl outputURL,
                                                                           ScreenCaptureTargetOption target) {
    // Idle and error both pass, so a failed recording can be followed by a new start.
    if (state_.is<State::Preparing>() || state_.is<State::Recording>() || state_.is<State::Finalising>()) {
        co_return std::unexpected(VideoRecorderError::invalidState(kStartCalledFrom + state_.name()));
    }
    setState(State{State::Preparing{}});

    QPointer<VideoRecorder> self(this);
    // The frame keeps the core alive; the lambdas only point into the frame (the GCC 12 rule
    // in platform/QueueAwait.h).
    const std::shared_ptr<VideoCore> keepCore = core_;
    VideoCore* core = keepCore.get();
    auto started = co_await core->start(target, outputURL);
    if (!started) {
        // tearDown blocks, so it runs on the pool. The state stays preparing until it is done,
        // which keeps a retry from reaching the core in the middle of its cleanup.
        co_await runInBackground([core] {
            core->tearDown();
            return true;
        });
        if (self) setState(State{State::Error{started.error().message()}});
        co_return std::unexpected(started.error());
    }
    if (!self) co_return started;
    outputURL_ = outputURL;
    // Taken after capture has started, so the time spent preparing is not counted.
    startWallClock_ = clock_.now();
    setState(State{State::Recording{}});
    startElapsedTimer();
    co_return started;
}

QCoro::Task<std::expected<QUrl, VideoRecorderError>> VideoRecorder::stop() {
    if (state_.is<State::Idle>() || state_.is<State::Error>()) {
        // A copy: QCoro's return_value moves from any lvalue handed to it.
        if (lastFinalisedURL_) co_return std::expected<QUrl, VideoRecorderError>(*lastFinalisedURL_);
        co_return std::unexpected(VideoRecorderError::notRecording());
    }
    if (state_.is<State::Preparing>() || state_.is<State::Finalising>()) {
        co_return std::unexpected(VideoRecorderError::invalidState(kStopDuring + state_.name()));
    }
    setState(State{State::Finalising{}});
    // Elapsed keeps its last value while finalising and returns to zero only on success.
    stopElapsedTimer();

    QPointer<VideoRecorder> self(this);
    const std::shared_ptr<VideoCore> keepCore = core_;
    VideoCore* core = keepCore.get();
    auto stopped = co_await runInBackground([core] { return core->stop(); });
    if (!stopped) {
        co_await runInBackground([core] {
            core->tearDown();
            return true;
        });
        if (self) setState(State{State::Error{stopped.error().message()}});
        co_return std::unexpected(stopped.error());
    }
    if (!self) co_return stopped;
    lastFinalisedURL_ = *stopped;
    outputURL_ = *stopped;
    // Idle is set last, so listeners of stateChanged already find the new URL and zero elapsed.
    setElapsed(0);
    setState(State{State::Idle{}});
    co_return stopped;
}

void VideoRecorder::appendAudio(std::span<const float> samples) { core_->appendAudio(samples); }

void VideoRecorder::startElapsedTimer() {
    stopElapsedTimer();
    QPointer<VideoRecorder> self(this);
    elapsedTask_ = clock_.startTimer(this, kElapsedInterval, true, [self] {
        if (!self || !self->startWallClock_) return;
        // Recomputed from the start time on each tick, so late ticks add no drift: 1500 ms gives
        // 1.5.
        self->setElapsed(double(self->startWallClock_->msecsTo(self->clock_.now())) / 1000.0);
    });
}

void VideoRecorder::stopElapsedTimer() { elapsedTask_.reset(); }

}  // namespace mr
