#include "recording/RecorderServices.h"

#include "account/KeychainStore.h"
#include "capture/ScreenCapturePermission.h"
#include "capture/VideoRecorder.h"
#include "platform/PulseMicrophone.h"
#include "recording/CurlUploadTransport.h"

#include <QUrl>

namespace mr {

// ---- Capture engine ----

AudioEngineCapture::AudioEngineCapture(std::shared_ptr<AudioEngine> engine) : engine_(std::move(engine)) {}

QCoro::Task<std::expected<void, CaptureStartError>> AudioEngineCapture::start(QString wavPath, uint32_t deviceID,
                                                                              ScreenCaptureTargetOption captureTarget,
                                                                              UpdateCallback onUpdate) {
    std::shared_ptr<AudioEngine> engine = engine_;
    const std::expected<void, AudioEngineError> started =
        co_await engine->start(std::move(wavPath), deviceID, std::move(captureTarget), std::move(onUpdate));
    if (!started) co_return std::unexpected(CaptureStartError{started.error().message()});
    co_return {};
}

QCoro::Task<> AudioEngineCapture::startSystemAudioWithRetry() {
    std::shared_ptr<AudioEngine> engine = engine_;
    co_await engine->startSystemAudioWithRetry();
}

QCoro::Task<> AudioEngineCapture::stop() {
    std::shared_ptr<AudioEngine> engine = engine_;
    co_await engine->stop();
}

QCoro::Task<> AudioEngineCapture::selectInputDevice(uint32_t deviceID) {
    std::shared_ptr<AudioEngine> engine = engine_;
    co_await engine->selectInputDevice(deviceID);
}

void AudioEngineCapture::setMixedBufferCallback(MixedBufferCallback callback) {
    engine_->setMixedBufferCallback(std::move(callback));
}

CaptureEngine::MixedBufferCallback AudioEngineCapture::takeMixedBufferCallback() {
    return engine_->takeMixedBufferCallback();
}

QCoro::Task<> AudioEngineCapture::restartSystemAudio() {
    std::shared_ptr<AudioEngine> engine = engine_;
    co_await engine->restartSystemAudio();
}

// ---- Input devices ----

std::expected<std::vector<InputDevice>, QString> MicrophoneInputDevices::inputDevices() {
    const auto listed = microphone_->inputDevices();
    if (!listed) return std::unexpected(listed.error().message());
    std::vector<InputDevice> devices;
    devices.reserve(listed->size());
    for (const AudioInputDevice& device : *listed) devices.push_back(InputDevice{device.id, device.name, device.isDefault});
    return devices;
}

// ---- Session ----

bool AuthManagerSession::isLoggedIn() const { return manager_ && manager_->isLoggedIn(); }

std::optional<QString> AuthManagerSession::accessToken() const { return KeychainStore::read(AuthManager::tokenKey); }

QCoro::Task<RefreshOutcome> AuthManagerSession::refreshAccessToken() {
    QPointer<AuthManager> manager = manager_;
    if (!manager) co_return RefreshOutcome::unavailable;
    co_return co_await manager->refreshAccessTokenOutcome();
}

QCoro::Task<SessionCheck> AuthManagerSession::checkSession() {
    QPointer<AuthManager> manager = manager_;
    if (!manager) co_return SessionCheck::unavailable;
    co_return co_await manager->checkSessionStatus();
}

void AuthManagerSession::expireSession(const QString& message) {
    if (manager_) manager_->expireSession(message);
}

// ---- Desktop parts ----

namespace {

class X11ScreenCaptureAccess final : public ScreenCaptureAccess {
public:
    QCoro::Task<bool> hasScreenCapturePermission() override { return mr::hasScreenCapturePermission(); }
    bool preflightScreenCaptureAccess() override { return mr::preflightScreenCaptureAccess(); }
};

class DesktopScreenRecorder final : public ScreenRecorder {
public:
    QCoro::Task<std::expected<void, ScreenRecorderError>> start(QString mp4Path,
                                                               ScreenCaptureTargetOption target) override {
        std::shared_ptr<VideoRecorder> recorder = recorder_;
        const QUrl url = QUrl::fromLocalFile(mp4Path);
        const std::expected<void, VideoRecorderError> started = co_await recorder->start(url, std::move(target));
        if (!started) co_return std::unexpected(ScreenRecorderError{started.error().message()});
        co_return {};
    }

    QCoro::Task<std::expected<void, ScreenRecorderError>> stop() override {
        std::shared_ptr<VideoRecorder> recorder = recorder_;
        const std::expected<QUrl, VideoRecorderError> stopped = co_await recorder->stop();
        if (!stopped) co_return std::unexpected(ScreenRecorderError{stopped.error().message()});
        co_return {};
    }

    void appendAudio(std::span<const float> samples) override { recorder_->appendAudio(samples); }

private:
    std::shared_ptr<VideoRecorder> recorder_ = std::make_shared<VideoRecorder>();
};

}  // namespace

AudioRecorderServices AudioRecorderServices::desktop() {
    auto microphone = std::make_shared<PulseMicrophone>();
    AudioRecorderServices services;
    // System audio: the sound server's default output; targets are looked up on the X server.
    services.engine = std::make_shared<AudioEngineCapture>(std::make_shared<AudioEngine>(microphone));
    services.inputDevices = std::make_shared<MicrophoneInputDevices>(microphone);
    services.microphoneAccess = MicrophoneAccess::desktop();
    services.screenCaptureAccess = std::make_shared<X11ScreenCaptureAccess>();
    services.makeScreenRecorder = [] { return std::make_shared<DesktopScreenRecorder>(); };
    services.uploadTransport = std::make_shared<CurlUploadTransport>();
    return services;
}

}  // namespace mr
