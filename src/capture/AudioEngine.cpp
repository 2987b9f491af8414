/*
 * Records the microphone into one mono WAV file, mixed with system audio while that is active.
 * State changes run on one serial queue: the microphone tap, the watchdog timer and the outside
 * calls hand closures to it, and callbacks hold a weak token that expires with the engine. A
 * microphone block is converted, then goes straight to the file or waits until the ring holds as
 * many system-audio samples. A one-second watchdog compares block counts to find a dead microphone
 * and peak windows to find a silent one, and rebuilds the capture in either case. Start opens the
 * file before the microphone, and stop drains the waiting blocks before closing the file.
 */
#include "capture/AudioEngine.h"

#include <QFile>
#include <QHash>

#include <algorithm>
#include <cassert>
#include <cmath>

#include <qcoro/qcorotimer.h>

#include "platform/Background.h"
#include "platform/Log.h"
#include "platform/QueueAwait.h"

namespace mr {

using namespace Qt::StringLiterals;

namespace {

constexpr int64_t kRingCapacity = 96000;  // 2 s at 48 kHz
// Longest a microphone block waits for its system audio (the stream's first fragment after a
// start or restart can take this long); past it the block takes what the ring holds.
constexpr double kSystemAudioWaitSeconds = 0.5;
// The microphone counts as stalled once its next block is this much overdue (a block's length
// after the last one): blocks a loaded machine merely delays must not be written over.
constexpr double kMicStallMarginSeconds = 0.1;
// How long stop() lets the last microphone blocks wait for their system audio, polled in real time.
constexpr Millis kTailWait{500};
// At this step stop() polls at most 50 times (500 ms / 10 ms).
constexpr Millis kTailPoll{10};
constexpr std::chrono::milliseconds kWatchdogInterval{1000};
// Compared after the count is raised, so failing ticks 1 to 5 each try a restart and the sixth
// gives up. The text of kWatchdogFatalText depends on this number.
constexpr int64_t kWatchdogGiveUpCount = 6;
// Counted from the start or the last device selection; a tick inside it leaves the peak window
// unjudged.
constexpr double kSilenceGraceSeconds = 2.0;
// With 5 s windows, a microphone silent from the start is reset after about 5 s and 10 s and
// reported after about 15 s.
constexpr int64_t kSilenceHardResets = 2;

const QString kWatchdogFatalText = u"Microphone engine could not be restarted after 5 attempts"_s;
const QString kMicLostText =
    u"The microphone stopped delivering audio. The other side of the call is still being recorded; check the "
    u"microphone or choose another one, and it is picked up again."_s;
// Once the watchdog has let the microphone go during a call, a restart every this many ticks.
constexpr int64_t kLostMicRetryTicks = 5;
const QString kWriteFailedPrefix = u"Could not write the recording: "_s;

const QString kSilentMicrophoneText = u"The selected microphone is returning silence. Another app (e.g. WhatsApp, Zoom, Teams) may have exclusive voice "
    "processing on this mic. Try switching input devices, or quit the other app."_s;

QString fixed(double value, int decimals) { return QString::number(value, 'f', decimals); }

}  // namespace

// ---- value types ----


QString AudioEngineError::message() const {
    // Compiles only while each alternative of the variant has a message() with the same return
    // type.
    return std::visit([](const auto& e) { return e.message(); }, cause);
}

// ---- AudioEngine ----

AudioEngine::AudioEngine(std::shared_ptr<Microphone> microphone, Clock& clock,
                         std::shared_ptr<SystemAudioSource> systemAudio, ScreenContentSource& content)
    : microphone_(std::move(microphone)),
      clock_(clock),
      systemAudio_(std::move(systemAudio)),
      content_(content),
      audioQueue_(QStringLiteral("com.mirelvandost.audio")),
      observerQueue_(QStringLiteral("com.mirelvandost.audio.observer")),
      systemBuffer_(std::make_unique<AudioRingBuffer>(kRingCapacity)),
      captureTarget_(ScreenCaptureTargetOption::mainDisplay()) {
    audioQueue_.thread()->setPriority(QThread::TimeCriticalPriority);
}

// Teardown runs on the queue, so a posted closure runs either wholly before it or after it, when
// its weak token has expired. If the queue cannot take the work, the same steps run here directly.
AudioEngine::~AudioEngine() {
    auto teardown = [this] {
        stopOnQueue();
        alive_.reset();
    };
    if (!audioQueue_.postAndWait(teardown)) teardown();
}

// Active only in builds without NDEBUG; it states the rule for callers and does not move the work
// to the queue.
void AudioEngine::assertOnQueue() const { assert(audioQueue_.isCurrent() && "AudioEngine: off its queue"); }

// Runs the callback in the middle of the calling operation, on the queue, so a slow callback holds
// up audio processing. Updates are dropped when no callback is set, as after stopOnQueue().
void AudioEngine::send(const AudioEngineUpdate& update) {
    if (onUpdate_) onUpdate_(update);
}

double AudioEngine::secondsSince(const QDateTime& date) const { return double(date.msecsTo(clock_.now())) / 1000.0; }

// ---- operations ----

QCoro::Task<std::expected<void, AudioEngineError>> AudioEngine::start(QString outputURL, uint32_t deviceID,
                                                                      ScreenCaptureTargetOption captureTarget,
                                                                      UpdateCallback onUpdate) {
    // Bodies are named before co_await (the GCC 12 rule in platform/QueueAwait.h).
    std::function<std::expected<void, AudioEngineError>()> body = [this, outputURL, deviceID, captureTarget,
                                                                   onUpdate]() {
        auto started = startOnQueue(outputURL, deviceID, captureTarget, onUpdate);
        if (!started) {
            // A file this start created holds no sample: remove it with the failed start.
            const bool createdFile = outputFile_ != nullptr;
            // Closes the file before it is removed. It also empties outputFile_, which is why
            // createdFile is read first; when creating the file itself failed, whatever is at that
            // path is left alone.
            stopOnQueue();
            if (createdFile) QFile::remove(outputURL);
        }
        return started;
    };
    co_return co_await runOnQueue(audioQueue_, std::move(body));
}

std::expected<void, AudioEngineError> AudioEngine::startOnQueue(const QString& url, uint32_t deviceID,
                                                                const ScreenCaptureTargetOption& target,
                                                                UpdateCallback callback) {
    // Resets what belongs to one recording, then opens the file, the microphone and the watchdog
    // in that order. A failure returns with isRunning_ set and perhaps an open file, so the caller
    // must follow it with stopOnQueue().
    assertOnQueue();
    if (isRunning_) {
        // A new recording never shares the microphone, file or stream of the one still running.
        logLine(QStringLiteral("⚠️ Start while recording: stopping the running capture first"));
        stopOnQueue();
    }

    // Compared for equality only, so it does not matter that a restart over a running recording
    // moves it on twice.
    recordingGeneration_ += 1;
    onUpdate_ = std::move(callback);
    selectedInputDeviceID_ = deviceID;
    captureTarget_ = target;

    isRunning_ = true;

    micRestartCount_ = 0;
    micLostDuringCall_ = false;
    micSilenceRecoveryAttempts_ = 0;
    micPeakWindowMax_ = 0.0f;
    micPeakWindowStart_ = clock_.now();
    micRecordingStartedAt_ = clock_.now();
    isMicSilent_ = false;
    // Until system audio is reported active or starting, blocks take the direct microphone-only
    // path.
    systemAudioActiveFlag_ = false;
    lastMicBufferCount_ = 0;
    micBufferCount_ = 0;
    writeCount_ = 0;
    agcState_ = AGCState{};
    lastMetersEmittedAt_ = 0.0;
    // The meters never show the previous recording.
    latestMicLevel_ = 0.0f;
    latestSystemLevel_ = 0.0f;
    outputFileFailed_ = false;
    pendingBlocks_.clear();
    systemAudioStarting_ = false;
    stopping_ = false;
    // The stall check measures from here until a block arrives; with a block length of 0, the
    // microphone counts as stalled 0.1 s after the start.
    lastMicBlockAt_ = uptimeSeconds();
    lastMicBlockSeconds_ = 0.0;

    micOutputFormat_ = AudioFormat{kSampleRate, kChannels};

    // The file gets the same format that startMicEngine() converts to, so converted blocks can be
    // written as they are.
    auto file = WavFileWriter::create(url, *micOutputFormat_);
    if (!file) return std::unexpected(AudioEngineError{file.error()});
    outputFile_ = std::move(*file);

    // On failure outputFile_ stays set, which tells start() that there is a file to remove.
    if (auto mic = startMicEngine(); !mic) return std::unexpected(mic.error());

    // Comes last, so a microphone that fails at the start is reported through the return value and
    // not retried by the watchdog.
    startWatchdog();
    return {};
}

// Works in separate queue steps with waits between them, so system audio can still reach the queue
// and complete the waiting blocks. Putting it all into one queue task would shut that audio out.
QCoro::Task<> AudioEngine::stop() {
    // The recording ends here: later microphone blocks are not written. The last blocks get the
    // system audio still on its way (it lags by a fragment or so) before the stream stops.
    std::function<bool()> end = [this] {
        // From here mixAndWrite() turns new blocks away, while blocks already waiting can still be
        // written by writePendingBlocks().
        stopping_ = isRunning_;
        return stream_ && systemAudioActiveFlag_ && !pendingBlocks_.empty();
    };
    std::function<bool()> waiting = [this] { return stream_ && !pendingBlocks_.empty(); };
    bool tailPending = co_await runOnQueue(audioQueue_, std::move(end));
    // The blocks are drained by takeSystemAudio() as samples arrive; this loop only watches. It
    // ends early once none wait or the stream is gone. Time spent waiting for the queue is not
    // counted, so the real wait can exceed 500 ms.
    for (auto waited = Millis(0); tailPending && waited < kTailWait; waited += kTailPoll) {
        co_await QCoro::sleepFor(kTailPoll);
        std::function<bool()> check = waiting;
        tailPending = co_await runOnQueue(audioQueue_, std::move(check));
    }
    // Taking the stream out leaves stream_ null, so stopOnQueue() below has no stream to stop and
    // does not block the queue on it.
    std::function<std::shared_ptr<SystemAudioStream>()> take = [this] { return std::exchange(stream_, nullptr); };
    std::shared_ptr<SystemAudioStream> taken = co_await runOnQueue(audioQueue_, std::move(take));
    if (taken) {
        // Off the calling thread: the stream's stop waits for the sound server's lock.
        auto stopTaken = [taken] {
            taken->stopCapture();
            return true;
        };
        co_await runInBackground(std::move(stopTaken));
    }
    std::function<void()> body = [this] { stopOnQueue(); };
    co_await runOnQueue(audioQueue_, std::move(body));
}

void AudioEngine::stopOnQueue() {
    // Also used after a failed start and when nothing runs, so the steps accept fields that are
    // already empty.
    assertOnQueue();
    isRunning_ = false;
    recordingGeneration_ += 1;
    watchdogTimer_.reset();
    // The observation was made by micEngine_, so it is released before it.
    configChangeObserver_.reset();
    micEngine_.reset();
    micConverter_.reset();
    micTapFormat_.reset();
    micOutputFormat_.reset();
    // Must come before the file is closed and the ring replaced: with system audio active, these
    // blocks still take what the ring holds, and the missing part is filled with silence.
    if (outputFile_) writePendingBlocks(true);
    pendingBlocks_.clear();
    systemAudioStarting_ = false;
    stopping_ = false;
    if (outputFile_) {
        if (auto closed = outputFile_->close(); !closed)
            logLine(QStringLiteral("❌ Could not complete the recording file: ") + closed.error().message());
        outputFile_.reset();
    }
    streamOutput_.reset();
    discardStreamAndRings();
    // Cleared only after the last blocks are written, so a write failure among them is still
    // reported and the mixed-buffer callback still receives them.
    onUpdate_ = nullptr;
    mixedBufferCallback_ = nullptr;
}

// A fresh ring keeps samples of the ended stream out of the next mix. stopCapture() can wait,
// which stop() avoids by taking the stream first; a stop made directly on the queue waits here.
void AudioEngine::discardStreamAndRings() {
    systemBuffer_ = std::make_unique<AudioRingBuffer>(kRingCapacity);
    streamSerial_ = 0;
    if (stream_) {
        stream_->stopCapture();
        stream_.reset();
    }
}

QCoro::Task<> AudioEngine::selectInputDevice(uint32_t deviceID) {
    std::function<void()> body = [this, deviceID] {
        // Set before the restart because startMicEngine() reads it; 0 selects the system default.
        selectedInputDeviceID_ = deviceID;
        isMicSilent_ = false;
        micSilenceRecoveryAttempts_ = 0;
        micPeakWindowMax_ = 0.0f;
        // Together with the fields above, this gives the new device a fresh silence verdict, free
        // of the old one's peaks and recovery attempts.
        micPeakWindowStart_.reset();
        micRecordingStartedAt_ = clock_.now();
        if (!isRunning_) return;
        // The old capture is gone even if this fails. micEngine_ is then null, and the next
        // watchdog tick tries the new selection again.
        if (auto started = startMicEngine(); !started) {
            logLine(QStringLiteral("❌ Failed to switch input device: ") + started.error().message());
        } else {
            logLine(QStringLiteral("🎤 Switched input device to ID %1 mid-recording").arg(deviceID));
        }
    };
    co_await runOnQueue(audioQueue_, std::move(body));
}

void AudioEngine::setMixedBufferCallback(MixedBufferCallback callback) {
    // The weak token lets the closure outlive the engine: `this` is used only while the token is
    // alive, and since the token is released on this same queue, it cannot expire between check
    // and use.
    audioQueue_.post([weak = std::weak_ptr<int>(alive_), this, callback = std::move(callback)] {
        if (!weak.expired()) mixedBufferCallback_ = callback;
    });
}

// Waiting for the queue also means that a callback in progress has finished before this returns.
AudioEngine::MixedBufferCallback AudioEngine::takeMixedBufferCallback() {
    MixedBufferCallback taken;
    auto take = [&] { taken = std::exchange(mixedBufferCallback_, nullptr); };
    // On the queue itself, or once it has shut down, nothing else touches the field.
    if (!audioQueue_.postAndWait(take)) take();
    return taken;
}

void AudioEngine::setSystemAudioActive(bool active, std::optional<QString> error) {
    audioQueue_.post([weak = std::weak_ptr<int>(alive_), this, active, error] {
        if (weak.expired()) return;
        systemAudioActiveFlag_ = active;
        systemAudioStarting_ = false;
        send(AudioEngineUpdate::systemAudioActive(active));
        send(AudioEngineUpdate::systemAudioError(error));
        // Settles the blocks held back during the start: if it failed, they go out as microphone
        // only; if it worked, those the ring can cover are mixed and the rest keep waiting.
        writePendingBlocks();
    });
}

void AudioEngine::receiveSystemAudio(std::vector<float> samples) {
    // Measured on the caller's thread to keep the scan off the audio queue, and before the samples
    // are moved into the closure.
    const float peak = peakMagnitude(samples);
    audioQueue_.post([weak = std::weak_ptr<int>(alive_), this, samples = std::move(samples), peak] {
        if (!weak.expired()) takeSystemAudio(samples, peak);
    });
}

void AudioEngine::takeSystemAudio(const std::vector<float>& samples, float peak) {
    assertOnQueue();
    // The ring is filled first because both write steps below look at its count. Waiting
    // microphone blocks have first claim on the samples; the stall check acts only when none wait.
    systemBuffer_->write(samples);
    latestSystemLevel_ = peak;
    writePendingBlocks();
    writeSystemAudioIfMicStalled();
    emitMeters();
}

void AudioEngine::storeSystemAudioStream(std::unique_ptr<SystemAudioStream> newStream) {
    // Captures by reference because it runs before this method returns, either on the queue or
    // directly here.
    auto store = [&] {
        stream_ = std::move(newStream);
        streamSerial_ = 0;
    };
    if (!audioQueue_.postAndWait(store)) store();
}

// ---- microphone path ----

std::expected<void, AudioEngineError> AudioEngine::startMicEngine() {
    // Serves the first start and later restarts alike, so it drops the old capture first. A
    // failure leaves micEngine_ null, which the watchdog takes as a reason to try again while a
    // recording runs.
    assertOnQueue();
    logDefaultInputDevice();

    configChangeObserver_.reset();
    micEngine_.reset();
    // Blocks the old capture has already queued are processed after this method; convert() keeps
    // those whose format still fits and drops the others.
    micConverter_.reset();

    if (auto connected = microphone_->connect(); !connected) {
        logLine(QStringLiteral("❌ Could not connect to the sound server: ") + connected.error().message());
        return std::unexpected(AudioEngineError{RecorderError::noMicrophone()});
    }

    const uint32_t defaultID = microphone_->defaultInputDevice().value_or(0);
    const uint32_t sel = selectedInputDeviceID_;
    uint32_t device = defaultID;
    // With default 3, a selection of 0 or 3 uses device 3, a known 7 uses 7, and an unknown 7
    // falls back to 3.
    if (sel == 0 || sel == defaultID) {
        logLine(QStringLiteral("🎤 Using system default input device (ID: %1)").arg(defaultID));
        // Later restarts keep this device even if the system default changes.
        if (sel == 0) selectedInputDeviceID_ = defaultID;
    } else if (auto known = microphone_->deviceFormat(sel); !known) {
        // The selection itself is kept, so a later restart tries that device again.
        logLine(QStringLiteral("⚠️ Could not set input device (status: %1), using default").arg(known.error().status));
    } else {
        device = sel;
        logLine(QStringLiteral("🎤 Explicitly set input device ID: %1").arg(sel));
    }

    auto hardware = microphone_->deviceFormat(device);
    if (!hardware) {
        logLine(QStringLiteral("❌ Could not read the input device's format: ") + hardware.error().message());
        return std::unexpected(AudioEngineError{RecorderError::noMicrophone()});
    }
    logLine(QStringLiteral("🎤 Mic hardware format: ") + hardware->description);
    // Written as a negated comparison so that a rate of NaN is refused along with zero and
    // negative ones.
    if (!(hardware->sampleRate > 0.0) || hardware->channels == 0)
        return std::unexpected(AudioEngineError{RecorderError::noMicrophone()});
    if (!micOutputFormat_) return std::unexpected(AudioEngineError{RecorderError::noMicrophone()});

    // The tap only copies and hops onto the queue.
    auto tap = [weak = std::weak_ptr<int>(alive_), this](const float* samples, uint32_t frames,
                                                         const AudioFormat& format) {
        if (weak.expired()) return;
        const uint32_t ch = std::max<uint32_t>(1, format.channels);
        float peak = 0.0f;
        // Takes the peak of the first channel only: with two channels it reads samples 0, 2, 4 and
        // so on. The index is widened before the multiplication so that it cannot wrap at 32 bits.
        for (uint32_t i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(samples[size_t(i) * ch]));
        audioQueue_.post([weak, this, copy = AudioBuffer::fromInterleaved(samples, frames, format), peak]() mutable {
            if (!weak.expired()) processMicBuffer(std::move(copy), peak);
        });
    };
    // Blocks may arrive as soon as this returns, but they queue behind this method, so the
    // converter and tap format are in place before the first one is processed.
    auto capture = microphone_->startCapture(device, *micOutputFormat_, std::move(tap));
    if (!capture) return std::unexpected(AudioEngineError{capture.error()});

    // The capture's own format decides about conversion, not the hardware format read above.
    micTapFormat_ = (*capture)->format();
    if (micTapFormat_->sampleRate == kSampleRate && micTapFormat_->channels == kChannels) {
        logLine(QStringLiteral("🎤 No conversion needed, formats match"));
    } else {
        auto converter = SampleRateConverter::create(*micTapFormat_, *micOutputFormat_);
        if (!converter) {
            logLine(QStringLiteral("❌ Converter error: ") + converter.error().message());
            // The capture is still a local variable here, so returning releases it and micEngine_
            // stays null.
            micTapFormat_.reset();
            return std::unexpected(AudioEngineError{RecorderError::noMicrophone()});
        }
        micConverter_ = std::move(*converter);
        logLine(QStringLiteral("🎤 Converter created: %1Hz/%2ch → %3Hz/%4ch")
                    .arg(decimalText(micTapFormat_->sampleRate))
                    .arg(micTapFormat_->channels)
                    .arg(decimalText(kSampleRate))
                    .arg(kChannels));
    }

    micEngine_ = std::move(*capture);
    // Peaks from before the restart must not count for or against the new capture, so the silence
    // window begins again.
    micPeakWindowStart_ = clock_.now();
    micPeakWindowMax_ = 0.0f;
    logLine(QStringLiteral("✅ Mic engine started, running=") +
            (micEngine_->isRunning() ? QStringLiteral("true") : QStringLiteral("false")));

    configChangeObserver_ = micEngine_->observeConfigurationChange([weak = std::weak_ptr<int>(alive_), this] {
        if (weak.expired()) return;
        // The restart destroys this observation and its capture, so it is not run inside their own
        // callback but passed on through the observer queue to the audio queue.
        observerQueue_.post([weak, this] { handleEngineConfigurationChange(weak); });
    });
    return {};
}

void AudioEngine::handleEngineConfigurationChange(const std::weak_ptr<int>& weak) {
    logLine(QStringLiteral("⚠️ Audio engine configuration changed — scheduling restart"));
    if (weak.expired()) return;
    audioQueue_.post([weak, this] {
        // The recording may have ended while the notice travelled through the two queues; a
        // restart then would open the microphone with nothing to record.
        if (weak.expired() || !isRunning_) return;
        if (auto restarted = startMicEngine(); !restarted) {
            logLine(QStringLiteral("❌ Failed to restart mic engine: ") + restarted.error().message());
            return;
        }
        // Shares the count with the watchdog, so restarts after configuration changes also bring
        // its give-up limit closer. A failed restart is not counted here.
        micRestartCount_ += 1;
        logLine(QStringLiteral("✅ Mic engine restarted after config change (#%1)").arg(micRestartCount_));
        send(AudioEngineUpdate::micEngineRestarted(micRestartCount_));
    });
}

// Serves the log only: the device choice in startMicEngine() does its own lookup, and a failure
// here stops nothing.
void AudioEngine::logDefaultInputDevice() {
    auto id = microphone_->defaultInputDevice();
    if (!id) {
        logLine(QStringLiteral("⚠️ Could not get default input device (status: %1)").arg(id.error().status));
        return;
    }
    auto name = microphone_->deviceName(*id);
    if (name && !name->isEmpty()) {
        logLine(QStringLiteral("🎤 Default input device: %1 (ID: %2)").arg(*name).arg(*id));
    } else {
        // A nameStatus of 0 means the lookup worked but the name was empty.
        logLine(QStringLiteral("🎤 Default input device: <unknown> (ID: %1, nameStatus: %2)")
                    .arg(*id)
                    .arg(name ? 0 : name.error().status));
    }
}

// An empty result tells processMicBuffer() to drop the block. When no conversion is needed the
// block is moved out, so the caller must not use it afterwards.
std::optional<AudioBuffer> AudioEngine::convert(AudioBuffer& block) {
    const AudioFormat output{kSampleRate, kChannels};
    if (!(micConverter_ && micOutputFormat_ && micTapFormat_)) {
        // Blocks of a replaced stream in another format cannot be written as they are.
        if (block.format() != output) return std::nullopt;
        return std::move(block);
    }
    // A block queued before a restart may have the old capture's format, which this converter was
    // not made for.
    if (block.format() != *micTapFormat_) return std::nullopt;

    const uint32_t frames = block.frameLength();
    // For 441 frames at 44100 Hz the ratio gives 480. The fraction is cut off, so the converter's
    // own upper bound is taken when larger, and at least one frame is reserved.
    const auto capacity = std::max<uint32_t>(
        {1u, uint32_t(double(frames) * kSampleRate / micTapFormat_->sampleRate), micConverter_->maxOutputFrames(frames)});
    AudioBuffer converted(*micOutputFormat_, capacity);
    int status = 0;  // 0 has data, 1 input ran dry, 3 error
    if (auto produced = micConverter_->convert(block, converted); !produced) {
        logLine(QStringLiteral("❌ Converter error: ") + produced.error().message());
        status = 3;
    } else if (*produced == 0) {
        // No output without an error: the converter needs more input, so this block adds nothing
        // to the file.
        status = 1;
    }
    if (status != 0) {
        if (micBufferCount_ <= 5) logLine(QStringLiteral("⚠️ Converter status: %1 (not haveData)").arg(status));
        return std::nullopt;
    }
    return converted;
}

// ---- per-buffer mixing, writing and meters ----

void AudioEngine::processMicBuffer(AudioBuffer buffer, float peak) {
    assertOnQueue();
    // Level, window peak and count are updated before conversion, so the watchdog still sees a
    // delivering microphone when convert() drops the block.
    latestMicLevel_ = peak;
    micPeakWindowMax_ = std::max(micPeakWindowMax_, peak);
    micBufferCount_ += 1;
    if (micBufferCount_ < 6 || micBufferCount_ % 500 == 0) {
        logLine(QStringLiteral("🎤 Mic buffer #%1: frames=%2, peak=%3")
                    .arg(micBufferCount_)
                    .arg(buffer.frameLength())
                    .arg(fixed(peak, 6)));
    }
    auto block = convert(buffer);
    if (!block) return;
    mixAndWrite(*block);
    emitMeters();
}

void AudioEngine::mixAndWrite(AudioBuffer& buffer) {
    assertOnQueue();
    if (!outputFile_) {
        if (writeCount_ >= 1 && writeCount_ % 100 == 0)
            logLine(QStringLiteral("⚠️ outputFile is nil, can't write (writeCount=%1)").arg(writeCount_));
        return;
    }
    if (stopping_) return;
    lastMicBlockAt_ = uptimeSeconds();
    lastMicBlockSeconds_ = double(buffer.frameLength()) / kSampleRate;
    // The direct path is open only while no block waits; otherwise this block would reach the file
    // ahead of older ones.
    if (!systemAudioActiveFlag_ && !systemAudioStarting_ && pendingBlocks_.empty()) {
        writeMicOnly(buffer);
        return;
    }
    // The arrival time starts the block's 0.5 s limit. The samples are moved, so the caller's
    // buffer is spent.
    pendingBlocks_.push_back(PendingBlock{std::move(buffer), lastMicBlockAt_});
    writePendingBlocks();
}

void AudioEngine::writePendingBlocks(bool all) {
    assertOnQueue();
    // Looks only at the oldest block and stops at the first that must wait, which keeps the file
    // in order even when a later, shorter block could already be covered.
    const double now = uptimeSeconds();
    while (outputFile_ && !pendingBlocks_.empty()) {
        AudioBuffer& block = pendingBlocks_.front().buffer;
        const bool due = all || now - pendingBlocks_.front().arrivedAt >= kSystemAudioWaitSeconds;
        if (systemAudioActiveFlag_) {
            // A block of 480 frames waits while the ring holds 300. Once it is due, it is mixed
            // with those 300 and 180 zeros.
            if (!due && systemBuffer_->count() < int64_t(block.frameLength())) return;
            writeMixed(block);
        } else {
            // The start's outcome is still open, so the block waits for it, though no longer than
            // the time limit. With no start under way it is written at once.
            if (!due && systemAudioStarting_) return;
            writeMicOnly(block);
        }
        // Removed only after writing, because `block` refers to the element in the queue.
        pendingBlocks_.pop_front();
    }
}

void AudioEngine::writeSystemAudioIfMicStalled() {
    assertOnQueue();
    if (!isRunning_ || !outputFile_ || stopping_ || !systemAudioActiveFlag_ || !pendingBlocks_.empty()) return;
    // After a block of 480 frames (0.01 s) the microphone must be quiet for more than 0.11 s
    // before system audio is written alone.
    if (uptimeSeconds() - lastMicBlockAt_ <= lastMicBlockSeconds_ + kMicStallMarginSeconds) return;
    // Takes all the ring holds, so a microphone block that arrives next is paired with newer
    // system audio and not with samples already written.
    const int64_t frames = systemBuffer_->count();
    if (frames == 0) return;
    // Silence in the microphone's place, through the same mixer, keeps the file's time line whole.
    latestMicLevel_ = 0.0f;
    AudioBuffer silence(AudioFormat{kSampleRate, kChannels}, uint32_t(frames));
    silence.setFrameLength(uint32_t(frames));
    writeMixed(silence);
}

// Clips in place, so the file and the callback get the same samples. writeCount_ does not move, as
// it counts mixed blocks only.
void AudioEngine::writeMicOnly(AudioBuffer& buffer) {
    for (float& x : buffer.channel(0)) x = softClip(x);
    writeToFile(buffer, false);
    if (mixedBufferCallback_) mixedBufferCallback_(buffer.channel(0));
}

void AudioEngine::writeMixed(AudioBuffer& buffer) {
    const uint32_t frames = buffer.frameLength();
    std::vector<float> sys = systemBuffer_->read(frames);
    // A short read is filled at its end, so the mix has exactly the microphone block's length.
    sys.resize(frames, 0.0f);
    AGCMixResult result = agcMix(buffer.channel(0), sys, true, agcState_);
    // Carried from block to block so that the smoothed gains continue across block borders; only a
    // new recording resets it.
    agcState_ = result.state;
    // The microphone block has been read; the mix takes its place rather than a new buffer.
    std::copy(result.samples.begin(), result.samples.end(), buffer.channelData(0));
    writeCount_ += 1;
    if (writeCount_ <= 5 || writeCount_ % 500 == 0) {
        logLine(QStringLiteral("🔊 Mix #%1: micRMS=%2 sysRMS=%3 micGain=%4x sysGain=%5x")
                    .arg(writeCount_)
                    .arg(fixed(agcState_.micRMS, 5))
                    .arg(fixed(agcState_.sysRMS, 5))
                    .arg(fixed(agcState_.micGainSmoothed, 1))
                    .arg(fixed(agcState_.sysGainSmoothed, 2)));
    }
    writeToFile(buffer, true);
    // Runs whether or not the file took the block, so a listener keeps receiving audio after a
    // write failure.
    if (mixedBufferCallback_) mixedBufferCallback_(buffer.channel(0));
}

void AudioEngine::writeToFile(const AudioBuffer& buffer, bool mixed) {
    // After a failed write the file takes nothing more: what follows would not line up.
    if (outputFileFailed_) return;
    auto written = outputFile_->write(buffer);
    if (written) {
        if (mixed && (writeCount_ <= 3 || writeCount_ % 500 == 0)) {
            logLine(QStringLiteral("📝 Write #%1: %2 frames, file length: %3")
                        .arg(writeCount_)
                        .arg(buffer.frameLength())
                        .arg(outputFile_->length()));
        }
        return;
    }
    if (mixed) {
        logLine(QStringLiteral("❌ Write error at #%1: %2").arg(writeCount_).arg(written.error().message()));
    } else {
        logLine(QStringLiteral("Write error: ") + written.error().message());
    }
    // Set once and cleared by the next start, so a recording reports at most one write failure.
    // The engine itself goes on running; ending the recording is left to the receiver of the
    // report.
    outputFileFailed_ = true;
    send(AudioEngineUpdate::fatalError(kWriteFailedPrefix + written.error().message()));
}

void AudioEngine::emitMeters() {
    const double now = double(clock_.monotonic().count()) / 1e9;
    // Both audio paths call this, and the limit covers them together. With a call every 10 ms, a
    // report goes out every 40 ms, the first step past 1/30 s. Levels are those of the latest
    // blocks, not maxima since the last report.
    if (now - lastMetersEmittedAt_ < kMetersIntervalSeconds) return;
    lastMetersEmittedAt_ = now;
    // No second microphone copy on this platform: scMic stays 0.
    send(AudioEngineUpdate::meters(AudioMeters{latestMicLevel_, 0.0f, latestSystemLevel_, micPeakWindowMax_}));
}

// ---- watchdog and silence recovery ----

void AudioEngine::startWatchdog() {
    assertOnQueue();
    watchdogTimer_.reset();
    // The timer is bound to the queue's context because the tick reads and changes engine state
    // without a lock.
    watchdogTimer_ = clock_.startTimer(audioQueue_.context(), kWatchdogInterval, true,
                                      [weak = std::weak_ptr<int>(alive_), this] {
                                          if (!weak.expired()) watchdogTick();
                                      });
}

void AudioEngine::watchdogTick() {
    assertOnQueue();
    if (!isRunning_) return;

    // An unchanged count since the last tick means no block was processed in that second, even if
    // the capture says it is running.
    const int64_t c = micBufferCount_;
    std::optional<QString> reason;
    const QString notRunning = QStringLiteral("engine not running");
    if (!micEngine_) {
        reason = notRunning;
    } else if (c == lastMicBufferCount_) {
        reason = micEngine_->isRunning() ? QStringLiteral("no new buffers in 1s") : notRunning;
    } else if (!micEngine_->isRunning()) {
        reason = notRunning;
    }

    if (reason) {
        logLine(QStringLiteral("🚨 Mic watchdog: %1, restarting mic engine").arg(*reason));
        // Ordinary recovery does not reset this count, so failing ticks add up over a recording.
        // It returns to 0 at a start or when a microphone given up during a call delivers again.
        micRestartCount_ += 1;
        if (micRestartCount_ >= kWatchdogGiveUpCount) {
            // Kept current here too, so the next tick can notice blocks that begin to arrive
            // again.
            lastMicBufferCount_ = c;
            if (systemAudioActiveFlag_) {
                keepRecordingWithoutMic();
                return;
            }
            logLine(QStringLiteral("❌ Mic watchdog: too many restarts (%1), giving up").arg(micRestartCount_));
            send(AudioEngineUpdate::fatalError(kWatchdogFatalText));
            return;
        }
        if (auto restarted = startMicEngine(); !restarted) {
            logLine(QStringLiteral("❌ Mic watchdog: restart failed: ") + restarted.error().message());
        } else {
            logLine(QStringLiteral("✅ Mic watchdog: engine restarted (#%1)").arg(micRestartCount_));
            send(AudioEngineUpdate::micEngineRestarted(micRestartCount_));
        }
        lastMicBufferCount_ = c;
        return;
    }

    // Reached only when new blocks came and the capture is running, so from here on just their
    // loudness is in question.
    lastMicBufferCount_ = c;
    if (micLostDuringCall_) {
        // Blocks flow again after the watchdog had let the microphone go.
        micLostDuringCall_ = false;
        // Gives the returned microphone the full number of restarts again.
        micRestartCount_ = 0;
        logLine(QStringLiteral("✅ Mic watchdog: the microphone delivers again"));
        // Takes back the lost-microphone message sent by keepRecordingWithoutMic().
        send(AudioEngineUpdate::micSilent(false, std::nullopt));
    }
    if (micRecordingStartedAt_ && secondsSince(*micRecordingStartedAt_) < kSilenceGraceSeconds) return;
    if (!micPeakWindowStart_) micPeakWindowStart_ = clock_.now();
    if (secondsSince(*micPeakWindowStart_) < kSilenceWindowSeconds) return;

    const float windowPeak = micPeakWindowMax_;
    // The next window opens before this one is judged, so each verdict rests on its own peak only.
    micPeakWindowStart_ = clock_.now();
    micPeakWindowMax_ = 0.0f;

    if (windowPeak < kSilenceThreshold) {
        handleMicSilence(windowPeak);
    } else if (isMicSilent_) {
        logLine(QStringLiteral("✅ Mic recovered: peak %1 above threshold").arg(fixed(windowPeak, 5)));
        // Only a whole window that reached the threshold ends the silent state, and the microphone
        // then gets its hard resets back.
        isMicSilent_ = false;
        micSilenceRecoveryAttempts_ = 0;
        send(AudioEngineUpdate::micSilent(false, std::nullopt));
    }
}

void AudioEngine::keepRecordingWithoutMic() {
    assertOnQueue();
    // The call's other side still plays: the file goes on with it (the mix writes
    // silence for the microphone) and the microphone is tried again now and then.
    if (!micLostDuringCall_) {
        micLostDuringCall_ = true;
        logLine(QStringLiteral("⚠️ Mic watchdog: too many restarts (%1), recording the system audio alone")
                    .arg(micRestartCount_));
        send(AudioEngineUpdate::micSilent(true, kMicLostText));
    }
    // The first call comes at count 6, and each failing tick adds one, so restarts are tried at
    // 10, 15, 20 and so on. Success is not reported here: a later tick that sees new blocks does
    // that.
    if (micRestartCount_ % kLostMicRetryTicks == 0) {
        if (auto restarted = startMicEngine(); !restarted)
            logLine(QStringLiteral("❌ Mic watchdog: restart failed: ") + restarted.error().message());
    }
}

void AudioEngine::handleMicSilence(float windowPeak) {
    assertOnQueue();
    logLine(QStringLiteral("🔇 Mic silence detected: windowPeak=%1 for %2s")
                .arg(fixed(windowPeak, 6))
                .arg(decimalText(kSilenceWindowSeconds)));
    if (micSilenceRecoveryAttempts_ >= kSilenceHardResets) {
        // The message goes out once; further silent windows neither repeat it nor reset the
        // capture.
        if (isMicSilent_) return;
        isMicSilent_ = true;
        logLine(QStringLiteral("❌ Mic silence recovery exhausted — surfacing error to UI"));
        send(AudioEngineUpdate::micSilent(true, kSilentMicrophoneText));
        return;
    }
    // Counted before the attempt, so a restart that fails uses up one of the two as well.
    micSilenceRecoveryAttempts_ += 1;
    logLine(QStringLiteral("🔄 Mic silence recovery attempt #%1: hard-resetting mic engine")
                .arg(micSilenceRecoveryAttempts_));
    // A successful restart also opens a new peak window, so the next verdict is at least 5 s away.
    if (auto restarted = startMicEngine(); !restarted)
        logLine(QStringLiteral("❌ Mic silence recovery restart failed: ") + restarted.error().message());
}

}  // namespace mr
