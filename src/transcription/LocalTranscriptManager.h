#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "transcription/MixedAudioSource.h"
#include "transcription/SSEConnectionStatus.h"
#include "transcription/SpeechRecognizer.h"
#include "transcription/TranscriptSegment.h"

namespace mr {

// The on-device transcript preview: the recording's mixed audio through the
// speech recogniser, as rows of the local speaker ("you").
//
// Threads: everything runs on the main thread except append() (and the consumer
// from mixedAudioConsumer()), which the capture engine calls on its queue; it hands
// the block straight to the running request, whose bounded backlog never makes it
// wait. The recogniser's answers hop to the main thread and are dropped there
// when the manager is gone or the task they belong to was replaced.
//
// Each recognition task keeps one row: it appends a row on its first non-empty
// result and updates that row afterwards; a final result or the length limit of
// a task starts the next task, and so the next row.
class LocalTranscriptManager : public QObject {
    Q_OBJECT
public:
    static inline const QString kSpeechLocaleKey = QStringLiteral("speechLocale");
    static inline const QString kDefaultLocale = QStringLiteral("af-ZA");
    static inline const QString kSpeaker = QStringLiteral("you");
    static inline const QString kDisplayName = QStringLiteral("You");
    static inline const QString kPermissionDenied =
        QStringLiteral("Speech recognition permission denied. Enable in your desktop's privacy settings.");
    static inline const QString kPermissionNotDetermined = QStringLiteral("Speech recognition permission not determined");
    static inline const QString kUnknownAuthorization = QStringLiteral("Unknown authorization status");
    static inline const QString kCouldNotCreateRequest = QStringLiteral("Could not create recognition request");
    static constexpr int kIgnoredErrorCode = 1;

    // The current locale is read from the user defaults here, and only here.
    explicit LocalTranscriptManager(SpeechRecognizerService& speech, QObject* parent = nullptr);
    ~LocalTranscriptManager() override;

    const QList<TranscriptSegment>& segments() const { return segments_; }
    void setSegments(const QList<TranscriptSegment>& segments);
    const SSEConnectionStatus& status() const { return status_; }
    const QString& currentLocale() const { return currentLocale_; }
    // Only the locale of the next recogniser: no user defaults, no restart.
    void setCurrentLocale(const QString& locale);
    bool usesMixedAudio() const { return usesMixedAudio_; }

    // Stops what runs, then asks for authorisation and starts recognition in the
    // current locale. Rows stay (the caller empties them for a new preview).
    void start();
    // Safe in any status; rows stay.
    void stop();
    // Stores the locale (also under "speechLocale"); restarts only a connected preview.
    void setLocale(const QString& locale);

    // Any thread: one 48 kHz mono block for the running request, dropped without one.
    void append(std::span<const float> samples) const;
    // For the recorder's onMixedAudioBuffer: feeds whatever request runs, and does
    // nothing once the manager is gone, so the engine may keep it a little longer.
    MixedAudioBufferCallback mixedAudioConsumer() const;

    const SpeechRecognizer* recognizer() const { return recognizer_.get(); }
    bool hasRecognitionRequest() const { return recognitionRequest_ != nullptr; }
    bool hasRecognitionTask() const { return recognitionTask_ != nullptr; }

    // "Live preview only: …" with the language's name (or the identifier) between the quotes.
    static QString unavailableLanguageMessage(const QString& locale);

Q_SIGNALS:
    void segmentsChanged();
    void statusChanged();
    void currentLocaleChanged();

private:
    struct AudioSlot;

    void applyAuthorization(uint64_t startGeneration, SpeechAuthorizationStatus answer);
    void startRecognition();
    void restartRecognitionTask();
    void startTask(bool firstTask);
    void handle(uint64_t taskGeneration, bool firstTask, const std::optional<SpeechRecognitionResult>& result,
                const std::optional<SpeechRecognitionError>& error);
    void showTaskText(const QString& text);
    void setRequest(std::shared_ptr<SpeechRecognitionRequest> request);
    void setStatus(const SSEConnectionStatus& status);

    SpeechRecognizerService& speech_;
    QList<TranscriptSegment> segments_;
    SSEConnectionStatus status_;
    QString currentLocale_;
    std::unique_ptr<SpeechRecognizer> recognizer_;
    std::shared_ptr<SpeechRecognitionRequest> recognitionRequest_;
    std::shared_ptr<SpeechRecognitionTask> recognitionTask_;
    int64_t nextSegmentId_ = 0;
    bool usesMixedAudio_ = false;
    uint64_t startGeneration_ = 0;  // answers to an earlier start() are stale
    uint64_t taskGeneration_ = 0;   // results of a replaced task are stale
    std::optional<int64_t> taskRowId_;  // the running task's own row
    std::shared_ptr<AudioSlot> audio_;
};

}  // namespace mr
