#include "recording/AudioRecorder.h"

#include "account/AuthManager.h"
#include "account/HttpClient.h"
#include "account/JsonFields.h"
#include "capture/ScreenCapturePermission.h"
#include "platform/AudioFileInfo.h"
#include "platform/Background.h"
#include "platform/Log.h"
#include "platform/PrivateFiles.h"
#include "platform/SerialQueue.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QPointer>

#include <qcoro/qcorosignal.h>

namespace mr {

using namespace Qt::StringLiterals;

namespace {

// ---- Start and stop ----
const QString kMicrophoneDenied = u"Microphone access denied. Enable in Settings → Privacy → Microphone."_s;
const QString kMicrophoneGrantedLog = u"✅ Microphone permission granted"_s;
const QString kVideoStartFailed = u"Video recording failed to start: "_s;
const QString kVideoStopFailed = u"Video stop failed: "_s;
const QString kRecordingPrefix = u"/mirelvandost_"_s;
const QString kNothingRecorded =
    u"Nothing was recorded — the microphone delivered no audio. Check that it is connected and selected, then click Try Again."_s;
const QString kEmptyRecordingRemovedLog = u"🗑️ Removed a recording without audio: "_s;
constexpr auto kElapsedInterval = Millis{100};

// ---- Engine updates ----
const QString kSelectedMicrophone = u"The selected microphone"_s;

// ---- Upload ----
const QString kNoFileForRetry = u"Recording file is no longer available — please record again"_s;
const QString kSignInBeforeRetry = u"Sign in first, then tap Retry upload."_s;
const QString kNotLoggedIn = u"Not logged in"_s;
const QString kNoStoredToken = u"Not signed in — open the app menu and sign in again"_s;
const QString kSignInAgainBanner = u"Sign in again to upload your recording."_s;
const QString kSignInRequired = u"Sign-in required — sign in below, then tap Retry upload."_s;
const QString kInvalidServerURL = u"Invalid server URL"_s;
const QString kCouldNotStage = u"Could not stage upload: "_s;
const QString kUploadFailed = u"Upload failed: "_s;
const QString kResendWithoutSession = u"Session expired — sign in again, then tap Retry upload"_s;
const QString kUploadSignInExpired = u"Upload failed (HTTP 401). Your sign-in expired — use the profile menu to sign in again, then Retry upload."_s;
const QString kUploadPath = u"/api/upload"_s;
const QString kUploadField = u"file"_s;

// Whether a screen-capture probe has succeeded in this process, so that later starts skip it;
// forgotten whenever access may have changed (a reset, a re-check, a retry). Main thread only.
class ScreenCaptureProbeRecord {
public:
    bool succeeded() const { return succeeded_; }
    void note(bool granted) { succeeded_ = succeeded_ || granted; }
    void forget() { succeeded_ = false; }

private:
    bool succeeded_ = false;
};

ScreenCaptureProbeRecord& screenCaptureProbe() {
    static ScreenCaptureProbeRecord record;
    return record;
}

const QString kNoScreenRecorder = u"No screen recorder"_s;

// A WAV's header and nothing more fits in this; a file any longer may hold
// samples its header does not count yet, and is never judged empty.
constexpr qint64 kHeaderOnlyWavBytes = 1024;

// The recording's WAV (the file itself or a companion) holds no audio frame:
// the microphone never delivered. A WAV that cannot be read is not judged here.
bool holdsNoAudio(const QString& recordingURL, const std::vector<QString>& companions) {
    const auto emptyWav = [](const QString& path) {
        if (!path.endsWith(u".wav"_s) || QFileInfo(path).size() >= kHeaderOnlyWavBytes) return false;
        const auto frames = audioFrameCount(path);
        return frames && *frames == 0;
    };
    return emptyWav(recordingURL) || std::any_of(companions.begin(), companions.end(), emptyWav);
}

// Observers hear of a property only when its value really changes.
template <typename T>
bool assignIfChanged(T& field, T value) {
    if (field == value) return false;
    field = std::move(value);
    return true;
}

}  // namespace

struct AudioRecorder::UploadContext {
    QString recordingURL;
    QString bodyURL;
    QString boundary;
    QString filename;
    QString contentType;
    std::vector<QString> companionURLs;
    bool allowAuthRetry = true;
    std::shared_ptr<RecorderSession> session;
    uint64_t epoch = 0;
};

// One upload's staged body file: removed by remove(), or at the latest when dropped.
class AudioRecorder::StagedBody {
public:
    explicit StagedBody(QString path) : path_(std::move(path)) {}
    StagedBody(StagedBody&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    StagedBody& operator=(StagedBody&& other) noexcept {
        if (this != &other) {
            remove();
            path_ = std::exchange(other.path_, {});
        }
        return *this;
    }
    ~StagedBody() { remove(); }

    void remove() {
        if (!path_.isEmpty()) removeFile(std::exchange(path_, {}));
    }

private:
    QString path_;
};

struct AudioRecorder::AttemptResult {
    QByteArray data;
    std::optional<UploadResponse> response;
    std::optional<UploadTransportError> error;
};

// ============================================================================
// Creation and observable state
// ============================================================================

AudioRecorder::AudioRecorder(AudioRecorderServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)), lifecycle_(new detail::EngineLifecycle) {
    lifecycle_->setParent(this);
    availableInputDevices_ = listInputDevices();
}

AudioRecorder::~AudioRecorder() {
    // The engine may outlive us in a pending operation; it must not call into a dead
    // recorder. Its callback may hold the screen recorder (quit during a video
    // recording), a main-thread object: the callback is let go of here, so the screen
    // recorder is released on this thread and never on the engine's queue.
    if (services_.engine) {
        const CaptureEngine::MixedBufferCallback released = services_.engine->takeMixedBufferCallback();
    }
}

bool AudioRecorder::screenCaptureProbeSucceeded() { return screenCaptureProbe().succeeded(); }

AuthManager* AudioRecorder::authManager() const {
    const auto* adapter = dynamic_cast<const AuthManagerSession*>(session_.get());
    return adapter ? adapter->manager() : nullptr;
}

void AudioRecorder::setAuthManager(AuthManager* manager) {
    if (manager == authManager() && session_) return;
    session_ = manager ? std::make_shared<AuthManagerSession>(manager) : nullptr;
}

void AudioRecorder::setSession(std::shared_ptr<RecorderSession> session) { session_ = std::move(session); }

void AudioRecorder::setState(RecordingState state) {
    if (!assignIfChanged(state_, std::move(state))) return;
    emit stateChanged();
    syncDerivedFlags();
}

void AudioRecorder::syncDerivedFlags() {
    const bool recording = state_.isRecording();
    const bool processing = state_.isProcessing();
    if (assignIfChanged(isRecording_, recording)) emit isRecordingChanged(recording);
    if (assignIfChanged(isProcessing_, processing)) emit isProcessingChanged(processing);
}

void AudioRecorder::setElapsed(double value) {
    if (assignIfChanged(elapsed_, value)) emit elapsedChanged(value);
}

void AudioRecorder::setMicLevel(float value) {
    if (assignIfChanged(micLevel_, value)) emit micLevelChanged(value);
}

void AudioRecorder::setSystemLevel(float value) {
    if (assignIfChanged(systemLevel_, value)) emit systemLevelChanged(value);
}

void AudioRecorder::setSystemAudioActive(bool value) {
    if (assignIfChanged(systemAudioActive_, value)) emit systemAudioActiveChanged(value);
}

void AudioRecorder::setSystemAudioError(std::optional<QString> value) {
    if (assignIfChanged(systemAudioError_, std::move(value))) emit systemAudioErrorChanged();
}

void AudioRecorder::setScreenAccessWarning(std::optional<QString> value) {
    if (assignIfChanged(screenAccessWarning_, std::move(value))) emit screenAccessWarningChanged();
}

void AudioRecorder::setMicSilent(bool value) {
    if (assignIfChanged(micSilent_, value)) emit micSilentChanged(value);
}

void AudioRecorder::setMicSilentMessage(std::optional<QString> value) {
    if (assignIfChanged(micSilentMessage_, std::move(value))) emit micSilentMessageChanged();
}

void AudioRecorder::setAvailableInputDevices(QList<InputDevice> devices) {
    if (assignIfChanged(availableInputDevices_, std::move(devices))) emit availableInputDevicesChanged();
}

void AudioRecorder::setSelectedInputDeviceID(uint32_t value) {
    if (assignIfChanged(selectedInputDeviceID_, value)) emit selectedInputDeviceIDChanged(value);
}

void AudioRecorder::setVideoRecorder(std::shared_ptr<ScreenRecorder> recorder) {
    videoRecorder_ = std::move(recorder);
    const bool videoMode = videoRecorder_ != nullptr;
    if (assignIfChanged(isVideoMode_, videoMode)) emit isVideoModeChanged(videoMode);
}

QList<InputDevice> AudioRecorder::listInputDevices() {
    if (!services_.inputDevices) return {};
    return mr::listInputDevices(*services_.inputDevices);
}

void AudioRecorder::refreshInputDevices() { setAvailableInputDevices(listInputDevices()); }

// ============================================================================
// Start, stop, reset
// ============================================================================

QCoro::Task<> AudioRecorder::waitForEngineLifecycle() {
    QPointer<AudioRecorder> self(this);
    while (self && lifecycle_->busy > 0) {
        detail::EngineLifecycle* lifecycle = lifecycle_;
        co_await qCoro(lifecycle, &detail::EngineLifecycle::settled);
    }
}

void AudioRecorder::forgetFiles(const QString& wavPath, const std::optional<QString>& mp4Path) {
    if (lastWavURL_ == wavPath) lastWavURL_.reset();
    if (mp4Path && lastVideoURL_ == mp4Path) lastVideoURL_.reset();
    if (outputURL_ == wavPath || (mp4Path && outputURL_ == mp4Path)) outputURL_.reset();
}

QCoro::Task<> AudioRecorder::requestStartRecording(bool recordVideo, ScreenCaptureTargetOption captureTarget) {
    if (!state_.allowsStart()) co_return;
    QPointer<AudioRecorder> self(this);
    const uint64_t attempt = ++startGeneration_;
    ++uploadEpoch_;
    auto cancelled = [&] { return !self || startGeneration_ != attempt; };

    setState(RecordingState::preparing());
    setMicSilent(false);
    setMicSilentMessage(std::nullopt);
    setAvailableInputDevices(listInputDevices());
    const bool cleared = co_await passStartChecks(attempt);
    if (!cleared || cancelled()) co_return;

    co_await waitForEngineLifecycle();
    if (cancelled()) co_return;
    // Held until this start has either reached recording or cleaned up after itself.
    ++lifecycle_->busy;
    QPointer<detail::EngineLifecycle> lifecycle(lifecycle_);
    struct Release {
        QPointer<detail::EngineLifecycle> lifecycle;
        ~Release() {
            if (lifecycle) lifecycle->release();
        }
    } release{lifecycle};

    removeAbandonedRecording();
    // The steps, each undone by rollBackStart when a later one fails or the start is given up.
    const std::expected<StartFiles, QString> files = prepareFiles(recordVideo);
    if (!files) {
        setState(RecordingState::error(files.error()));
        co_return;
    }
    StartProgress progress{*files, false, nullptr};

    // Named before co_await (the GCC 12 rule in platform/QueueAwait.h).
    const ScreenCaptureTargetOption engineTarget = recordVideo ? captureTarget : ScreenCaptureTargetOption::mainDisplay();
    const std::optional<QString> audioFailed = co_await startAudio(progress, engineTarget, attempt);
    if (!self) co_return;
    if (audioFailed) {
        if (!cancelled()) setState(RecordingState::error(*audioFailed));
        // The engine removes a file its failed start made; an older one of that name stays.
        co_await rollBackStart(progress, false);
        co_return;
    }
    if (cancelled()) {
        co_await rollBackStart(progress, true);
        co_return;
    }

    if (progress.files.mp4) {
        const std::optional<QString> videoFailed = co_await startVideo(progress, captureTarget);
        if (!self) co_return;
        if (cancelled()) {
            co_await rollBackStart(progress, true);
            co_return;
        }
        if (videoFailed) {
            co_await rollBackStart(progress, true);
            if (!self) co_return;
            setVideoRecorder(nullptr);
            setState(RecordingState::error(kVideoStartFailed + *videoFailed));
            co_return;
        }
        setVideoRecorder(progress.video);
        updateMixedBufferCallback();
    }

    startTime_ = services_.clock->now();
    setState(RecordingState::recording());
    startElapsedTimer();
}

QCoro::Task<bool> AudioRecorder::passStartChecks(uint64_t attempt) {
    QPointer<AudioRecorder> self(this);
    auto cancelled = [&] { return !self || startGeneration_ != attempt; };

    std::shared_ptr<MicrophoneAccess> microphoneAccess = services_.microphoneAccess;
    const bool granted = microphoneAccess ? co_await microphoneAccess->requestAccess() : true;
    if (cancelled()) co_return false;
    if (!granted) {
        setState(RecordingState::error(kMicrophoneDenied));
        co_return false;
    }
    logLine(kMicrophoneGrantedLog);

    if (std::shared_ptr<RecorderSession> session = session_) {
        co_await session->refreshAccessToken();
        if (cancelled()) co_return false;
    }

    if (screenCaptureProbe().succeeded()) {
        setScreenAccessWarning(std::nullopt);
    } else if (std::shared_ptr<ScreenCaptureAccess> access = services_.screenCaptureAccess) {
        const bool permitted = co_await access->hasScreenCapturePermission();
        if (cancelled()) co_return false;
        applyScreenCaptureProbe(permitted);
    }
    co_return true;
}

std::expected<AudioRecorder::StartFiles, QString> AudioRecorder::prepareFiles(bool recordVideo) {
    const auto folder = privateTempFolder();
    if (!folder) return std::unexpected(folder.error().message());
    const QString stamp = QString::number(services_.clock->now().toSecsSinceEpoch());
    StartFiles files{*folder + kRecordingPrefix + stamp + QStringLiteral(".wav"), std::nullopt};
    if (recordVideo) files.mp4 = *folder + kRecordingPrefix + stamp + QStringLiteral(".mp4");
    lastWavURL_ = files.wav;
    lastVideoURL_ = files.mp4;
    outputURL_ = files.mp4 ? *files.mp4 : files.wav;
    return files;
}

QCoro::Task<std::optional<QString>> AudioRecorder::startAudio(StartProgress& progress,
                                                              ScreenCaptureTargetOption engineTarget,
                                                              uint64_t attempt) {
    QPointer<AudioRecorder> self(this);
    const uint64_t recordingId = ++recordingGeneration_;
    fatalReportHandled_ = false;
    CaptureEngine::UpdateCallback onUpdate = [self, recordingId](const AudioEngineUpdate& update) {
        postToMain([self, recordingId, update] {
            if (self) self->handleEngineUpdate(update, recordingId);
        });
    };

    std::shared_ptr<CaptureEngine> engine = services_.engine;
    progress.audioStarted = true;  // stopping an engine whose start failed is safe, and ends what it began
    const auto started =
        co_await engine->start(progress.files.wav, selectedInputDeviceID_, engineTarget, std::move(onUpdate));
    if (!started) co_return started.error().message();
    if (!self || startGeneration_ != attempt) co_return std::nullopt;
    co_await engine->startSystemAudioWithRetry();
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> AudioRecorder::startVideo(StartProgress& progress,
                                                              ScreenCaptureTargetOption captureTarget) {
    std::shared_ptr<ScreenRecorder> screenRecorder = services_.makeScreenRecorder ? services_.makeScreenRecorder()
                                                                                  : nullptr;
    if (!screenRecorder) co_return kNoScreenRecorder;
    const std::expected<void, ScreenRecorderError> started = co_await screenRecorder->start(*progress.files.mp4,
                                                                                          std::move(captureTarget));
    if (!started) co_return started.error().message();
    progress.video = screenRecorder;
    co_return std::nullopt;
}

QCoro::Task<> AudioRecorder::rollBackStart(StartProgress progress, bool removeFiles) {
    QPointer<AudioRecorder> self(this);
    std::shared_ptr<CaptureEngine> engine = services_.engine;
    if (progress.video) co_await progress.video->stop();
    if (progress.audioStarted) co_await engine->stop();
    if (removeFiles) {
        removeFile(progress.files.wav);
        if (progress.files.mp4) removeFile(*progress.files.mp4);
    }
    if (self) forgetFiles(progress.files.wav, progress.files.mp4);
}

void AudioRecorder::startElapsedTimer() {
    stopElapsedTimer();
    QPointer<AudioRecorder> self(this);
    elapsedTask_ = services_.clock->startTimer(this, kElapsedInterval, true, [self] {
        if (!self || !self->startTime_) return;
        self->setElapsed(static_cast<double>(self->startTime_->msecsTo(self->services_.clock->now())) / 1000.0);
    });
}

void AudioRecorder::stopElapsedTimer() {
    if (elapsedTask_) elapsedTask_->stop();
    elapsedTask_.reset();
}

void AudioRecorder::stopRecording() {
    if (!state_.isRecording()) return;
    setState(RecordingState::stopping());
    stopElapsedTimer();
    finishStop(takeVideoRecorder(), resets_, recordingGeneration_);
}

std::shared_ptr<ScreenRecorder> AudioRecorder::takeVideoRecorder() {
    std::shared_ptr<ScreenRecorder> screenRecorder = videoRecorder_;
    if (screenRecorder) {
        setVideoRecorder(nullptr);
        updateMixedBufferCallback();
    }
    return screenRecorder;
}

QCoro::Task<std::optional<QString>> AudioRecorder::stopCapture(std::shared_ptr<ScreenRecorder> screenRecorder) {
    std::shared_ptr<CaptureEngine> engine = services_.engine;
    // Held from the call on (the task runs at once up to its first wait) until the engine has stopped.
    ++lifecycle_->busy;
    QPointer<detail::EngineLifecycle> lifecycle(lifecycle_);
    std::optional<QString> videoError;
    if (screenRecorder) {
        const auto stopped = co_await screenRecorder->stop();
        if (!stopped) videoError = stopped.error().message();
    }
    co_await engine->stop();
    if (lifecycle) lifecycle->release();
    co_return videoError;
}

QCoro::Task<> AudioRecorder::finishStop(std::shared_ptr<ScreenRecorder> screenRecorder, uint64_t resetsAtStop,
                                        uint64_t recordingId) {
    QPointer<AudioRecorder> self(this);
    const std::optional<QString> videoError = co_await stopCapture(std::move(screenRecorder));
    if (!self) co_return;
    // After a reset the state is idle and the files are no longer the recorder's concern.
    if (resets_ != resetsAtStop) co_return;
    if (videoError) keepWavAfterVideoFailure();
    if (outputURL_ && removeIfNothingRecorded(*outputURL_, companionURLs(*outputURL_))) {
        setState(RecordingState::error(kNothingRecorded));
        co_return;
    }
    // A fatal report that already put the recording into error keeps its text.
    if (fatalReportHandled_ && recordingGeneration_ == recordingId) co_return;
    setState(videoError ? RecordingState::error(kVideoStopFailed + *videoError) : RecordingState::pendingSave());
}

// A screen recorder that failed to stop may leave its MP4 unfinished or remove
// it; the WAV beside it is complete, so it becomes the recording to upload, and
// the MP4 is never uploaded in its place (whose success would delete the WAV).
// The MP4 stays one of the recording's files, so whatever removes the WAV removes it too.
void AudioRecorder::keepWavAfterVideoFailure() {
    if (!lastWavURL_) return;
    outputURL_ = lastWavURL_;
    failedUploadURL_ = lastWavURL_;
    failedUploadCompanions_ = companionURLs(*lastWavURL_);
}

bool AudioRecorder::removeIfNothingRecorded(const QString& recordingURL, const std::vector<QString>& companions) {
    if (!holdsNoAudio(recordingURL, companions)) return false;
    logLine(kEmptyRecordingRemovedLog + QFileInfo(recordingURL).fileName());
    removeFile(recordingURL);
    for (const QString& companion : companions) removeFile(companion);
    forgetRecording(recordingURL, companions);
    if (failedUploadURL_ == recordingURL) {
        failedUploadURL_.reset();
        failedUploadCompanions_.clear();
    }
    return true;
}

// Files nothing can reach any more: the previous recording's, and those of a
// retry a reset let go of; kept while a retry remembers them or an upload runs.
void AudioRecorder::removeAbandonedRecording() {
    for (const std::optional<QString>* file : {&outputURL_, &lastWavURL_, &lastVideoURL_}) {
        if (*file) abandonedFiles_.push_back(**file);
    }
    // An upload's files are its own until it ends: the list waits for a later start.
    if (!uploadsInFlight_.isEmpty()) return;
    std::vector<QString> kept = failedUploadCompanions_;
    if (failedUploadURL_) kept.push_back(*failedUploadURL_);
    for (const QString& file : abandonedFiles_) {
        if (std::find(kept.begin(), kept.end(), file) == kept.end()) removeFile(file);
    }
    abandonedFiles_.clear();
}

void AudioRecorder::forgetRecording(const QString& recordingURL, const std::vector<QString>& companions) {
    auto forget = [&](std::optional<QString>& field) {
        if (!field) return;
        if (*field == recordingURL || std::find(companions.begin(), companions.end(), *field) != companions.end())
            field.reset();
    };
    forget(lastVideoURL_);
    forget(lastWavURL_);
    forget(outputURL_);
}

void AudioRecorder::resetToIdle() {
    ++startGeneration_;
    ++resets_;
    ++uploadEpoch_;
    setState(RecordingState::idle());
    setElapsed(0);
    setMicLevel(0);
    setSystemLevel(0);
    setScreenAccessWarning(std::nullopt);
    setSystemAudioError(std::nullopt);
    // No retry reaches that recording any more: the next start removes it.
    if (failedUploadURL_) abandonedFiles_.push_back(*failedUploadURL_);
    abandonedFiles_.insert(abandonedFiles_.end(), failedUploadCompanions_.begin(), failedUploadCompanions_.end());
    failedUploadURL_.reset();
    failedUploadCompanions_.clear();
    screenCaptureProbe().forget();
}

// ============================================================================
// Engine updates, warnings, devices and recovery
// ============================================================================

void AudioRecorder::handleEngineUpdate(const AudioEngineUpdate& update, uint64_t recordingId) {
    if (const auto* meters = update.as<AudioEngineUpdate::Meters>()) {
        setMicLevel(meters->meters.mic);
        setSystemLevel(meters->meters.system);
    } else if (const auto* active = update.as<AudioEngineUpdate::SystemAudioActive>()) {
        setSystemAudioActive(active->active);
    } else if (const auto* error = update.as<AudioEngineUpdate::SystemAudioError>()) {
        setSystemAudioError(error->error);
    } else if (const auto* silent = update.as<AudioEngineUpdate::MicSilent>()) {
        setMicSilent(silent->silent);
        if (silent->silent && silent->message) {
            QString message = *silent->message;
            for (const InputDevice& device : availableInputDevices_) {
                if (device.id != selectedInputDeviceID_) continue;
                if (!device.name.isEmpty()) message.replace(kSelectedMicrophone, device.name);
                break;
            }
            setMicSilentMessage(message);
        } else {
            setMicSilentMessage(std::nullopt);
        }
    } else if (const auto* restarted = update.as<AudioEngineUpdate::MicEngineRestarted>()) {
        logLine(QStringLiteral("🔁 Mic engine restart bridged to view-model (#%1)").arg(restarted->restartCount));
    } else if (const auto* fatal = update.as<AudioEngineUpdate::FatalError>()) {
        handleFatalEngineReport(fatal->message, recordingId);
    }
}

void AudioRecorder::handleFatalEngineReport(const QString& message, uint64_t recordingId) {
    // Only the first report of the recording whose engine runs counts; the
    // engine repeats it every watchdog tick until it is stopped.
    if (recordingId != recordingGeneration_ || fatalReportHandled_) return;
    if (state_.is<RecordingState::Preparing>()) {
        fatalReportHandled_ = true;
        ++startGeneration_;  // the start cleans up after itself
        setState(RecordingState::error(message));
        return;
    }
    const bool recording = state_.isRecording();
    if (!recording && !state_.is<RecordingState::Stopping>()) return;
    fatalReportHandled_ = true;
    setState(RecordingState::error(message));
    if (outputURL_) {
        failedUploadURL_ = outputURL_;
        failedUploadCompanions_ = companionURLs(*outputURL_);
    }
    if (!recording) return;  // the stop under way finishes the files
    stopElapsedTimer();
    stopAfterFatalReport(takeVideoRecorder());
}

QCoro::Task<> AudioRecorder::stopAfterFatalReport(std::shared_ptr<ScreenRecorder> screenRecorder) {
    QPointer<AudioRecorder> self(this);
    const uint64_t recordingId = recordingGeneration_;
    const uint64_t resetsAtReport = resets_;
    const std::optional<QString> videoError = co_await stopCapture(std::move(screenRecorder));
    if (videoError) logLine(QStringLiteral("❌ ") + kVideoStopFailed + *videoError);
    // A newer recording owns the file fields now.
    if (!self || recordingGeneration_ != recordingId) co_return;
    if (videoError) keepWavAfterVideoFailure();
    if (outputURL_ && removeIfNothingRecorded(*outputURL_, companionURLs(*outputURL_)) && resets_ == resetsAtReport)
        setState(RecordingState::error(kNothingRecorded));
}

std::optional<QString> AudioRecorder::screenCaptureAdvice() {
    const bool available = services_.screenCaptureAccess && services_.screenCaptureAccess->preflightScreenCaptureAccess();
    return mr::screenCaptureAdvice(available);
}

void AudioRecorder::applyScreenCaptureProbe(bool granted) {
    screenCaptureProbe().note(granted);
    if (granted) {
        setScreenAccessWarning(std::nullopt);
    } else {
        setScreenAccessWarning(screenCaptureAdvice());
    }
}

QCoro::Task<> AudioRecorder::refreshScreenCaptureWarning() {
    QPointer<AudioRecorder> self(this);
    screenCaptureProbe().forget();
    std::shared_ptr<ScreenCaptureAccess> access = services_.screenCaptureAccess;
    const bool granted = access ? co_await access->hasScreenCapturePermission() : false;
    if (!self) co_return;
    applyScreenCaptureProbe(granted);
}

QCoro::Task<> AudioRecorder::retrySystemAudio() {
    QPointer<AudioRecorder> self(this);
    screenCaptureProbe().forget();
    std::shared_ptr<ScreenCaptureAccess> access = services_.screenCaptureAccess;
    const bool granted = access ? co_await access->hasScreenCapturePermission() : false;
    if (!self) co_return;
    screenCaptureProbe().note(granted);
    if (!state_.isRecording()) co_return;
    setSystemAudioError(std::nullopt);
    std::shared_ptr<CaptureEngine> engine = services_.engine;
    co_await engine->restartSystemAudio();
}

void AudioRecorder::switchInputDevice(uint32_t deviceID) {
    if (deviceID == selectedInputDeviceID_) return;
    setSelectedInputDeviceID(deviceID);
    setMicSilent(false);
    setMicSilentMessage(std::nullopt);
    if (!state_.isRecording()) return;
    std::shared_ptr<CaptureEngine> engine = services_.engine;
    [](std::shared_ptr<CaptureEngine> engine, uint32_t id) -> QCoro::Task<> {
        co_await engine->selectInputDevice(id);
        logLine(QStringLiteral("🎤 Switched input device to ID %1 mid-recording").arg(id));
    }(std::move(engine), deviceID);
}

void AudioRecorder::updateMixedBufferCallback() {
    MixedAudioCallback consumer = onMixedAudioBuffer_;
    std::shared_ptr<ScreenRecorder> screenRecorder = videoRecorder_;
    if (!consumer && !screenRecorder) {
        services_.engine->setMixedBufferCallback({});
        return;
    }
    services_.engine->setMixedBufferCallback([consumer, screenRecorder](std::span<const float> samples) {
        if (consumer) consumer(samples);
        if (screenRecorder) screenRecorder->appendAudio(samples);
    });
}

// ============================================================================
// Save & Upload, retry, discard
// ============================================================================

std::vector<QString> AudioRecorder::companionURLs(const QString& recordingURL) const {
    std::vector<QString> companions;
    if (lastWavURL_ && *lastWavURL_ != recordingURL) companions.push_back(*lastWavURL_);
    // An MP4 whose screen recorder failed to stop, beside the WAV sent in its place.
    if (lastVideoURL_ && *lastVideoURL_ != recordingURL) companions.push_back(*lastVideoURL_);
    return companions;
}

QString AudioRecorder::uploadErrorMessage(const QByteArray& data, int statusCode) {
    if (const std::optional<QString> detail = json::detail(data); detail && !detail->isEmpty())
        return QStringLiteral("Upload failed (HTTP %1): %2").arg(statusCode).arg(*detail);
    if (statusCode == 401) return kUploadSignInExpired;
    return QStringLiteral("Upload failed (HTTP %1)").arg(statusCode);
}

void AudioRecorder::uploadRecording() {
    if (!state_.is<RecordingState::PendingSave>() || !outputURL_) return;
    if (uploadsInFlight_.contains(*outputURL_)) return;
    const QString file = *outputURL_;
    std::vector<QString> companions = companionURLs(file);
    if (removeIfNothingRecorded(file, companions)) {
        setState(RecordingState::error(kNothingRecorded));
        return;
    }
    failedUploadURL_.reset();
    failedUploadCompanions_.clear();
    beginUpload(file, std::move(companions));
}

void AudioRecorder::retryUpload() {
    // While capture runs the upload would take over the recording's state.
    if (state_.is<RecordingState::Preparing>() || state_.isRecording() || state_.is<RecordingState::Stopping>())
        return;
    // After a fatal report the files are still being finished: uploading now could
    // send a half-written file and then delete the original.
    if (lifecycle_->busy > 0) return;
    const std::optional<QString> file = failedUploadURL_ ? failedUploadURL_ : outputURL_;
    if (!file) {
        setState(RecordingState::error(kNoFileForRetry));
        return;
    }
    if (uploadsInFlight_.contains(*file)) return;
    std::vector<QString> companions = failedUploadURL_ ? failedUploadCompanions_ : companionURLs(*file);
    if (removeIfNothingRecorded(*file, companions)) {
        setState(RecordingState::error(kNothingRecorded));
        return;
    }
    if (!session_ || !session_->isLoggedIn()) {
        setState(RecordingState::error(kSignInBeforeRetry));
        return;
    }
    beginUpload(*file, std::move(companions));
}

void AudioRecorder::discardRecording() {
    if (!state_.is<RecordingState::PendingSave>()) return;
    if (outputURL_ && uploadsInFlight_.contains(*outputURL_)) return;
    // Every file of the recording; audio mode names the WAV twice, and a missing file is no error.
    for (const std::optional<QString>* file : {&outputURL_, &lastWavURL_, &lastVideoURL_}) {
        if (*file) removeFile(**file);
    }
    outputURL_.reset();
    lastVideoURL_.reset();
    lastWavURL_.reset();
    setState(RecordingState::idle());
    setElapsed(0);
    setMicLevel(0);
    setSystemLevel(0);
}

void AudioRecorder::beginUpload(QString recordingURL, std::vector<QString> companions) {
    uploadsInFlight_.insert(recordingURL);
    upload(std::move(recordingURL), std::move(companions), uploadEpoch_);
}

void AudioRecorder::setUploadState(uint64_t epoch, RecordingState state) {
    if (epoch == uploadEpoch_) setState(std::move(state));
}

void AudioRecorder::rememberFailedUpload(const UploadContext& context) {
    if (context.epoch != uploadEpoch_) return;
    failedUploadURL_ = context.recordingURL;
    failedUploadCompanions_ = context.companionURLs;
}

void AudioRecorder::sessionLost(const UploadContext& context) {
    rememberFailedUpload(context);
    if (context.session) context.session->expireSession(kSignInAgainBanner);
    setUploadState(context.epoch, RecordingState::error(kSignInRequired));
}

// The flow, in the order of the states: the sign-in gate (pendingSave, or the
// state a retry came from), then in uploading: stage the body, send it, read the
// answer. Each step ends the flow itself when it fails; from staging on, the body
// file is removed on every way out.
QCoro::Task<> AudioRecorder::upload(QString recordingURL, std::vector<QString> companions, uint64_t epoch) {
    QPointer<AudioRecorder> self(this);
    UploadContext context;
    context.recordingURL = recordingURL;
    context.companionURLs = std::move(companions);
    context.epoch = epoch;
    context.session = session_;
    struct Done {
        QPointer<AudioRecorder> self;
        QString file;
        ~Done() {
            if (self) self->uploadsInFlight_.remove(file);
        }
    } done{self, recordingURL};

    const bool signedIn = co_await passSignInGate(context);
    if (!signedIn || !self) co_return;
    const std::optional<QUrl> url = http::serverUrl(kUploadPath);
    if (!url) {
        setUploadState(epoch, RecordingState::error(kInvalidServerURL));
        co_return;
    }
    context.filename = QFileInfo(recordingURL).fileName();
    context.contentType = contentType(QFileInfo(recordingURL).suffix());
    context.boundary = newUploadBoundary();

    std::optional<StagedBody> body = co_await stageBody(context);
    if (!body || !self) co_return;

    const QNetworkRequest request =
        buildUploadRequest(*url, UploadAttemptHeaders{context.boundary, context.session->accessToken(), true});
    const AttemptResult result = co_await runAttempt(request, context.bodyURL, epoch);
    if (!self) co_return;
    co_await answerFirstAttempt(std::move(context), std::move(*body), result);
}

// Sign-in gate: a session with a stored token, a refresh whose outcome is not
// looked at, and a check the server does not reject. Creates nothing to undo.
QCoro::Task<bool> AudioRecorder::passSignInGate(const UploadContext& context) {
    QPointer<AudioRecorder> self(this);
    std::shared_ptr<RecorderSession> session = context.session;
    if (!session) {
        setUploadState(context.epoch, RecordingState::error(kNotLoggedIn));
        co_return false;
    }
    if (!session->accessToken()) {
        setUploadState(context.epoch, RecordingState::error(kNoStoredToken));
        co_return false;
    }
    co_await session->refreshAccessToken();
    if (!self) co_return false;
    if (!session->accessToken()) {
        sessionLost(context);
        co_return false;
    }
    // Only a rejection ends the session; without a verdict the upload itself finds out.
    const SessionCheck check = co_await session->checkSession();
    if (!self) co_return false;
    if (check == SessionCheck::rejected) {
        sessionLost(context);
        co_return false;
    }
    setUploadState(context.epoch, RecordingState::uploading(0));
    co_return true;
}

// Stage the body on the background runner (the copy can take seconds for a
// long recording). Undo: a partly written body is removed by the staging
// itself, a finished one by the StagedBody once the flow is done with it.
QCoro::Task<std::optional<AudioRecorder::StagedBody>> AudioRecorder::stageBody(UploadContext& context) {
    QPointer<AudioRecorder> self(this);
    const auto folder = privateTempFolder();
    std::expected<QString, StagingError> staged;
    if (!folder) {
        staged = std::unexpected(StagingError{u"POSIX"_s, folder.error().code, folder.error().message()});
    } else {
        // Named before co_await: GCC 12 destroys a lambda temporary inside a co_await expression twice.
        auto stage = [file = context.recordingURL, name = context.filename, type = context.contentType,
                      boundary = context.boundary, folder = *folder] {
            return stageMultipartBody(file, kUploadField, name, type, boundary, folder);
        };
        staged = co_await runInBackground(std::move(stage));
    }
    if (!staged) {
        if (!self) co_return std::nullopt;
        rememberFailedUpload(context);
        setUploadState(context.epoch, RecordingState::error(kCouldNotStage + staged.error().message()));
        co_return std::nullopt;
    }
    context.bodyURL = *staged;
    co_return StagedBody(*staged);
}

// The first attempt's answer: one refresh and one resend of the same body
// after a 401, otherwise the outcome. The body goes when the answer is read.
QCoro::Task<> AudioRecorder::answerFirstAttempt(UploadContext context, StagedBody body, AttemptResult result) {
    QPointer<AudioRecorder> self(this);
    if (result.error || !result.response || result.response->statusCode != 401 || !context.allowAuthRetry) {
        body.remove();
        handleAnswer(context, result);
        co_return;
    }
    std::shared_ptr<RecorderSession> session = context.session;
    const RefreshOutcome refreshed = co_await session->refreshAccessToken();
    if (!self) co_return;
    if (refreshed == RefreshOutcome::renewed && session->accessToken()) {
        context.allowAuthRetry = false;
        co_await performUpload(std::move(context), std::move(body));
        co_return;
    }
    body.remove();
    if (refreshed == RefreshOutcome::unavailable) {
        // No verdict on the session: the upload's own error, the recording kept for a retry.
        rememberFailedUpload(context);
        setUploadState(context.epoch, RecordingState::error(uploadErrorMessage(result.data, 401)));
        co_return;
    }
    sessionLost(context);
}

// The resend after a 401: the body staged for the first attempt, a fresh token, no user agent of ours.
QCoro::Task<> AudioRecorder::performUpload(UploadContext context, StagedBody body) {
    QPointer<AudioRecorder> self(this);
    std::shared_ptr<RecorderSession> session = context.session;
    const std::optional<QString> token = session ? session->accessToken() : std::nullopt;
    if (!token) {
        body.remove();
        rememberFailedUpload(context);
        setUploadState(context.epoch, RecordingState::error(kResendWithoutSession));
        co_return;
    }
    const std::optional<QUrl> url = http::serverUrl(kUploadPath);
    if (!url) {
        body.remove();
        setUploadState(context.epoch, RecordingState::error(kInvalidServerURL));
        co_return;
    }
    const QNetworkRequest request = buildUploadRequest(*url, UploadAttemptHeaders{context.boundary, token, false});
    const AttemptResult result = co_await runAttempt(request, context.bodyURL, context.epoch);
    if (!self) co_return;
    body.remove();
    handleAnswer(context, result);
}

QCoro::Task<AudioRecorder::AttemptResult> AudioRecorder::runAttempt(QNetworkRequest request, QString bodyPath,
                                                                    uint64_t epoch) {
    QPointer<AudioRecorder> self(this);
    auto result = std::make_shared<AttemptResult>();
    auto delegate = std::make_shared<UploadProgressDelegate>(
        [self, epoch](double fraction) {
            if (self) self->setUploadState(epoch, RecordingState::uploading(fraction));
        },
        [result](QByteArray data, std::optional<UploadResponse> response, std::optional<UploadTransportError> error) {
            *result = AttemptResult{std::move(data), response, std::move(error)};
        });
    uploadDelegate_ = delegate;
    std::shared_ptr<UploadTransport> transport = services_.uploadTransport;
    transport->startAttempt(request, bodyPath, delegate);
    if (!delegate->hasCompleted()) {
        UploadProgressDelegate* waitedOn = delegate.get();
        co_await qCoro(waitedOn, &UploadProgressDelegate::completed);
    }
    co_return *result;
}

void AudioRecorder::handleAnswer(const UploadContext& context, const AttemptResult& result) {
    if (result.error || !result.response) {
        rememberFailedUpload(context);
        const QString why = result.error ? result.error->message() : QString();
        setUploadState(context.epoch, RecordingState::error(kUploadFailed + why));
        return;
    }
    const int status = result.response->statusCode;
    if (status != 200) {
        rememberFailedUpload(context);
        setUploadState(context.epoch, RecordingState::error(uploadErrorMessage(result.data, status)));
        return;
    }
    const std::optional<QJsonObject> answer = json::object(result.data);
    uploadSucceeded(context, answer ? json::text(*answer, QStringLiteral("id")) : std::nullopt);
}

void AudioRecorder::uploadSucceeded(const UploadContext& context, std::optional<QString> id) {
    if (failedUploadURL_ == context.recordingURL) {
        failedUploadURL_.reset();
        failedUploadCompanions_.clear();
    }
    setUploadState(context.epoch, RecordingState::uploaded(context.filename, std::move(id)));
    removeFile(context.recordingURL);
    for (const QString& companion : context.companionURLs) removeFile(companion);
    // Only this recording's names are forgotten; a newer recording keeps its own.
    forgetRecording(context.recordingURL, context.companionURLs);
}

}  // namespace mr
