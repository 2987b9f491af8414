#pragma once

// The parts the recorder drives, each behind the smallest interface it needs,
// so the controller is tested with doubles and wired to the real parts here.

#include "account/AuthManager.h"
#include "capture/AudioEngine.h"
#include "capture/ScreenCaptureTargetOption.h"
#include "platform/Clock.h"
#include "platform/MicrophoneAccess.h"
#include "platform/ScreenContent.h"
#include "recording/InputDevice.h"
#include "recording/MultipartUpload.h"

#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace mr {

// Why the capture engine did not start: its error's description.
struct CaptureStartError {
    QString description;
    QString message() const { return description; }
};

// The capture engine as the recorder drives it.
class CaptureEngine {
public:
    using UpdateCallback = AudioEngine::UpdateCallback;
    using MixedBufferCallback = AudioEngine::MixedBufferCallback;

    virtual ~CaptureEngine() = default;
    // Microphone, WAV file and watchdog; updates arrive on the engine's queue.
    virtual QCoro::Task<std::expected<void, CaptureStartError>> start(QString wavPath, uint32_t deviceID,
                                                                     ScreenCaptureTargetOption captureTarget,
                                                                     UpdateCallback onUpdate) = 0;
    // Up to three attempts; the outcome arrives as systemAudioActive/systemAudioError updates.
    virtual QCoro::Task<> startSystemAudioWithRetry() = 0;
    // Completes after the WAV is closed.
    virtual QCoro::Task<> stop() = 0;
    virtual QCoro::Task<> selectInputDevice(uint32_t deviceID) = 0;
    // Installed asynchronously on the engine's queue; called there for every written block.
    virtual void setMixedBufferCallback(MixedBufferCallback callback) = 0;
    // Removes the callback and hands it back once the engine's queue holds none
    // (blocks), so that what it captured is released on the caller's thread.
    virtual MixedBufferCallback takeMixedBufferCallback() = 0;
    virtual QCoro::Task<> restartSystemAudio() = 0;
};

// The real engine behind the interface.
class AudioEngineCapture final : public CaptureEngine {
public:
    explicit AudioEngineCapture(std::shared_ptr<AudioEngine> engine);

    QCoro::Task<std::expected<void, CaptureStartError>> start(QString wavPath, uint32_t deviceID,
                                                             ScreenCaptureTargetOption captureTarget,
                                                             UpdateCallback onUpdate) override;
    QCoro::Task<> startSystemAudioWithRetry() override;
    QCoro::Task<> stop() override;
    QCoro::Task<> selectInputDevice(uint32_t deviceID) override;
    void setMixedBufferCallback(MixedBufferCallback callback) override;
    MixedBufferCallback takeMixedBufferCallback() override;
    QCoro::Task<> restartSystemAudio() override;

private:
    std::shared_ptr<AudioEngine> engine_;
};

// Why the screen recorder did not start or stop: its error's description.
struct ScreenRecorderError {
    QString description;
    QString message() const { return description; }
};

// The screen recorder of a video recording (one per recording).
class ScreenRecorder {
public:
    virtual ~ScreenRecorder() = default;
    // Returns once capture runs; main thread.
    virtual QCoro::Task<std::expected<void, ScreenRecorderError>> start(QString mp4Path,
                                                                       ScreenCaptureTargetOption target) = 0;
    // Finishes the MP4; main thread.
    virtual QCoro::Task<std::expected<void, ScreenRecorderError>> stop() = 0;
    // One mixed block (48 kHz mono float), from the engine's queue; copied.
    virtual void appendAudio(std::span<const float> samples) = 0;
};

// Microphones from the sound layer (monitors are never listed there).
class MicrophoneInputDevices final : public InputDeviceSource {
public:
    explicit MicrophoneInputDevices(std::shared_ptr<Microphone> microphone) : microphone_(std::move(microphone)) {}
    std::expected<std::vector<InputDevice>, QString> inputDevices() override;

private:
    std::shared_ptr<Microphone> microphone_;
};

using ScreenRecorderFactory = std::function<std::shared_ptr<ScreenRecorder>()>;

// The screen-capture permission probe and the pre-flight that chooses between
// the two advice texts when the probe fails.
class ScreenCaptureAccess {
public:
    virtual ~ScreenCaptureAccess() = default;
    // Off the main thread; may take seconds.
    virtual QCoro::Task<bool> hasScreenCapturePermission() = 0;
    // Whether the desktop says screen capture is available to this process.
    virtual bool preflightScreenCaptureAccess() = 0;
};

// The probe as content requests to source; source and clock must outlive it.
class ContentScreenCaptureAccess final : public ScreenCaptureAccess {
public:
    ContentScreenCaptureAccess(ScreenContentSource& source, Clock& clock) : source_(source), clock_(clock) {}
    QCoro::Task<bool> hasScreenCapturePermission() override;
    bool preflightScreenCaptureAccess() override;

private:
    ScreenContentSource& source_;
    Clock& clock_;
};

class VideoRecorder;

// The screen recorder behind the interface.
class VideoScreenRecorder final : public ScreenRecorder {
public:
    explicit VideoScreenRecorder(std::shared_ptr<VideoRecorder> recorder) : recorder_(std::move(recorder)) {}

    QCoro::Task<std::expected<void, ScreenRecorderError>> start(QString mp4Path,
                                                               ScreenCaptureTargetOption target) override;
    QCoro::Task<std::expected<void, ScreenRecorderError>> stop() override;
    void appendAudio(std::span<const float> samples) override;

private:
    std::shared_ptr<VideoRecorder> recorder_;
};

// What the recorder needs of the session: the token refresh at start and
// before uploads, the session check, expiry and the stored access token.
class RecorderSession {
public:
    virtual ~RecorderSession() = default;
    virtual bool isLoggedIn() const = 0;
    virtual std::optional<QString> accessToken() const = 0;
    virtual QCoro::Task<RefreshOutcome> refreshAccessToken() = 0;
    virtual QCoro::Task<SessionCheck> checkSession() = 0;
    virtual void expireSession(const QString& message) = 0;
};

// The session manager behind the interface; the token is read from the secret store.
class AuthManagerSession final : public RecorderSession {
public:
    explicit AuthManagerSession(AuthManager* manager) : manager_(manager) {}

    bool isLoggedIn() const override;
    std::optional<QString> accessToken() const override;
    QCoro::Task<RefreshOutcome> refreshAccessToken() override;
    QCoro::Task<SessionCheck> checkSession() override;
    void expireSession(const QString& message) override;

    AuthManager* manager() const { return manager_; }

private:
    QPointer<AuthManager> manager_;
};

// Everything the recorder is built from; the application wires the desktop's parts, tests their
// doubles. The clock must outlive the recorder.
struct AudioRecorderServices {
    std::shared_ptr<CaptureEngine> engine;
    std::shared_ptr<InputDeviceSource> inputDevices;
    std::shared_ptr<MicrophoneAccess> microphoneAccess;
    std::shared_ptr<ScreenCaptureAccess> screenCaptureAccess;
    ScreenRecorderFactory makeScreenRecorder;
    std::shared_ptr<UploadTransport> uploadTransport;
    Clock* clock = nullptr;
};

}  // namespace mr
