/*
 * Turns the recorder's state and the chosen mode into the texts, glyphs and cards of the Record
 * screen, and turns presses into calls on the recorder. A state change comes in through the
 * recorder's stateChanged signal, is compared with the last state seen, resets what belonged to
 * the old state and goes out as viewStateChanged, after which listeners read the getters again.
 * The static functions work on the state passed to them and read no member. The recorder, the
 * account, the screen content and the clock are held by reference, so they have to outlive the
 * model.
 */
#include "screens/RecorderScreenModel.h"

#include "account/HttpClient.h"
#include "capture/ScreenCaptureTargetStore.h"
#include "platform/UserDefaults.h"
#include "recording/AudioRecorder.h"
#include "screens/BrowserLink.h"
#include "screens/RecordingConsentModel.h"
#include "transcription/ServerTranscriptManager.h"

#include <QFileInfo>

#include <cmath>
#include <variant>

namespace mr {

namespace {

using namespace Qt::StringLiterals;

const QString kTapToRecordVideo = u"Tap to record video call"_s;
const QString kTapToRecord = u"Tap to start recording"_s;
const QString kPreparing = u"Preparing..."_s;
const QString kStopping = u"Stopping..."_s;
const QString kRecordingStopped = u"Recording stopped"_s;
const QString kUploadingPrefix = u"Uploading... "_s;
const QString kRecordingUploaded = u"Recording uploaded!"_s;
const QString kStopRecordingLabel = u"Stop recording"_s;
const QString kStartRecordingLabel = u"Start recording"_s;
const QString kRecordingPath = u"/recording/"_s;
const QString kVideoModeCaption = u"Records your screen plus mic and call audio — best for WhatsApp, Zoom, and Teams."_s;
const QString kAudioModeCaption = u"Records microphone and system audio only (no screen video)."_s;
const QString kDisplaysSection = u"Displays"_s;
const QString kApplicationsSection = u"Applications"_s;
const QString kWindowsSection = u"Windows"_s;
const QString kOptionJoiner = u" — "_s;
const QString kCaptureTargetPrefix = u"Recording: "_s;
const QString kDefaultDeviceSuffix = u" (default)"_s;

constexpr int kIdleControlHeight = 150;
constexpr int kActiveControlHeight = 180;

// progress × 100 without its fraction.
long long wholePercent(double progress) { return static_cast<long long>(std::trunc(progress * 100)); }

}  // namespace

// The first caller decides: once an audio visit has stored "af-ZA", a later call with forVideo
// true finds a value and returns, so the video default is stored only when nothing was there
// before.
void ensureDefaultSpeechLocale(bool forVideo) {
    if (UserDefaults::string(RecorderScreenModel::speechLocaleKey)) return;
    UserDefaults::set(RecorderScreenModel::speechLocaleKey,
                      forVideo ? RecorderScreenModel::defaultVideoLocale : RecorderScreenModel::defaultAudioLocale);
}

// Takes the recorder's present state as the last one seen, so a signal that brings the same state
// again is ignored. A missing locale is only replaced in memory here; storing the default is left
// to prepareOnAppear().
RecorderScreenModel::RecorderScreenModel(AudioRecorder& recorder, AuthManager& auth,
                                         ScreenContentSource& screenContent, Clock& clock, QObject* parent)
    : QObject(parent),
      recorder_(recorder),
      auth_(auth),
      screenContent_(screenContent),
      clock_(clock),
      lastState_(recorder.state()),
      speechLocale_(UserDefaults::string(speechLocaleKey).value_or(defaultAudioLocale)) {
    connect(&recorder_, &AudioRecorder::stateChanged, this, &RecorderScreenModel::onRecorderStateChanged);
}

// Defined here because the header only forward-declares the two types held by unique_ptr, and
// deleting them needs their full definitions.
RecorderScreenModel::~RecorderScreenModel() = default;

// A signal with an equal state is dropped, which also keeps the save buttons disabled. On a real
// change the press flag is cleared first, because handleStateChange() may itself emit
// viewStateChanged and its listeners should already read the new values.
void RecorderScreenModel::onRecorderStateChanged() {
    const RecordingState state = recorder_.state();
    if (state == lastState_) return;
    lastState_ = state;
    saveActionPressed_ = false;
    handleStateChange(state);
    emit viewStateChanged();
}

// The mode is announced before the targets are looked up, so listeners already see the video mode
// when the lookup starts. Switching to video also reloads the speech locale and emits a second
// time; switching to audio leaves the locale as it is.
void RecorderScreenModel::setRecordVideo(bool value) {
    if (recordVideo_ == value) return;
    recordVideo_ = value;
    emit viewStateChanged();
    if (value) refreshCaptureTargets();
    refreshSpeechLocale(value);
}

ScreenCaptureTargetStore& RecorderScreenModel::captureTargetStore() {
    // Nothing in the model resets this pointer later, so widgets may keep the returned reference
    // for as long as the model lives.
    if (!captureTargetStore_) captureTargetStore_ = std::make_unique<ScreenCaptureTargetStore>(screenContent_, clock_);
    return *captureTargetStore_;
}

void RecorderScreenModel::setShowingConsentSheet(bool value) {
    // Makes repeated closing harmless: a dismissal that arrives after agreeAndStart() has closed
    // the sheet finds false and emits nothing.
    if (showingConsentSheet_ == value) return;
    showingConsentSheet_ = value;
    emit showingConsentSheetChanged(value);
    emit viewStateChanged();
}

void RecorderScreenModel::clearMixedAudioConsumer() {
    // The empty consumer has to be set before the update call, so that the update works with it
    // and not with the old one.
    recorder_.setOnMixedAudioBuffer({});
    recorder_.updateMixedBufferCallback();
}

// ---- Handlers ----

void RecorderScreenModel::requestStart() {
    // When consent is needed the request ends here and is not remembered; agreeAndStart() begins
    // the recording itself.
    if (RecordingConsentModel::needsConsent()) {
        setShowingConsentSheet(true);
        return;
    }
    beginRecording();
}

void RecorderScreenModel::beginRecording() {
    // The recorder runs the start to its end even when this screen goes first.
    recorder_.requestStartRecording(recordVideo_, captureTargetStore().selectedOption());
}

// Goes straight to beginRecording() and not through requestStart(), so the consent check is not
// repeated.
void RecorderScreenModel::agreeAndStart() {
    setShowingConsentSheet(false);
    beginRecording();
}

void RecorderScreenModel::dismissConsentSheet() { setShowingConsentSheet(false); }

void RecorderScreenModel::stopLiveTranscript() {
    transcriptVisible_ = false;
    serverFallbackOffered_ = false;
    // The mode must still say server here, so it is reset only further down; with the opposite
    // order the manager would keep running. The pointer is tested too because the manager is
    // absent until a server transcript was started.
    if (transcriptMode_ == TranscriptMode::server && serverTranscriptManager_) serverTranscriptManager_->stop();
    clearMixedAudioConsumer();
    transcriptMode_ = TranscriptMode::none;
    emit viewStateChanged();
}

// Ends the transcript for every state in which isRecording() is false. After a press on stop,
// stopLiveTranscript() has already set the mode to none, so the manager is not stopped a second
// time. Unlike that method, this one leaves transcriptVisible_ and serverFallbackOffered_ alone.
void RecorderScreenModel::handleStateChange(const RecordingState& state) {
    if (state.isRecording()) return;
    transcriptExpanded_ = false;
    if (transcriptMode_ == TranscriptMode::server && serverTranscriptManager_) serverTranscriptManager_->stop();
    clearMixedAudioConsumer();
    transcriptMode_ = TranscriptMode::none;
    emit viewStateChanged();
    // Coming back to idle returns the mode to audio only, so video has to be chosen anew for the
    // next recording. The other states keep the mode, which setupSlot() still needs.
    if (state.is<RecordingState::Idle>()) setRecordVideo(false);
}

void RecorderScreenModel::prepareOnAppear() {
    if (!UserDefaults::boolValue(RecordingConsentModel::acknowledgedKey)) setShowingConsentSheet(true);
    // Seeds before reading, so the fallback in the next statement matters only if no value can be
    // read back.
    ensureDefaultSpeechLocale(recordVideo_);
    speechLocale_ =
        UserDefaults::string(speechLocaleKey).value_or(recordVideo_ ? defaultVideoLocale : defaultAudioLocale);
    emit viewStateChanged();
}

void RecorderScreenModel::refreshSpeechLocale(bool video) {
    if (!video) return;
    ensureDefaultSpeechLocale(true);
    speechLocale_ = UserDefaults::string(speechLocaleKey).value_or(defaultVideoLocale);
    emit viewStateChanged();
}

// ---- Record control ----

void RecorderScreenModel::toggleRecording() {
    // Only a running recording is stopped; in any other state a press counts as a start request
    // and goes through the consent check.
    if (recorder_.state().isRecording()) {
        recorder_.stopRecording();
        stopLiveTranscript();
        return;
    }
    requestStart();
}

QString RecorderScreenModel::statusText() const { return statusText(recorder_.state(), recordVideo_); }

QString RecorderScreenModel::statusText(const RecordingState& state, bool recordVideo) {
    if (state.is<RecordingState::Idle>()) return recordVideo ? kTapToRecordVideo : kTapToRecord;
    if (state.is<RecordingState::Preparing>()) return kPreparing;
    // Empty on purpose: the elapsed time takes this line while recording.
    if (state.is<RecordingState::Recording>()) return {};
    if (state.is<RecordingState::Stopping>()) return kStopping;
    if (state.is<RecordingState::PendingSave>()) return kRecordingStopped;
    if (const auto* uploading = state.as<RecordingState::Uploading>()) {
        // Truncation keeps 100% for a finished upload: a progress of 0.999 gives 99.9 and shows as
        // "Uploading... 99%".
        return kUploadingPrefix + QString::number(wholePercent(uploading->progress)) + u'%';
    }
    if (state.is<RecordingState::Uploaded>()) return kRecordingUploaded;
    if (const auto* error = state.as<RecordingState::Error>()) return error->message;
    return {};
}

// Fractions are dropped and hours appear only from 3600 seconds on, without a leading zero. For
// 3725.9, n is 3725, minutes are 125 / 60 = 2 and secs are 5, giving "1:02:05"; 59.9 gives
// "00:59".
QString RecorderScreenModel::formatElapsed(double seconds) {
    const long long n = static_cast<long long>(std::trunc(seconds));
    const long long minutes = (n % 3600) / 60;
    const long long secs = n % 60;
    if (n < 3600) return QString::asprintf("%02lld:%02lld", minutes, secs);
    return QString::asprintf("%lld:%02lld:%02lld", n / 3600, minutes, secs);
}

int RecorderScreenModel::recordControlHeight(const RecordingState& state) {
    return state.is<RecordingState::Idle>() ? kIdleControlHeight : kActiveControlHeight;
}

// Uploading, uploaded and error leave the button enabled, so a new recording can be requested from
// them.
bool RecorderScreenModel::recordButtonEnabled(const RecordingState& state) {
    return !(state.is<RecordingState::Preparing>() || state.is<RecordingState::Stopping>() ||
             state.is<RecordingState::PendingSave>());
}

RecordGlyph RecorderScreenModel::recordGlyph(const RecordingState& state, bool recordVideo) {
    // Tested first so that a running video recording shows the stop square; the camera is for idle
    // alone, and an upload shows the dot even in video mode.
    if (state.isRecording()) return RecordGlyph::stopSquare;
    if (state.is<RecordingState::Preparing>()) return RecordGlyph::spinner;
    if (recordVideo && state.is<RecordingState::Idle>()) return RecordGlyph::video;
    return RecordGlyph::dot;
}

QString RecorderScreenModel::recordButtonAccessibilityLabel(const RecordingState& state) {
    return state.isRecording() ? kStopRecordingLabel : kStartRecordingLabel;
}

// ---- Banner, setup card and capture target ----

bool RecorderScreenModel::showsScreenAccessBanner() const {
    const RecordingState& state = recorder_.state();
    return recorder_.screenAccessWarning() && (state.is<RecordingState::Idle>() || state.isRecording());
}

void RecorderScreenModel::checkScreenAccessAgain() {
    // Fire and forget: the banner follows the recorder's warning.
    recorder_.refreshScreenCaptureWarning();
}

SetupSlot RecorderScreenModel::setupSlot() const {
    // Idle wins over the mode. In video mode every other state gets the target line, so it stays
    // up through preparing, stopping and uploading until idle resets the mode.
    if (recorder_.state().is<RecordingState::Idle>()) return SetupSlot::setupCard;
    return recordVideo_ ? SetupSlot::captureTargetLine : SetupSlot::none;
}

QString RecorderScreenModel::modeCaption(bool recordVideo) {
    return recordVideo ? kVideoModeCaption : kAudioModeCaption;
}

QList<CaptureSourcePickerSection> RecorderScreenModel::captureSourceSections(const QList<ScreenCaptureTargetOption>& options) {
    using Kind = ScreenCaptureTargetOption::Kind;
    QList<CaptureSourcePickerSection> sections{{kDisplaysSection, {}}, {kApplicationsSection, {}}, {kWindowsSection, {}}};
    for (const ScreenCaptureTargetOption& option : options) {
        const auto& kind = option.kind.value;
        // The numbers are positions in the list built above, so the two must change together. A
        // kind that is neither application nor window lands in group 0, the displays.
        const int section = std::holds_alternative<Kind::Application>(kind) ? 1
                            : std::holds_alternative<Kind::Window>(kind)    ? 2
                                                                            : 0;
        sections[section].options.append(option);
    }
    return sections;
}

QString RecorderScreenModel::captureSourceOptionLabel(const ScreenCaptureTargetOption& option) {
    if (option.subtitle && !option.subtitle->isEmpty()) return option.title + kOptionJoiner + *option.subtitle;
    return option.title;
}

void RecorderScreenModel::refreshCaptureTargets() {
    // Fire and forget: the store publishes its own progress and outcome.
    captureTargetStore().refresh();
}

QString RecorderScreenModel::captureTargetLineText() {
    return kCaptureTargetPrefix + captureTargetStore().selectedOption().title;
}

// ---- Transcription language ----

void RecorderScreenModel::changeSpeechLocale(const QString& localeID) {
    speechLocale_ = localeID;
    UserDefaults::set(speechLocaleKey, localeID);
    emit viewStateChanged();
}

// ---- Microphone card ----

QString RecorderScreenModel::inputDeviceLabel(const InputDevice& device) {
    return device.isDefault ? device.name + kDefaultDeviceSuffix : device.name;
}

bool RecorderScreenModel::showsMicSilenceWarning() const {
    return recorder_.micSilent() && recorder_.micSilentMessage().has_value();
}

std::optional<QString> RecorderScreenModel::shownSystemAudioError() const {
    // Active capture wins, so an error the recorder still holds from an earlier attempt is not
    // shown.
    if (recorder_.systemAudioActive()) return std::nullopt;
    return recorder_.systemAudioError();
}

void RecorderScreenModel::retrySystemAudio() {
    // Fire and forget: the outcome shows as the recorder's system-audio values.
    recorder_.retrySystemAudio();
}

// ---- State cards ----

StateCard RecorderScreenModel::stateCard() const { return stateCardFor(recorder_.state()); }

StateCard RecorderScreenModel::stateCardFor(const RecordingState& state) {
    if (state.is<RecordingState::PendingSave>()) return StateCard::pendingSave;
    if (state.is<RecordingState::Uploading>()) return StateCard::uploading;
    if (state.is<RecordingState::Uploaded>()) return StateCard::uploaded;
    if (state.is<RecordingState::Error>()) return StateCard::error;
    return StateCard::none;
}

void RecorderScreenModel::discardRecording() {
    if (saveActionPressed_) return;
    // Set and announced before the recorder is called: if the call changes the state at once,
    // onRecorderStateChanged() clears the flag, and setting it afterwards would leave both buttons
    // disabled.
    saveActionPressed_ = true;
    emit viewStateChanged();
    recorder_.discardRecording();
}

void RecorderScreenModel::saveAndUpload() {
    if (saveActionPressed_) return;
    saveActionPressed_ = true;
    emit viewStateChanged();
    // A state change during this call has already cleared the flag, which is why it is tested
    // again below.
    recorder_.uploadRecording();
    // Without a recording file the recorder starts nothing, and no state change would come.
    if (saveActionPressed_ && !recorder_.outputURL()) {
        saveActionPressed_ = false;
        emit viewStateChanged();
    }
}

std::optional<QString> RecorderScreenModel::uploadedRecordingAddress(const QString& id) {
    // An empty id still makes a link (to the bare "/recording/"); "." and ".."
    // would leave the recording's path, so they make none.
    QString segment;
    if (!id.isEmpty()) {
        const std::optional<QString> encoded = http::pathSegment(id);
        if (!encoded) return std::nullopt;
        segment = *encoded;
    }
    const QString address = http::serverBase() + kRecordingPath + segment;
    // Checks the complete address, so an unusable server base also gives no link, and
    // openUploadedRecording() then does nothing.
    if (!browserUrl(address)) return std::nullopt;
    return address;
}

void RecorderScreenModel::openUploadedRecording(const QString& id) {
    if (const std::optional<QString> address = uploadedRecordingAddress(id)) openBrowserLinkOrTell(*address);
}

void RecorderScreenModel::recordAnother() { recorder_.resetToIdle(); }

void RecorderScreenModel::retryUpload() { recorder_.retryUpload(); }

void RecorderScreenModel::startOver() {
    // The reset comes first because the banner can show in idle but not in the error state, so the
    // result of the new check has a place to appear.
    recorder_.resetToIdle();
    // Fire and forget: the warning comes back through the recorder.
    recorder_.refreshScreenCaptureWarning();
}

bool RecorderScreenModel::isFailedUploadRetryable() const {
    const std::optional<QString>& file = recorder_.failedUploadURL();
    return file && QFileInfo::exists(*file);
}

// Uses the same truncation as statusText(), so the card and the status line agree: 0.456 is 45 in
// both.
QString RecorderScreenModel::percentText(double progress) {
    return QString::asprintf("%lld", wholePercent(progress)) + u'%';
}

}  // namespace mr
