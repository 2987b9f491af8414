#pragma once

#include "recording/RecordingState.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

namespace mr {

class AudioRecorder;
class AuthManager;
class ScreenCaptureTargetStore;
class ServerTranscriptManager;

// Which live transcript the Record screen runs.
enum class TranscriptMode { none, server, onDevice };

// The card under the record control, chosen by the recorder's state.
enum class StateCard { none, pendingSave, uploading, uploaded, error };

// The record button's glyph.
enum class RecordGlyph { stopSquare, spinner, video, dot };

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

    // Reads "speechLocale" once for the initial speechLocale.
    RecorderScreenModel(AudioRecorder& recorder, AuthManager& auth, QObject* parent = nullptr);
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
