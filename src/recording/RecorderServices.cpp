/*
 * Adapters that pass the recorder's calls on to the capture engine, the microphone, the session
 * manager and the video recorder. Errors are narrowed on the way: whatever type the real part
 * reports, the recorder gets just its message text. Each coroutine first copies the pointer it
 * works through into a local, because the adapter itself may be destroyed while the call is
 * suspended; after the await none of them touches a member again. The session side differs in that
 * it holds its manager weakly and answers "unavailable" or nothing once the manager is gone.
 */
#include "recording/RecorderServices.h"

#include "capture/ScreenCapturePermission.h"
#include "capture/VideoRecorder.h"

#include <QUrl>

namespace mr {

// ---- Capture engine ----

AudioEngineCapture::AudioEngineCapture(std::shared_ptr<AudioEngine> engine) : engine_(std::move(engine)) {}

// The arguments come by value, so they live in the coroutine's frame and can be moved on to the
// engine.
QCoro::Task<std::expected<void, CaptureStartError>> AudioEngineCapture::start(QString wavPath, uint32_t deviceID,
                                                                              ScreenCaptureTargetOption captureTarget,
                                                                              UpdateCallback onUpdate) {
    // This copy shares ownership, so the engine outlives the await even if the last other holder
    // lets go meanwhile.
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
    // A failed listing is an error, while a successful listing without devices gives an empty
    // vector.
    if (!listed) return std::unexpected(listed.error().message());
    std::vector<InputDevice> devices;
    devices.reserve(listed->size());
    for (const AudioInputDevice& device : *listed) devices.push_back(InputDevice{device.id, device.name, device.isDefault});
    return devices;
}

// ---- Session ----

bool AuthManagerSession::isLoggedIn() const { return manager_ && manager_->isLoggedIn(); }

// A session without a manager looks the same to the caller as one without a token.
std::optional<QString> AuthManagerSession::accessToken() const {
    return manager_ ? manager_->accessToken() : std::nullopt;
}

QCoro::Task<RefreshOutcome> AuthManagerSession::refreshAccessToken() {
    // Unlike the shared_ptr copies above, a QPointer does not keep its object alive; it turns null
    // when the manager is deleted, which is tested once, before the await.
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

// ---- Screen capture ----

QCoro::Task<bool> ContentScreenCaptureAccess::hasScreenCapturePermission() {
    return mr::hasScreenCapturePermission(source_, clock_);
}

// The mr:: prefix is needed: without it the name would find this method, which would call itself
// without end.
bool ContentScreenCaptureAccess::preflightScreenCaptureAccess() { return mr::preflightScreenCaptureAccess(); }

QCoro::Task<std::expected<void, ScreenRecorderError>> VideoScreenRecorder::start(QString mp4Path,
                                                                                ScreenCaptureTargetOption target) {
    std::shared_ptr<VideoRecorder> recorder = recorder_;
    // fromLocalFile keeps the path literal; parsed as a URL, "/tmp/a#1.mp4" would lose "#1.mp4" to
    // the fragment.
    const QUrl url = QUrl::fromLocalFile(mp4Path);
    const std::expected<void, VideoRecorderError> started = co_await recorder->start(url, std::move(target));
    if (!started) co_return std::unexpected(ScreenRecorderError{started.error().message()});
    co_return {};
}

QCoro::Task<std::expected<void, ScreenRecorderError>> VideoScreenRecorder::stop() {
    std::shared_ptr<VideoRecorder> recorder = recorder_;
    // The URL in a successful result is dropped, since the caller chose the path at start.
    const std::expected<QUrl, VideoRecorderError> stopped = co_await recorder->stop();
    if (!stopped) co_return std::unexpected(ScreenRecorderError{stopped.error().message()});
    co_return {};
}

void VideoScreenRecorder::appendAudio(std::span<const float> samples) { recorder_->appendAudio(samples); }

}  // namespace mr
