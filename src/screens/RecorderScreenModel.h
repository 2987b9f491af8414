#pragma once

#include "capture/ScreenCaptureTargetOption.h"
#include "recording/InputDevice.h"
#include "recording/RecordingState.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

namespace mr {

class AudioRecorder;
class AuthManager;
class Clock;
class ScreenCaptureTargetStore;
class ScreenContentSource;
class ServerTranscriptManager;

// Which live transcript the Record screen runs.
enum class TranscriptMode { none, server, onDevice };

// The card under the record control, chosen by the recorder's state.
enum class StateCard { none, pendingSave, uploading, uploaded, error };

// The record button's glyph.
enum class RecordGlyph { stopSquare, spinner, video, dot };

// What stands in the top area under the banner: the setup card in idle, the
// capture-target line during a video recording, else nothing.
enum class SetupSlot { none, setupCard, captureTargetLine };

// One titled group of the capture-source picker.
struct CaptureSourcePickerSection {
    QString title;
    QList<ScreenCaptureTargetOption> options;
    bool operator==(const CaptureSourcePickerSection&) const = default;
};

// Seeds "speechLocale" in the user defaults when nothing is stored there:
// "it-IT" for a video recording, else "af-ZA". A stored value is never replaced.
void ensureDefaultSpeechLocale(bool forVideo);

// The Record screen's view state and every handler of it, its record control
// and its state cards. It follows the shared recorder's state; everything that
// outlives the screen (a start, an upload, a retry) is a call on the recorder,
// whose published state is the only way its outcome comes back. Main thread.
class RecorderScreenModel : public QObject {
    Q_OBJECT
public:
    static inline const QString speechLocaleKey = QStringLiteral("speechLocale");
    static inline const QString defaultAudioLocale = QStringLiteral("af-ZA");
    static inline const QString defaultVideoLocale = QStringLiteral("it-IT");

    // Reads "speechLocale" once for the initial speechLocale. The capture
    // targets are looked up on `screenContent`; it and the clock outlive the model.
    RecorderScreenModel(AudioRecorder& recorder, AuthManager& auth, ScreenContentSource& screenContent, Clock& clock,
                        QObject* parent = nullptr);
    ~RecorderScreenModel() override;

    AudioRecorder& recorder() const { return recorder_; }
    AuthManager& auth() const { return auth_; }

    // ---- View state ----
    bool transcriptVisible() const { return transcriptVisible_; }
    TranscriptMode transcriptMode() const { return transcriptMode_; }
    const QString& speechLocale() const { return speechLocale_; }
    bool serverFallbackOffered() const { return serverFallbackOffered_; }
    bool showingConsentSheet() const { return showingConsentSheet_; }
    bool recordVideo() const { return recordVideo_; }
    // The mode choice: a change refreshes the capture targets (to video) and the speech locale.
    void setRecordVideo(bool value);
    bool transcriptExpanded() const { return transcriptExpanded_; }
    // Created on first use, dropped with the screen.
    ScreenCaptureTargetStore& captureTargetStore();
    // The server transcript, once one was started; none before.
    ServerTranscriptManager* serverTranscriptManager() const { return serverTranscriptManager_.get(); }

    // ---- Handlers ----
    // Consent check, then a start request.
    void requestStart();
    // Stops whichever live transcript runs and hides its panel.
    void stopLiveTranscript();
    // On every change of the recorder's state after the screen appeared.
    void handleStateChange(const RecordingState& state);
    // Each time the screen comes on screen.
    void prepareOnAppear();
    // On a change of the mode.
    void refreshSpeechLocale(bool recordVideo);
    // The consent sheet's agree action (after it stored the acknowledgement).
    void agreeAndStart();
    // Any dismissal of the consent sheet other than agreeing.
    void dismissConsentSheet();
    // Asks the recorder to start with the current mode and capture target.
    void beginRecording();

    // ---- Record control ----
    void toggleRecording();
    QString statusText() const;
    static QString statusText(const RecordingState& state, bool recordVideo);
    static QString formatElapsed(double seconds);
    static int recordControlHeight(const RecordingState& state);
    static bool recordButtonEnabled(const RecordingState& state);
    static RecordGlyph recordGlyph(const RecordingState& state, bool recordVideo);
    static QString recordButtonAccessibilityLabel(const RecordingState& state);

    // ---- Banner, setup card and capture target ----
    // The screen-access warning shows in idle and while recording only.
    bool showsScreenAccessBanner() const;
    // "I fixed it — check again": the recorder probes again and sets or clears the warning.
    void checkScreenAccessAgain();
    SetupSlot setupSlot() const;
    static QString modeCaption(bool recordVideo);
    // Displays (main and other displays), Applications, Windows: always all three, each in the options' order.
    static QList<CaptureSourcePickerSection> captureSourceSections(const QList<ScreenCaptureTargetOption>& options);
    // The title, or "title — subtitle" when the subtitle is not empty.
    static QString captureSourceOptionLabel(const ScreenCaptureTargetOption& option);
    // The Refresh button of the capture source.
    void refreshCaptureTargets();
    // "Recording: " and the selected target's title.
    QString captureTargetLineText();

    // ---- Transcription language ----
    // The language picker's choice: the screen's locale and "speechLocale" in the user defaults.
    void changeSpeechLocale(const QString& localeID);

    // ---- Microphone card ----
    // The device's name, with " (default)" for the system's default input.
    static QString inputDeviceLabel(const InputDevice& device);
    // The silent box: only while the microphone is silent and an advice text came with it.
    bool showsMicSilenceWarning() const;
    // The reason under "Mic only": only while system audio is not captured.
    std::optional<QString> shownSystemAudioError() const;
    // Retry: the recorder probes again and restarts the system-audio capture while recording.
    void retrySystemAudio();

    // ---- State cards ----
    StateCard stateCard() const;
    static StateCard stateCardFor(const RecordingState& state);
    // Save & Upload and Discard: disabled from a press of either until the
    // recorder's state changes, so a double click sends one request.
    bool saveActionsEnabled() const { return !saveActionPressed_; }
    void discardRecording();
    void saveAndUpload();
    // The stored recording's page: the server base, "/recording/" and the id
    // as one percent-encoded path segment. Absent when that is no http(s) URL.
    static std::optional<QString> uploadedRecordingAddress(const QString& id);
    void openUploadedRecording(const QString& id);
    void recordAnother();
    void retryUpload();
    // Back to idle at once, then a fresh screen-capture check.
    void startOver();
    // A failed upload whose file still exists (checked on every call).
    bool isFailedUploadRetryable() const;
    // "45%": the fraction × 100, truncated toward zero.
    static QString percentText(double progress);

signals:
    // Any view state above changed.
    void viewStateChanged();
    void showingConsentSheetChanged(bool showing);

private:
    void onRecorderStateChanged();
    void setShowingConsentSheet(bool value);
    void clearMixedAudioConsumer();

    AudioRecorder& recorder_;
    AuthManager& auth_;
    ScreenContentSource& screenContent_;
    Clock& clock_;
    RecordingState lastState_;

    bool transcriptVisible_ = false;
    TranscriptMode transcriptMode_ = TranscriptMode::none;
    QString speechLocale_;
    bool serverFallbackOffered_ = false;
    bool showingConsentSheet_ = false;
    bool recordVideo_ = false;
    bool transcriptExpanded_ = false;
    bool saveActionPressed_ = false;
    std::unique_ptr<ScreenCaptureTargetStore> captureTargetStore_;
    std::unique_ptr<ServerTranscriptManager> serverTranscriptManager_;
};

}  // namespace mr
