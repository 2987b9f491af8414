// The engine's system audio: start attempts with their retry rule, the restart, the stream's
// sample handler and the report of a stream that ends during a recording.
#include "capture/AudioEngine.h"

#include "capture/ScreenCapturePermission.h"
#include "capture/ShareableContent.h"
#include "platform/Background.h"
#include "platform/Log.h"
#include "platform/Overloaded.h"
#include "platform/QueueAwait.h"

#include <cstring>
#include <mutex>

namespace mr {

using namespace Qt::StringLiterals;

namespace {

constexpr int kSystemAudioAttempts = 3;
constexpr Millis kSystemAudioRetryStep{1500};

const QString kStoppedPrefix = u"System audio capture stopped: "_s;
const QString kSupersededText = u"the recording stopped"_s;
const QString kNoRecordingLine = u"⚠️ System audio not started: no recording is running"_s;
const QString kDiscardedLine = u"⚠️ System audio start discarded: the recording stopped meanwhile"_s;
const QString kOutputChangedLine = u"🔀 Default output changed: restarting system audio on its monitor"_s;
const QString kRestartStoppedLine = u"🔄 System audio restart: previous stream stopped"_s;

// What a stream reported before its attempt could store it; set on the stream's thread.
class StreamFailureWatch {
public:
    void set(const SystemAudioSourceError& error) {
        std::lock_guard lock(mutex_);
        if (!error_) error_ = error;
    }
    std::optional<SystemAudioSourceError> get() const {
        std::lock_guard lock(mutex_);
        return error_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<SystemAudioSourceError> error_;
};

using StartResult = std::expected<void, SystemAudioStartError>;
// The stream or why there is none. Shared so that it fits into copyable hand-overs (QFuture);
// a plain struct because GCC 12 cannot compare a std::expected of a shared_ptr inside a coroutine.
struct StartedStream {
    std::shared_ptr<SystemAudioStream> stream;
    SystemAudioSourceError error;
};

}  // namespace

bool SystemAudioStartError::isPermissionError() const {
    const auto* content = std::get_if<ScreenContentError>(&cause);
    return content && content->isPermissionDenied();
}

QString SystemAudioStartError::message() const {
    return std::visit(Overloaded{
                          [](const ScreenContentError& e) { return e.message(); },
                          [](const RecorderError& e) { return e.caseName(); },
                          [](const SystemAudioSourceError& e) { return e.message(); },
                          [](const Superseded&) { return kSupersededText; },
                      },
                      cause);
}

QCoro::Task<> AudioEngine::startSystemAudioWithRetry() {
    std::function<std::optional<uint64_t>()> current = [this]() -> std::optional<uint64_t> {
        if (!isRunning_) return std::nullopt;
        // Microphone blocks wait for the outcome, so the system audio is in the file from its start.
        systemAudioStarting_ = true;
        return recordingGeneration_;
    };
    const std::optional<uint64_t> generation = co_await runOnQueue(audioQueue_, std::move(current));
    if (!generation) {
        logLine(kNoRecordingLine);
        co_return;
    }

    for (int n = 1; n <= kSystemAudioAttempts; ++n) {
        logLine(QStringLiteral("🔍 System audio attempt %1/%2...").arg(n).arg(kSystemAudioAttempts));
        const StartResult attempt = co_await startSystemAudioCapture(*generation);
        if (attempt) {
            logLine(QStringLiteral("✅ System audio capture started on attempt %1").arg(n));
            setSystemAudioActive(*generation, true, std::nullopt);
            co_return;
        }
        const SystemAudioStartError& e = attempt.error();
        if (e.isSuperseded()) {
            logLine(kDiscardedLine);
            co_return;
        }
        logLine(QStringLiteral("⚠️ Attempt %1 failed: ").arg(n) + e.message());
        if (e.isPermissionError() && n < kSystemAudioAttempts) {
            const Millis wait = kSystemAudioRetryStep * n;
            logLine(QStringLiteral("🔄 TCC error detected, retrying in %1s...").arg(decimalText(double(wait.count()) / 1000.0)));
            co_await clock_.sleep(wait);
            continue;
        }
        const QString text = e.isPermissionError() ? screenCaptureAdvice(preflightScreenCaptureAccess()) : e.message();
        setSystemAudioActive(*generation, false, text);
        co_return;
    }
}

QCoro::Task<StartResult> AudioEngine::startSystemAudioCapture(uint64_t generation) {
    const auto superseded = std::unexpected(SystemAudioStartError{SystemAudioStartError::Superseded{}});

    // The target, and a serial that ties this attempt's stream to its failure report.
    using Target = std::optional<std::pair<ScreenCaptureTargetOption, uint64_t>>;
    std::function<Target()> read = [this, generation]() -> Target {
        if (!isCurrentRecording(generation)) return std::nullopt;
        return std::pair{captureTarget_, ++lastStreamSerial_};
    };
    const Target target = co_await runOnQueue(audioQueue_, std::move(read));
    if (!target) co_return superseded;
    const uint64_t serial = target->second;

    const std::weak_ptr<int> weak = alive_;
    auto handler = std::make_shared<StreamOutputHandler>([weak, this, generation](const AudioSampleBuffer& b) {
        if (!weak.expired()) handleSystemAudioSample(b, generation);
    });
    auto failure = std::make_shared<StreamFailureWatch>();
    std::shared_ptr<SystemAudioSource> source = systemAudio_;
    const AudioFormat format{kSampleRate, kChannels};

    // Named before co_await (the GCC 12 rule in platform/QueueAwait.h).
    auto startStream = [source, format, handler, failure, weak, this, serial] {
        auto made = source->startCapture(
            format, [handler](const AudioSampleBuffer& b) { handler->stream(b); },
            [failure, weak, this, serial](const SystemAudioSourceError& error) {
                failure->set(error);
                if (weak.expired()) return;
                audioQueue_.post([weak, this, serial, error] {
                    if (!weak.expired()) handleSystemAudioFailure(serial, error);
                });
            },
            [weak, this, serial] {
                if (weak.expired()) return;
                audioQueue_.post([weak, this, serial] {
                    if (!weak.expired()) handleDefaultOutputChange(serial);
                });
            });
        if (!made) return StartedStream{nullptr, made.error()};
        return StartedStream{std::shared_ptr<SystemAudioStream>(std::move(*made)), {}};
    };
    // The stream starts at once, so the sound already playing is in the file from its first blocks;
    // the check that the target is still there (the whole default output is recorded for every
    // target) runs beside it.
    QCoro::Task<StartedStream> streamStart = runInBackground(std::move(startStream));
    std::optional<SystemAudioStartError> targetGone;
    ShareableContentResult content = co_await fetchShareableContent(content_, clock_);
    if (!content) {
        targetGone = SystemAudioStartError{content.error()};
    } else if (auto filter = target->first.makeFilter(*content); !filter) {
        targetGone = SystemAudioStartError{filter.error()};
    }
    StartedStream started = co_await std::move(streamStart);
    if (targetGone) {
        if (std::shared_ptr<SystemAudioStream> unwanted = started.stream) {
            auto stopUnwanted = [unwanted] {
                unwanted->stopCapture();
                return true;
            };
            co_await runInBackground(std::move(stopUnwanted));
        }
        co_return std::unexpected(*targetGone);
    }
    if (!started.stream) co_return std::unexpected(SystemAudioStartError{started.error});

    std::shared_ptr<SystemAudioStream> running = started.stream;
    std::function<StartResult()> store = [this, generation, serial, running, handler, failure]() -> StartResult {
        if (!isCurrentRecording(generation)) {
            running->stopCapture();
            return std::unexpected(SystemAudioStartError{SystemAudioStartError::Superseded{}});
        }
        if (const std::optional<SystemAudioSourceError> failed = failure->get()) {
            running->stopCapture();
            return std::unexpected(SystemAudioStartError{*failed});
        }
        // A second start in one recording replaces the stream; the first one never runs on unseen.
        if (stream_) stream_->stopCapture();
        streamOutput_ = handler;
        stream_ = running;
        streamSerial_ = serial;
        return {};
    };
    co_return co_await runOnQueue(audioQueue_, std::move(store));
}

QCoro::Task<> AudioEngine::restartSystemAudio() {
    using Begin = std::optional<std::shared_ptr<SystemAudioStream>>;
    std::function<Begin()> begin = [this]() -> Begin {
        if (!isRunning_) return std::nullopt;
        send(AudioEngineUpdate::systemAudioError(std::nullopt));
        streamOutput_.reset();
        streamSerial_ = 0;
        return std::exchange(stream_, nullptr);
    };
    const Begin previous = co_await runOnQueue(audioQueue_, std::move(begin));
    if (!previous) co_return;
    if (std::shared_ptr<SystemAudioStream> old = *previous) {
        auto stopOld = [old] {
            old->stopCapture();
            return true;
        };
        co_await runInBackground(std::move(stopOld));
        logLine(kRestartStoppedLine);
    }
    co_await startSystemAudioWithRetry();
}

void AudioEngine::setSystemAudioActive(uint64_t generation, bool active, std::optional<QString> error) {
    audioQueue_.post([weak = std::weak_ptr<int>(alive_), this, generation, active, error] {
        if (weak.expired() || !isCurrentRecording(generation)) return;
        systemAudioActiveFlag_ = active;
        systemAudioStarting_ = false;
        send(AudioEngineUpdate::systemAudioActive(active));
        send(AudioEngineUpdate::systemAudioError(error));
        writePendingBlocks();
    });
}

void AudioEngine::handleSystemAudioSample(const AudioSampleBuffer& sampleBuffer, uint64_t generation) {
    if (!sampleBuffer.format || !sampleBuffer.dataBlock || !sampleBuffer.dataBlock->data()) return;
    // The stream is asked for 48 kHz mono float: the bytes are taken as such.
    const std::span<const std::byte> bytes = *sampleBuffer.dataBlock;
    std::vector<float> samples(bytes.size() / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    const float peak = peakMagnitude(samples);
    audioQueue_.post([weak = std::weak_ptr<int>(alive_), this, generation, samples = std::move(samples), peak] {
        if (!weak.expired() && isCurrentRecording(generation)) takeSystemAudio(samples, peak);
    });
}

void AudioEngine::handleDefaultOutputChange(uint64_t serial) {
    assertOnQueue();
    if (!isRunning_ || serial == 0 || serial != streamSerial_ || !stream_) return;
    logLine(kOutputChangedLine);
    // The restart runs where the engine's coroutines run (its own thread, with the event loop).
    QMetaObject::invokeMethod(
        this,
        [weak = std::weak_ptr<int>(alive_), this] {
            if (!weak.expired()) restartSystemAudio();
        },
        Qt::QueuedConnection);
}

void AudioEngine::handleSystemAudioFailure(uint64_t serial, const SystemAudioSourceError& error) {
    assertOnQueue();
    // A stream that was replaced or stopped meanwhile, or not stored yet (its attempt sees the failure).
    if (serial == 0 || serial != streamSerial_ || !stream_) return;
    std::shared_ptr<SystemAudioStream> ended = std::exchange(stream_, nullptr);
    streamOutput_.reset();
    streamSerial_ = 0;
    ended->stopCapture();
    const QString text = kStoppedPrefix + error.description;
    logLine(QStringLiteral("❌ ") + text);
    systemAudioActiveFlag_ = false;
    send(AudioEngineUpdate::systemAudioActive(false));
    send(AudioEngineUpdate::systemAudioError(text));
    writePendingBlocks();
}

}  // namespace mr
