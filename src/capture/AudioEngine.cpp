#include "capture/AudioEngine.h"

#include <QFile>
#include <QHash>

#include <algorithm>
#include <cassert>
#include <cmath>

#include "platform/Background.h"
#include "platform/Log.h"
#include "platform/QueueAwait.h"

namespace mr {

namespace {

constexpr int64_t kRingCapacity = 96000;  // 2 s at 48 kHz
// Longest a microphone block waits for its system audio (the stream's first fragment after a
// start or restart can take this long); past it the block takes what the ring holds.
constexpr double kSystemAudioWaitSeconds = 0.5;
// The microphone counts as stalled once no block came for a block's length, and never sooner
// than this (sources that deliver in 10 ms fragments would flap on a loaded machine).
constexpr double kMicStallFloorSeconds = 0.1;
constexpr std::chrono::milliseconds kWatchdogInterval{1000};
constexpr int64_t kWatchdogGiveUpCount = 6;
constexpr double kSilenceGraceSeconds = 2.0;
constexpr int64_t kSilenceHardResets = 2;

const QString kWatchdogFatalText = QStringLiteral("Microphone engine could not be restarted after 5 attempts");
const QString kWriteFailedPrefix = QStringLiteral("Could not write the recording: ");

const QString kSilentDuringCallText = QStringLiteral(
    "Your microphone is silent during this call. WhatsApp and similar apps block normal mic capture while a call is "
    "active. We are using a call-safe capture path on Linux — if the Microphone meter stays flat, your voice may "
    "not be in the recording.");
const QString kSilentMicrophoneText = QStringLiteral(
    "The selected microphone is returning silence. Another app (e.g. WhatsApp, Zoom, Teams) may have exclusive voice "
    "processing on this mic. Try switching input devices, or quit the other app.");

QString fixed(double value, int decimals) { return QString::number(value, 'f', decimals); }

}  // namespace

// ---- value types ----


QString AudioEngineError::message() const {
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
      systemBuffer(std::make_unique<AudioRingBuffer>(kRingCapacity)),
      scMicBuffer(std::make_unique<AudioRingBuffer>(kRingCapacity)),
      captureTarget(ScreenCaptureTargetOption::mainDisplay()) {
    audioQueue_.thread()->setPriority(QThread::TimeCriticalPriority);
}

AudioEngine::~AudioEngine() {
    auto teardown = [this] {
        stopOnQueue();
        alive_.reset();
    };
    if (!audioQueue_.postAndWait(teardown)) teardown();
}

void AudioEngine::assertOnQueue() const { assert(audioQueue_.isCurrent() && "AudioEngine: off its queue"); }

void AudioEngine::send(const AudioEngineUpdate& update) {
    if (onUpdate) onUpdate(update);
}

double AudioEngine::secondsSince(const QDateTime& date) const { return double(date.msecsTo(clock_.now())) / 1000.0; }

// ---- operations ----

QCoro::Task<std::expected<void, AudioEngineError>> AudioEngine::start(QString outputURL, uint32_t deviceID,
                                                                      ScreenCaptureTargetOption captureTarget,
                                                                      UpdateCallback onUpdate) {
    // Bodies are named before co_await: GCC 12 mishandles temporaries inside co_await expressions.
    std::function<std::expected<void, AudioEngineError>()> body = [this, outputURL, deviceID, captureTarget,
                                                                   onUpdate]() {
        auto started = startOnQueue(outputURL, deviceID, captureTarget, onUpdate);
        if (!started) {
            // A file this start created holds no sample: remove it with the failed start.
            const bool createdFile = outputFile != nullptr;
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
    assertOnQueue();
    if (isRunning) {
        // A new recording never shares the microphone, file or stream of the one still running.
        logLine(QStringLiteral("⚠️ Start while recording: stopping the running capture first"));
        stopOnQueue();
    }

    recordingGeneration_ += 1;
    onUpdate = std::move(callback);
    selectedInputDeviceID = deviceID;
    captureTarget = target;

    isRunning = true;

    micRestartCount = 0;
    micSilenceRecoveryAttempts = 0;
    micPeakWindowMax = 0.0f;
    scMicPeakWindowMax = 0.0f;
    micPeakWindowStart = clock_.now();
    micRecordingStartedAt = clock_.now();
    isMicSilent = false;
    systemAudioActiveFlag = false;
    lastMicBufferCount = 0;
    micBufferCount = 0;
    writeCount = 0;
    agcState = AGCState{};
    lastMetersEmittedAt = 0.0;
    // The meters never show the previous recording.
    latestMicLevel = 0.0f;
    latestSCMicLevel = 0.0f;
    latestSystemLevel = 0.0f;
    outputFileFailed_ = false;
    pendingBlocks_.clear();
    systemAudioStarting_ = false;
    stopping_ = false;
    lastMicBlockAt_ = uptimeSeconds();
    lastMicBlockSeconds_ = 0.0;

    micOutputFormat = AudioFormat{sampleRate, channels};

    auto file = WavFileWriter::create(url, *micOutputFormat);
    if (!file) return std::unexpected(AudioEngineError{file.error()});
    outputFile = std::move(*file);

    if (auto mic = startMicEngine(); !mic) return std::unexpected(mic.error());

    startWatchdog();
    return {};
}

QCoro::Task<> AudioEngine::stop() {
    std::function<std::shared_ptr<SystemAudioStream>()> take = [this] {
        // The recording ends here: later microphone blocks would have no system audio to meet.
        stopping_ = isRunning;
        return std::exchange(stream, nullptr);
    };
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
    assertOnQueue();
    isRunning = false;
    recordingGeneration_ += 1;
    watchdogTimer.reset();
    configChangeObserver.reset();
    micEngine.reset();
    micConverter.reset();
    micTapFormat.reset();
    micOutputFormat.reset();
    if (outputFile) writePendingBlocks(true);
    pendingBlocks_.clear();
    systemAudioStarting_ = false;
    stopping_ = false;
    if (outputFile) {
        if (auto closed = outputFile->close(); !closed)
            logLine(QStringLiteral("❌ Could not complete the recording file: ") + closed.error().message());
        outputFile.reset();
    }
    streamOutput.reset();
    scMicCaptureEnabled = false;
    discardStreamAndRings();
    onUpdate = nullptr;
    mixedBufferCallback = nullptr;
}

void AudioEngine::discardStreamAndRings() {
    scMicBuffer = std::make_unique<AudioRingBuffer>(kRingCapacity);
    systemBuffer = std::make_unique<AudioRingBuffer>(kRingCapacity);
    streamSerial_ = 0;
    if (stream) {
        stream->stopCapture();
        stream.reset();
    }
}

QCoro::Task<> AudioEngine::selectInputDevice(uint32_t deviceID) {
    std::function<void()> body = [this, deviceID] {
        selectedInputDeviceID = deviceID;
        isMicSilent = false;
        micSilenceRecoveryAttempts = 0;
        micPeakWindowMax = 0.0f;
        micPeakWindowStart.reset();
        micRecordingStartedAt = clock_.now();
        if (!isRunning) return;
        if (auto started = startMicEngine(); !started) {
            logLine(QStringLiteral("❌ Failed to switch input device: ") + started.error().message());
        } else {
            logLine(QStringLiteral("🎤 Switched input device to ID %1 mid-recording").arg(deviceID));
        }
    };
    co_await runOnQueue(audioQueue_, std::move(body));
}

void AudioEngine::setMixedBufferCallback(MixedBufferCallback callback) {
    audioQueue_.post([weak = std::weak_ptr<int>(alive_), this, callback = std::move(callback)] {
        if (!weak.expired()) mixedBufferCallback = callback;
    });
}

void AudioEngine::setSystemAudioActive(bool active, std::optional<QString> error) {
    audioQueue_.post([weak = std::weak_ptr<int>(alive_), this, active, error] {
        if (weak.expired()) return;
        systemAudioActiveFlag = active;
        systemAudioStarting_ = false;
        send(AudioEngineUpdate::systemAudioActive(active));
        send(AudioEngineUpdate::systemAudioError(error));
        writePendingBlocks();
    });
}

void AudioEngine::receiveSystemAudio(std::vector<float> samples) {
    const float peak = peakMagnitude(samples);
    audioQueue_.post([weak = std::weak_ptr<int>(alive_), this, samples = std::move(samples), peak] {
        if (!weak.expired()) takeSystemAudio(samples, peak);
    });
}

void AudioEngine::takeSystemAudio(const std::vector<float>& samples, float peak) {
    assertOnQueue();
    systemBuffer->write(samples);
    latestSystemLevel = peak;
    writePendingBlocks();
    writeSystemAudioIfMicStalled();
    emitMeters();
}

void AudioEngine::storeSystemAudioStream(std::unique_ptr<SystemAudioStream> newStream) {
    auto store = [&] {
        stream = std::move(newStream);
        streamSerial_ = 0;
    };
    if (!audioQueue_.postAndWait(store)) store();
}

// ---- microphone path ----

std::expected<void, AudioEngineError> AudioEngine::startMicEngine() {
    assertOnQueue();
    logDefaultInputDevice();

    configChangeObserver.reset();
    micEngine.reset();
    micConverter.reset();

    if (auto connected = microphone_->connect(); !connected) {
        logLine(QStringLiteral("❌ Could not connect to the sound server: ") + connected.error().message());
        return std::unexpected(AudioEngineError{RecorderError::noMicrophone()});
    }

    const uint32_t defaultID = microphone_->defaultInputDevice().value_or(0);
    const uint32_t sel = selectedInputDeviceID;
    uint32_t device = defaultID;
    if (sel == 0 || sel == defaultID) {
        logLine(QStringLiteral("🎤 Using system default input device (ID: %1)").arg(defaultID));
        // Later restarts keep this device even if the system default changes.
        if (sel == 0) selectedInputDeviceID = defaultID;
    } else if (auto known = microphone_->deviceFormat(sel); !known) {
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
    if (!(hardware->sampleRate > 0.0) || hardware->channels == 0)
        return std::unexpected(AudioEngineError{RecorderError::noMicrophone()});
    if (!micOutputFormat) return std::unexpected(AudioEngineError{RecorderError::noMicrophone()});

    // The tap only copies and hops onto the queue.
    auto tap = [weak = std::weak_ptr<int>(alive_), this](const float* samples, uint32_t frames,
                                                         const AudioFormat& format) {
        if (weak.expired()) return;
        const uint32_t ch = std::max<uint32_t>(1, format.channels);
        float peak = 0.0f;
        for (uint32_t i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(samples[size_t(i) * ch]));
        audioQueue_.post([weak, this, copy = AudioBuffer::fromInterleaved(samples, frames, format), peak]() mutable {
            if (!weak.expired()) processMicBuffer(std::move(copy), peak);
        });
    };
    auto capture = microphone_->startCapture(device, *micOutputFormat, std::move(tap));
    if (!capture) return std::unexpected(AudioEngineError{capture.error()});

    micTapFormat = (*capture)->format();
    if (micTapFormat->sampleRate == sampleRate && micTapFormat->channels == channels) {
        logLine(QStringLiteral("🎤 No conversion needed, formats match"));
    } else {
        auto converter = SampleRateConverter::create(*micTapFormat, *micOutputFormat);
        if (!converter) {
            logLine(QStringLiteral("❌ Converter error: ") + converter.error().message());
            micTapFormat.reset();
            return std::unexpected(AudioEngineError{RecorderError::noMicrophone()});
        }
        micConverter = std::move(*converter);
        logLine(QStringLiteral("🎤 Converter created: %1Hz/%2ch → %3Hz/%4ch")
                    .arg(decimalText(micTapFormat->sampleRate))
                    .arg(micTapFormat->channels)
                    .arg(decimalText(sampleRate))
                    .arg(channels));
    }

    micEngine = std::move(*capture);
    micPeakWindowStart = clock_.now();
    micPeakWindowMax = 0.0f;
    scMicPeakWindowMax = 0.0f;
    logLine(QStringLiteral("✅ Mic engine started, running=") +
            (micEngine->isRunning() ? QStringLiteral("true") : QStringLiteral("false")));

    configChangeObserver = micEngine->observeConfigurationChange([weak = std::weak_ptr<int>(alive_), this] {
        if (weak.expired()) return;
        observerQueue_.post([weak, this] { handleEngineConfigurationChange(weak); });
    });
    return {};
}

void AudioEngine::handleEngineConfigurationChange(const std::weak_ptr<int>& weak) {
    logLine(QStringLiteral("⚠️ Audio engine configuration changed — scheduling restart"));
    if (weak.expired()) return;
    audioQueue_.post([weak, this] {
        if (weak.expired() || !isRunning) return;
        if (auto restarted = startMicEngine(); !restarted) {
            logLine(QStringLiteral("❌ Failed to restart mic engine: ") + restarted.error().message());
            return;
        }
        micRestartCount += 1;
        logLine(QStringLiteral("✅ Mic engine restarted after config change (#%1)").arg(micRestartCount));
        send(AudioEngineUpdate::micEngineRestarted(micRestartCount));
    });
}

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
        logLine(QStringLiteral("🎤 Default input device: <unknown> (ID: %1, nameStatus: %2)")
                    .arg(*id)
                    .arg(name ? 0 : name.error().status));
    }
}

std::optional<AudioBuffer> AudioEngine::convert(AudioBuffer& block) {
    const AudioFormat output{sampleRate, channels};
    if (!(micConverter && micOutputFormat && micTapFormat)) {
        // Blocks of a replaced stream in another format cannot be written as they are.
        if (block.format() != output) return std::nullopt;
        return std::move(block);
    }
    if (block.format() != *micTapFormat) return std::nullopt;

    const uint32_t frames = block.frameLength();
    const auto capacity = std::max<uint32_t>(
        {1u, uint32_t(double(frames) * sampleRate / micTapFormat->sampleRate), micConverter->maxOutputFrames(frames)});
    AudioBuffer converted(*micOutputFormat, capacity);
    int status = 0;  // 0 has data, 1 input ran dry, 3 error
    if (auto produced = micConverter->convert(block, converted); !produced) {
        logLine(QStringLiteral("❌ Converter error: ") + produced.error().message());
        status = 3;
    } else if (*produced == 0) {
        status = 1;
    }
    if (status != 0) {
        if (micBufferCount <= 5) logLine(QStringLiteral("⚠️ Converter status: %1 (not haveData)").arg(status));
        return std::nullopt;
    }
    return converted;
}

// ---- per-buffer mixing, writing and meters ----

void AudioEngine::processMicBuffer(AudioBuffer buffer, float peak) {
    assertOnQueue();
    latestMicLevel = peak;
    micPeakWindowMax = std::max(micPeakWindowMax, peak);
    micBufferCount += 1;
    if (micBufferCount < 6 || micBufferCount % 500 == 0) {
        logLine(QStringLiteral("🎤 Mic buffer #%1: frames=%2, peak=%3")
                    .arg(micBufferCount)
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
    if (!outputFile) {
        if (writeCount >= 1 && writeCount % 100 == 0)
            logLine(QStringLiteral("⚠️ outputFile is nil, can't write (writeCount=%1)").arg(writeCount));
        return;
    }
    if (stopping_) return;
    lastMicBlockAt_ = uptimeSeconds();
    lastMicBlockSeconds_ = double(buffer.frameLength()) / sampleRate;
    if (!systemAudioActiveFlag && !systemAudioStarting_ && pendingBlocks_.empty()) {
        writeMicOnly(buffer);
        return;
    }
    pendingBlocks_.push_back(PendingBlock{std::move(buffer), lastMicBlockAt_});
    writePendingBlocks();
}

void AudioEngine::writePendingBlocks(bool all) {
    assertOnQueue();
    const double now = uptimeSeconds();
    while (outputFile && !pendingBlocks_.empty()) {
        AudioBuffer& block = pendingBlocks_.front().buffer;
        const bool due = all || now - pendingBlocks_.front().arrivedAt >= kSystemAudioWaitSeconds;
        if (systemAudioActiveFlag) {
            if (!due && systemBuffer->count() < int64_t(block.frameLength())) return;
            writeMixed(block);
        } else {
            if (!due && systemAudioStarting_) return;
            writeMicOnly(block);
        }
        pendingBlocks_.pop_front();
    }
}

void AudioEngine::writeSystemAudioIfMicStalled() {
    assertOnQueue();
    if (!isRunning || !outputFile || !systemAudioActiveFlag || !pendingBlocks_.empty()) return;
    if (uptimeSeconds() - lastMicBlockAt_ <= std::max(lastMicBlockSeconds_, kMicStallFloorSeconds)) return;
    const int64_t frames = std::min<int64_t>(systemBuffer->count(), kRingCapacity);
    if (frames == 0) return;
    // Silence in the microphone's place, through the same mixer, keeps the file's time line whole.
    latestMicLevel = 0.0f;
    AudioBuffer silence(AudioFormat{sampleRate, channels}, uint32_t(frames));
    silence.setFrameLength(uint32_t(frames));
    writeMixed(silence);
}

void AudioEngine::writeMicOnly(AudioBuffer& buffer) {
    for (float& x : buffer.channel(0)) x = softClip(x);
    writeToFile(buffer, false);
    if (mixedBufferCallback) mixedBufferCallback(buffer.channel(0));
}

void AudioEngine::writeMixed(AudioBuffer& buffer) {
    const uint32_t frames = buffer.frameLength();
    std::vector<float> sys = systemBuffer->read(frames);
    sys.resize(frames, 0.0f);
    std::vector<float> sc;
    if (scMicCaptureEnabled) {
        sc = scMicBuffer->read(frames);
        sc.resize(frames, 0.0f);
    }
    const std::vector<float> mic = pickMicSource(frames, buffer, sc);
    AGCMixResult result = agcMix(mic, sys, true, agcState);
    agcState = result.state;
    // The microphone block has been read; the mix takes its place rather than a new buffer.
    std::copy(result.samples.begin(), result.samples.end(), buffer.channelData(0));
    writeCount += 1;
    if (writeCount <= 5 || writeCount % 500 == 0) {
        logLine(QStringLiteral("🔊 Mix #%1: micRMS=%2 sysRMS=%3 micGain=%4x sysGain=%5x")
                    .arg(writeCount)
                    .arg(fixed(agcState.micRMS, 5))
                    .arg(fixed(agcState.sysRMS, 5))
                    .arg(fixed(agcState.micGainSmoothed, 1))
                    .arg(fixed(agcState.sysGainSmoothed, 2)));
    }
    writeToFile(buffer, true);
    if (mixedBufferCallback) mixedBufferCallback(buffer.channel(0));
}

void AudioEngine::writeToFile(const AudioBuffer& buffer, bool mixed) {
    // After a failed write the file takes nothing more: what follows would not line up.
    if (outputFileFailed_) return;
    auto written = outputFile->write(buffer);
    if (written) {
        if (mixed && (writeCount <= 3 || writeCount % 500 == 0)) {
            logLine(QStringLiteral("📝 Write #%1: %2 frames, file length: %3")
                        .arg(writeCount)
                        .arg(buffer.frameLength())
                        .arg(outputFile->length()));
        }
        return;
    }
    if (mixed) {
        logLine(QStringLiteral("❌ Write error at #%1: %2").arg(writeCount).arg(written.error().message()));
    } else {
        logLine(QStringLiteral("Write error: ") + written.error().message());
    }
    outputFileFailed_ = true;
    send(AudioEngineUpdate::fatalError(kWriteFailedPrefix + written.error().message()));
}

std::vector<float> AudioEngine::pickMicSource(uint32_t frameCount, const AudioBuffer& engineBuffer,
                                              std::span<const float> scMicSamples) {
    if (frameCount == 0) return {};
    std::vector<float> result(frameCount, 0.0f);
    const std::span<const float> engine = engineBuffer.channel(0).first(std::min(frameCount, engineBuffer.frameLength()));
    const float enginePeak = peakMagnitude(engine);
    float scPeak = 0.0f;
    bool useStream = false;
    if (scMicCaptureEnabled) {
        if (scMicSamples.size() >= frameCount) scPeak = peakMagnitude(scMicSamples.first(frameCount));
        useStream = (enginePeak * 1.15f < scPeak) ||
                    (latestMicLevel < 0.003f && latestMicLevel * 2.0f < latestSCMicLevel);
    }
    for (uint32_t i = 0; i < frameCount; ++i) {
        if (useStream) {
            if (i < scMicSamples.size()) result[i] = scMicSamples[i];
        } else if (i < engine.size()) {
            result[i] = engine[i];
        }
    }
    if (useStream && writeCount <= 2) {
        logLine(QStringLiteral("🎤 Using SCStream mic for mix (enginePeak=%1 scPeak=%2)")
                    .arg(fixed(enginePeak, 4))
                    .arg(fixed(scPeak, 4)));
    }
    return result;
}

void AudioEngine::emitMeters() {
    const double now = double(clock_.monotonic().count()) / 1e9;
    if (now - lastMetersEmittedAt < metersIntervalSeconds) return;
    lastMetersEmittedAt = now;
    send(AudioEngineUpdate::meters(AudioMeters{std::max(latestMicLevel, latestSCMicLevel), latestSCMicLevel,
                                               latestSystemLevel, std::max(micPeakWindowMax, scMicPeakWindowMax)}));
}

// ---- watchdog and silence recovery ----

void AudioEngine::startWatchdog() {
    assertOnQueue();
    watchdogTimer.reset();
    watchdogTimer = clock_.startTimer(audioQueue_.context(), kWatchdogInterval, true,
                                      [weak = std::weak_ptr<int>(alive_), this] {
                                          if (!weak.expired()) watchdogTick();
                                      });
}

void AudioEngine::watchdogTick() {
    assertOnQueue();
    if (!isRunning) return;

    const int64_t c = micBufferCount;
    std::optional<QString> reason;
    const QString notRunning = QStringLiteral("engine not running");
    if (!micEngine) {
        reason = notRunning;
    } else if (c == lastMicBufferCount) {
        reason = micEngine->isRunning() ? QStringLiteral("no new buffers in 1s") : notRunning;
    } else if (!micEngine->isRunning()) {
        reason = notRunning;
    }

    if (reason) {
        logLine(QStringLiteral("🚨 Mic watchdog: %1, restarting mic engine").arg(*reason));
        micRestartCount += 1;
        if (micRestartCount >= kWatchdogGiveUpCount) {
            logLine(QStringLiteral("❌ Mic watchdog: too many restarts (%1), giving up").arg(micRestartCount));
            lastMicBufferCount = c;
            send(AudioEngineUpdate::fatalError(kWatchdogFatalText));
            return;
        }
        if (auto restarted = startMicEngine(); !restarted) {
            logLine(QStringLiteral("❌ Mic watchdog: restart failed: ") + restarted.error().message());
        } else {
            logLine(QStringLiteral("✅ Mic watchdog: engine restarted (#%1)").arg(micRestartCount));
            send(AudioEngineUpdate::micEngineRestarted(micRestartCount));
        }
        lastMicBufferCount = c;
        return;
    }

    lastMicBufferCount = c;
    if (micRecordingStartedAt && secondsSince(*micRecordingStartedAt) < kSilenceGraceSeconds) return;
    if (!micPeakWindowStart) micPeakWindowStart = clock_.now();
    if (secondsSince(*micPeakWindowStart) < silenceWindowSeconds) return;

    const float windowPeak = std::max(micPeakWindowMax, scMicPeakWindowMax);
    micPeakWindowStart = clock_.now();
    micPeakWindowMax = 0.0f;
    scMicPeakWindowMax = 0.0f;

    if (windowPeak < silenceThreshold) {
        handleMicSilence(windowPeak);
    } else if (isMicSilent) {
        logLine(QStringLiteral("✅ Mic recovered: peak %1 above threshold").arg(fixed(windowPeak, 5)));
        isMicSilent = false;
        micSilenceRecoveryAttempts = 0;
        send(AudioEngineUpdate::micSilent(false, std::nullopt));
    }
}

void AudioEngine::handleMicSilence(float windowPeak) {
    assertOnQueue();
    logLine(QStringLiteral("🔇 Mic silence detected: windowPeak=%1 for %2s")
                .arg(fixed(windowPeak, 6))
                .arg(decimalText(silenceWindowSeconds)));
    if (micSilenceRecoveryAttempts >= kSilenceHardResets) {
        if (isMicSilent) return;
        isMicSilent = true;
        const QString& message =
            scMicCaptureEnabled && systemAudioActiveFlag ? kSilentDuringCallText : kSilentMicrophoneText;
        logLine(QStringLiteral("❌ Mic silence recovery exhausted — surfacing error to UI"));
        send(AudioEngineUpdate::micSilent(true, message));
        return;
    }
    micSilenceRecoveryAttempts += 1;
    logLine(QStringLiteral("🔄 Mic silence recovery attempt #%1: hard-resetting mic engine")
                .arg(micSilenceRecoveryAttempts));
    if (auto restarted = startMicEngine(); !restarted)
        logLine(QStringLiteral("❌ Mic silence recovery restart failed: ") + restarted.error().message());
}

}  // namespace mr
