#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "capture/AGCState.h"
#include "capture/AudioRingBuffer.h"
#include "capture/RecorderError.h"
#include "capture/ScreenCaptureTargetOption.h"
#include "capture/StreamOutputHandler.h"
#include "platform/AudioBuffer.h"
#include "platform/Clock.h"
#include "platform/Microphone.h"
#include "platform/SampleRateConverter.h"
#include "platform/ScreenContent.h"
#include "platform/SerialQueue.h"
#include "platform/SystemAudio.h"
#include "platform/WavFileWriter.h"

namespace mr {

// Why a start failed: a set-up error, or the sound layer's or the file writer's own error.
struct AudioEngineError {
    std::variant<RecorderError, MicrophoneError, AudioFileError> cause;

    QString message() const;
    const RecorderError* recorderError() const { return std::get_if<RecorderError>(&cause); }
};

// Why one system-audio start attempt failed: the content lookup, the filter, the stream, or the
// recording it was made for has stopped meanwhile.
struct SystemAudioStartError {
    struct Superseded {
        bool operator==(const Superseded&) const = default;
    };
    std::variant<ScreenContentError, RecorderError, SystemAudioSourceError, Superseded> cause;

    // The only failure worth another attempt: screen capture was refused.
    bool isPermissionError() const;
    bool isSuperseded() const { return std::holds_alternative<Superseded>(cause); }
    // As reports show it: a set-up error by its case name, the others by their own text.
    QString message() const;
};

// Linear peaks (full scale 1.0) reported with every meters update.
struct AudioMeters {
    float mic = 0.0f;
    float scMic = 0.0f;
    float system = 0.0f;
    float peakWindowMax = 0.0f;

    bool operator==(const AudioMeters&) const = default;
};

// What the engine reports to its controller, on the engine's queue.
struct AudioEngineUpdate {
    struct Meters {
        AudioMeters meters;
        bool operator==(const Meters&) const = default;
    };
    struct SystemAudioActive {
        bool active = false;
        bool operator==(const SystemAudioActive&) const = default;
    };
    struct SystemAudioError {
        std::optional<QString> error;
        bool operator==(const SystemAudioError&) const = default;
    };
    struct MicSilent {
        bool silent = false;
        std::optional<QString> message;
        bool operator==(const MicSilent&) const = default;
    };
    struct MicEngineRestarted {
        int64_t restartCount = 0;
        bool operator==(const MicEngineRestarted&) const = default;
    };
    struct FatalError {
        QString message;
        bool operator==(const FatalError&) const = default;
    };

    std::variant<Meters, SystemAudioActive, SystemAudioError, MicSilent, MicEngineRestarted, FatalError> value;

    static AudioEngineUpdate meters(AudioMeters m) { return {Meters{m}}; }
    static AudioEngineUpdate systemAudioActive(bool active) { return {SystemAudioActive{active}}; }
    static AudioEngineUpdate systemAudioError(std::optional<QString> error) { return {SystemAudioError{std::move(error)}}; }
    static AudioEngineUpdate micSilent(bool silent, std::optional<QString> message) {
        return {MicSilent{silent, std::move(message)}};
    }
    static AudioEngineUpdate micEngineRestarted(int64_t count) { return {MicEngineRestarted{count}}; }
    static AudioEngineUpdate fatalError(QString message) { return {FatalError{std::move(message)}}; }

    template <typename T>
    const T* as() const {
        return std::get_if<T>(&value);
    }

    bool operator==(const AudioEngineUpdate&) const = default;
};

// The audio half of the capture engine: microphone through the sound layer, system audio (the
// default output's monitor) through its ring, gain-controlled mix, WAV file, meters, watchdog and
// silence recovery. Every field lives on audioQueue; other threads only post to it.
class AudioEngine : public QObject {
    Q_OBJECT
public:
    using UpdateCallback = std::function<void(const AudioEngineUpdate&)>;
    // One written 48 kHz mono block; the samples are valid only during the call.
    using MixedBufferCallback = std::function<void(std::span<const float> samples)>;

    // content: where the capture target is looked up before system audio starts; it and the clock
    // must outlive the engine.
    AudioEngine(std::shared_ptr<Microphone> microphone, Clock& clock, std::shared_ptr<SystemAudioSource> systemAudio,
                ScreenContentSource& content);
    ~AudioEngine() override;

    // Begins a recording into the WAV at outputURL: microphone, file, watchdog. Does not start system audio.
    QCoro::Task<std::expected<void, AudioEngineError>> start(QString outputURL, uint32_t deviceID,
                                                             ScreenCaptureTargetOption captureTarget,
                                                             UpdateCallback onUpdate);
    // Ends the recording; completes after the file is closed.
    QCoro::Task<> stop();
    // Switches the microphone, restarting it when a recording runs.
    QCoro::Task<> selectInputDevice(uint32_t deviceID);
    // Replaces the mixed-buffer callback (none clears it); returns at once.
    void setMixedBufferCallback(MixedBufferCallback callback);
    // Removes the callback, after the replacements already posted, and hands it
    // back: what it holds is then released on the caller's thread. Blocks.
    MixedBufferCallback takeMixedBufferCallback();

    // Up to three attempts to start system audio for the running recording (a refused screen
    // capture is tried again after 1.5 s, then 3 s); ends with one systemAudioActive and one
    // systemAudioError report. The blocking work (content lookup, stream start) runs on the
    // background pool, never on the engine's queue; the calling thread only resumes between the
    // steps and needs an event loop. An attempt that ends after stop() is discarded, reports and
    // all. The engine must outlive the call.
    QCoro::Task<> startSystemAudioWithRetry();
    // During a recording: reports systemAudioError with no text, stops the running system-audio
    // stream, then runs startSystemAudioWithRetry(). Without a recording it does nothing. The
    // engine runs it by itself, on its own thread, when the default output changes mid-recording.
    QCoro::Task<> restartSystemAudio();

    // ---- Direct hooks into the system-audio path (any thread), for feeding it without a stream ----
    // Sets the mixed-path flag, then reports systemAudioActive and systemAudioError, in that order.
    void setSystemAudioActive(bool active, std::optional<QString> error);
    // Hands system-audio samples (48 kHz mono) to the ring the mixed path reads.
    void receiveSystemAudio(std::vector<float> samples);
    // Keeps the running stream so stop can end it. Runs on the queue and waits for it.
    void storeSystemAudioStream(std::unique_ptr<SystemAudioStream> stream);

    SerialQueue& audioQueue() { return audioQueue_; }
    SerialQueue& observerQueue() { return observerQueue_; }

private:
    // Tests and benchmarks reach the internal operations through this.
    friend struct AudioEngineTestAccess;

    // ---- Internal operations: on audioQueue only ----
    std::expected<void, AudioEngineError> startOnQueue(const QString& outputURL, uint32_t deviceID,
                                                       const ScreenCaptureTargetOption& captureTarget,
                                                       UpdateCallback onUpdate);
    void stopOnQueue();
    std::expected<void, AudioEngineError> startMicEngine();
    void processMicBuffer(AudioBuffer buffer, float peak);
    void mixAndWrite(AudioBuffer& buffer);
    // Writes the waiting microphone blocks whose system audio has come, and those that waited
    // longer than the system audio may lag (with what the ring holds); all of them when `all`.
    void writePendingBlocks(bool all = false);
    // While the microphone delivers nothing, the system audio that came is written alone.
    void writeSystemAudioIfMicStalled();
    void writeMicOnly(AudioBuffer& buffer);
    void writeMixed(AudioBuffer& buffer);
    double uptimeSeconds() const { return double(clock_.monotonic().count()) / 1e9; }
    void emitMeters();
    void startWatchdog();
    void watchdogTick();
    void handleMicSilence(float windowPeak);
    void keepRecordingWithoutMic();
    void logDefaultInputDevice();

    // On observerQueue.
    void handleEngineConfigurationChange(const std::weak_ptr<int>& weak);

    void assertOnQueue() const;
    void send(const AudioEngineUpdate& update);
    void writeToFile(const AudioBuffer& buffer, bool mixed);
    std::optional<AudioBuffer> convert(AudioBuffer& block);
    double secondsSince(const QDateTime& date) const;
    void discardStreamAndRings();

    // ---- System audio ----
    QCoro::Task<std::expected<void, SystemAudioStartError>> startSystemAudioCapture(uint64_t generation);
    // The report pair, dropped when the recording it belongs to has ended.
    void setSystemAudioActive(uint64_t generation, bool active, std::optional<QString> error);
    // On the stream's thread.
    void handleSystemAudioSample(const AudioSampleBuffer& sampleBuffer, uint64_t generation);
    // On the queue.
    void takeSystemAudio(const std::vector<float>& samples, float peak);
    void handleSystemAudioFailure(uint64_t serial, const SystemAudioSourceError& error);
    // The default output moved away from the running stream's device: restartSystemAudio() follows it.
    void handleDefaultOutputChange(uint64_t serial);
    bool isCurrentRecording(uint64_t generation) const { return isRunning_ && recordingGeneration_ == generation; }

    std::shared_ptr<Microphone> microphone_;
    Clock& clock_;
    std::shared_ptr<SystemAudioSource> systemAudio_;
    ScreenContentSource& content_;

    static constexpr double kSampleRate = 48000.0;
    static constexpr uint32_t kChannels = 1;
    static constexpr float kSilenceThreshold = 0.002f;
    static constexpr double kSilenceWindowSeconds = 5.0;
    static constexpr double kMetersIntervalSeconds = 1.0 / 30.0;

    // Stored data; read and written on audioQueue only.
    SerialQueue audioQueue_;
    SerialQueue observerQueue_;
    std::unique_ptr<MicrophoneCapture> micEngine_;
    std::unique_ptr<SampleRateConverter> micConverter_;
    std::optional<AudioFormat> micTapFormat_;
    std::optional<AudioFormat> micOutputFormat_;
    std::unique_ptr<WavFileWriter> outputFile_;
    std::shared_ptr<SystemAudioStream> stream_;
    std::shared_ptr<StreamOutputHandler> streamOutput_;
    std::unique_ptr<AudioRingBuffer> systemBuffer_;
    std::unique_ptr<MicrophoneCapture::Observation> configChangeObserver_;
    std::unique_ptr<ClockTimer> watchdogTimer_;
    bool systemAudioActiveFlag_ = false;
    uint32_t selectedInputDeviceID_ = 0;
    ScreenCaptureTargetOption captureTarget_;
    AGCState agcState_;
    int64_t writeCount_ = 0;
    int64_t micBufferCount_ = 0;
    int64_t lastMicBufferCount_ = 0;
    int64_t micRestartCount_ = 0;
    // The watchdog gave up on the microphone while system audio kept the call going.
    bool micLostDuringCall_ = false;
    int64_t micSilenceRecoveryAttempts_ = 0;
    std::optional<QDateTime> micRecordingStartedAt_;
    float micPeakWindowMax_ = 0.0f;
    std::optional<QDateTime> micPeakWindowStart_;
    bool isMicSilent_ = false;
    double lastMetersEmittedAt_ = 0.0;
    float latestMicLevel_ = 0.0f;
    float latestSystemLevel_ = 0.0f;
    bool isRunning_ = false;
    UpdateCallback onUpdate_;
    MixedBufferCallback mixedBufferCallback_;

    // Microphone blocks of the mixed path wait here, oldest first, until the ring holds their
    // system audio: the two streams arrive in fragments of their own sizes and times, and a block
    // mixed with a short ring would shift the system audio by the missing part.
    struct PendingBlock {
        AudioBuffer buffer;
        double arrivedAt = 0.0;  // uptime seconds
    };
    std::deque<PendingBlock> pendingBlocks_;
    // A system-audio start is under way: blocks wait for its outcome.
    bool systemAudioStarting_ = false;
    // stop() has begun: microphone blocks that come now are not written.
    bool stopping_ = false;
    // When the latest microphone block came (uptime seconds; the start before the first) and its length.
    double lastMicBlockAt_ = 0.0;
    double lastMicBlockSeconds_ = 0.0;

    // The recording's file failed a write: it takes no more samples.
    bool outputFileFailed_ = false;
    // Moves on with every start and stop: system-audio work of an ended recording is dropped.
    uint64_t recordingGeneration_ = 0;
    // Which start attempt made `stream` (0: none of them), so a late failure report finds its stream.
    uint64_t streamSerial_ = 0;
    uint64_t lastStreamSerial_ = 0;
    // Callbacks hold this weakly; it is released on the queue when the engine goes.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace mr
