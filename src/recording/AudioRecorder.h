#pragma once

#include "capture/ScreenCaptureTargetOption.h"
#include "recording/InputDevice.h"
#include "recording/MultipartUpload.h"
#include "recording/RecorderServices.h"
#include "recording/RecordingState.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace mr {

class AuthManager;

namespace detail {
// Signals when the engine's start/stop work in flight has ended.
class EngineLifecycle : public QObject {
    Q_OBJECT
public:
    int busy = 0;
    void release() {
        if (--busy == 0) emit settled();
    }
signals:
    void settled();
};
}  // namespace detail

// The single recording controller: permissions, start and stop, states, levels
// and warnings, input devices, the mixed-audio hand-over, and the upload of the
// finished recording. Lives on the main thread; every operation is called there.
class AudioRecorder : public QObject {
    Q_OBJECT
    Q_PROPERTY(mr::RecordingState state READ state NOTIFY stateChanged)
    Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(bool isProcessing READ isProcessing NOTIFY isProcessingChanged)
    Q_PROPERTY(double elapsed READ elapsed NOTIFY elapsedChanged)
    Q_PROPERTY(float micLevel READ micLevel NOTIFY micLevelChanged)
    Q_PROPERTY(float systemLevel READ systemLevel NOTIFY systemLevelChanged)
    Q_PROPERTY(bool systemAudioActive READ systemAudioActive NOTIFY systemAudioActiveChanged)
    // Optional texts: a null QString when absent.
    Q_PROPERTY(QString systemAudioError READ systemAudioErrorText NOTIFY systemAudioErrorChanged)
    Q_PROPERTY(QString screenAccessWarning READ screenAccessWarningText NOTIFY screenAccessWarningChanged)
    Q_PROPERTY(bool micSilent READ micSilent NOTIFY micSilentChanged)
    Q_PROPERTY(QString micSilentMessage READ micSilentMessageText NOTIFY micSilentMessageChanged)
    Q_PROPERTY(QList<mr::InputDevice> availableInputDevices READ availableInputDevices NOTIFY
                   availableInputDevicesChanged)
    Q_PROPERTY(quint32 selectedInputDeviceID READ selectedInputDeviceID NOTIFY selectedInputDeviceIDChanged)
    Q_PROPERTY(bool isVideoMode READ isVideoMode NOTIFY isVideoModeChanged)

public:
    using MixedAudioCallback = std::function<void(std::span<const float> samples)>;

    explicit AudioRecorder(AudioRecorderServices services, QObject* parent = nullptr);
    ~AudioRecorder() override;

    // ---- Observable state ----
    const RecordingState& state() const { return state_; }
    bool isRecording() const { return isRecording_; }
    bool isProcessing() const { return isProcessing_; }
    double elapsed() const { return elapsed_; }
    float micLevel() const { return micLevel_; }
    float systemLevel() const { return systemLevel_; }
    bool systemAudioActive() const { return systemAudioActive_; }
    const std::optional<QString>& systemAudioError() const { return systemAudioError_; }
    const std::optional<QString>& screenAccessWarning() const { return screenAccessWarning_; }
    bool micSilent() const { return micSilent_; }
    const std::optional<QString>& micSilentMessage() const { return micSilentMessage_; }
    const QList<InputDevice>& availableInputDevices() const { return availableInputDevices_; }
    uint32_t selectedInputDeviceID() const { return selectedInputDeviceID_; }
    bool isVideoMode() const { return isVideoMode_; }

    QString systemAudioErrorText() const { return systemAudioError_.value_or(QString()); }
    QString screenAccessWarningText() const { return screenAccessWarning_.value_or(QString()); }
    QString micSilentMessageText() const { return micSilentMessage_.value_or(QString()); }

    // ---- Set from outside ----
    // Set by the window root each time its content is shown; not owned.
    AuthManager* authManager() const;
    void setAuthManager(AuthManager* manager);
    // The session behind the start's refresh and the upload (setAuthManager wraps the manager in one).
    void setSession(std::shared_ptr<RecorderSession> session);

    // The live-transcript consumer of the mixed audio, called on the engine's queue.
    // Whoever sets or clears it calls updateMixedBufferCallback() right after.
    const MixedAudioCallback& onMixedAudioBuffer() const { return onMixedAudioBuffer_; }
    void setOnMixedAudioBuffer(MixedAudioCallback callback) { onMixedAudioBuffer_ = std::move(callback); }

    // ---- Start and stop ----
    // Only from idle, uploaded or error; every outcome shows in `state`.
    QCoro::Task<> requestStartRecording(bool recordVideo, ScreenCaptureTargetOption captureTarget);
    // Only in recording: stopping at once, pendingSave once the files are finished.
    void stopRecording();
    // Back to idle from any state; a start still preparing is cancelled and its files removed.
    void resetToIdle();

    // ---- Warnings, devices and recovery ----
    QCoro::Task<> refreshScreenCaptureWarning();
    QCoro::Task<> retrySystemAudio();
    void switchInputDevice(uint32_t deviceID);
    // Hands the engine a forwarder to the current transcript consumer and screen recorder.
    void updateMixedBufferCallback();
    // The system's microphones, listed afresh (stores nothing).
    QList<InputDevice> listInputDevices();
    // "Refresh device list": availableInputDevices = listInputDevices().
    void refreshInputDevices();

    // ---- Save & Upload, retry, discard ----
    void uploadRecording();
    void retryUpload();
    void discardRecording();

    // The message for an upload answered with a status other than 200.
    static QString uploadErrorMessage(const QByteArray& data, int statusCode);
    // The other files of the recording: the WAV beside the MP4 of a video recording,
    // or the MP4 beside the WAV sent in its place; never sent, deleted with it.
    std::vector<QString> companionURLs(const QString& recordingURL) const;

    // ---- The current recording's files (paths in the private temporary folder) ----
    const std::optional<QString>& outputURL() const { return outputURL_; }
    const std::optional<QString>& lastWavURL() const { return lastWavURL_; }
    const std::optional<QString>& lastVideoURL() const { return lastVideoURL_; }
    const std::optional<QString>& failedUploadURL() const { return failedUploadURL_; }
    // The delegate of the latest upload attempt.
    std::shared_ptr<UploadProgressDelegate> uploadDelegate() const { return uploadDelegate_; }

    // An earlier screen-capture probe succeeded (process-wide, main thread).
    static bool screenCaptureProbeSucceeded();

signals:
    void stateChanged();
    void isRecordingChanged(bool value);
    void isProcessingChanged(bool value);
    void elapsedChanged(double value);
    void micLevelChanged(float value);
    void systemLevelChanged(float value);
    void systemAudioActiveChanged(bool value);
    void systemAudioErrorChanged();
    void screenAccessWarningChanged();
    void micSilentChanged(bool value);
    void micSilentMessageChanged();
    void availableInputDevicesChanged();
    void selectedInputDeviceIDChanged(quint32 value);
    void isVideoModeChanged(bool value);

private:
    struct UploadContext;
    struct AttemptResult;
    class StagedBody;

    void setState(RecordingState state);
    void syncDerivedFlags();
    void setElapsed(double value);
    void setMicLevel(float value);
    void setSystemLevel(float value);
    void setSystemAudioActive(bool value);
    void setSystemAudioError(std::optional<QString> value);
    void setScreenAccessWarning(std::optional<QString> value);
    void setMicSilent(bool value);
    void setMicSilentMessage(std::optional<QString> value);
    void setAvailableInputDevices(QList<InputDevice> devices);
    void setSelectedInputDeviceID(uint32_t value);
    void setVideoRecorder(std::shared_ptr<ScreenRecorder> recorder);

    void startElapsedTimer();
    void stopElapsedTimer();
    void applyScreenCaptureProbe(bool granted);
    std::optional<QString> screenCaptureAdvice();

    void handleEngineUpdate(const AudioEngineUpdate& update, uint64_t recordingId);
    void handleFatalEngineReport(const QString& message, uint64_t recordingId);
    // Detaches the screen recorder (if any) from the mixed audio and hands it over.
    std::shared_ptr<ScreenRecorder> takeVideoRecorder();
    // Stops the screen recorder, then the engine; the screen recorder's failure, if any.
    QCoro::Task<std::optional<QString>> stopCapture(std::shared_ptr<ScreenRecorder> screenRecorder);
    QCoro::Task<> finishStop(std::shared_ptr<ScreenRecorder> screenRecorder, uint64_t resetsAtStop,
                             uint64_t recordingId);
    QCoro::Task<> stopAfterFatalReport(std::shared_ptr<ScreenRecorder> screenRecorder);
    void keepWavAfterVideoFailure();
    // A recording whose WAV holds no audio frame: its files removed and forgotten; true then.
    bool removeIfNothingRecorded(const QString& recordingURL, const std::vector<QString>& companions);
    // At a new start: removes the previous recording's files unless a retry or an upload still needs them.
    void removeAbandonedRecording();
    // Clears the file fields that name this recording's files.
    void forgetRecording(const QString& recordingURL, const std::vector<QString>& companions);
    // ---- Start, in the order of the state machine; each step is undone by rollBackStart ----
    // The recording's files in the private folder.
    struct StartFiles {
        QString wav;
        std::optional<QString> mp4;  // a video recording's
    };
    // What a start has done so far.
    struct StartProgress {
        StartFiles files;
        bool audioStarted = false;
        std::shared_ptr<ScreenRecorder> video;  // running
    };
    // Microphone access, the token refresh and the screen-capture probe; false when the start ends
    // here (refused, or given up meanwhile; the recorder may be gone then).
    QCoro::Task<bool> passStartChecks(uint64_t attempt);
    // Names the files and remembers them as the latest recording's; undone by forgetting them.
    std::expected<StartFiles, QString> prepareFiles(bool recordVideo);
    // The engine on the WAV, then system audio unless the start was given up; the engine's error.
    // Undone by stopping the engine.
    QCoro::Task<std::optional<QString>> startAudio(StartProgress& progress, ScreenCaptureTargetOption engineTarget,
                                                   uint64_t attempt);
    // The screen recorder on the MP4; its error. Undone by stopping it.
    QCoro::Task<std::optional<QString>> startVideo(StartProgress& progress, ScreenCaptureTargetOption captureTarget);
    // Undoes the steps done, the last first; removeFiles also deletes the named files.
    QCoro::Task<> rollBackStart(StartProgress progress, bool removeFiles);
    QCoro::Task<> waitForEngineLifecycle();
    void forgetFiles(const QString& wavPath, const std::optional<QString>& mp4Path);

    void beginUpload(QString recordingURL, std::vector<QString> companions);
    QCoro::Task<> upload(QString recordingURL, std::vector<QString> companions, uint64_t epoch);
    // The upload's steps, each ending the flow itself when it fails.
    QCoro::Task<bool> passSignInGate(const UploadContext& context);
    QCoro::Task<std::optional<StagedBody>> stageBody(UploadContext& context);
    QCoro::Task<AttemptResult> runAttempt(QNetworkRequest request, QString bodyPath, uint64_t epoch);
    QCoro::Task<> answerFirstAttempt(UploadContext context, StagedBody body, AttemptResult result);
    QCoro::Task<> performUpload(UploadContext context, StagedBody body);
    void handleAnswer(const UploadContext& context, const AttemptResult& result);
    void sessionLost(const UploadContext& context);
    void setUploadState(uint64_t epoch, RecordingState state);
    void rememberFailedUpload(const UploadContext& context);
    void uploadSucceeded(const UploadContext& context, std::optional<QString> id);

    AudioRecorderServices services_;
    std::shared_ptr<RecorderSession> session_;

    RecordingState state_ = RecordingState::idle();
    bool isRecording_ = false;
    bool isProcessing_ = false;
    double elapsed_ = 0.0;
    float micLevel_ = 0.0f;
    float systemLevel_ = 0.0f;
    bool systemAudioActive_ = false;
    std::optional<QString> systemAudioError_;
    std::optional<QString> screenAccessWarning_;
    bool micSilent_ = false;
    std::optional<QString> micSilentMessage_;
    QList<InputDevice> availableInputDevices_;
    uint32_t selectedInputDeviceID_ = 0;
    std::shared_ptr<ScreenRecorder> videoRecorder_;
    bool isVideoMode_ = false;
    MixedAudioCallback onMixedAudioBuffer_;
    std::unique_ptr<ClockTimer> elapsedTask_;
    std::optional<QDateTime> startTime_;
    std::optional<QString> outputURL_;
    std::optional<QString> lastVideoURL_;
    std::optional<QString> lastWavURL_;
    std::optional<QString> failedUploadURL_;
    // The other files of failedUploadURL_'s recording, remembered with it.
    std::vector<QString> failedUploadCompanions_;
    // Files of recordings a reset or a new start let go of; removed at a start.
    std::vector<QString> abandonedFiles_;
    std::shared_ptr<UploadProgressDelegate> uploadDelegate_;

    // A reset (or a fatal report while preparing) cancels the start under way.
    uint64_t startGeneration_ = 0;
    // Bumped by every reset.
    uint64_t resets_ = 0;
    // The recording whose engine runs; its first fatal report is the one that counts.
    uint64_t recordingGeneration_ = 0;
    bool fatalReportHandled_ = false;
    // Uploads write `state` only while no reset or new start came after them.
    uint64_t uploadEpoch_ = 0;
    // Recording files with an upload under way: no second upload or discard of them.
    QSet<QString> uploadsInFlight_;
    // Engine starts and stops never overlap: a start waits for the previous stop.
    detail::EngineLifecycle* lifecycle_;
};

}  // namespace mr
