#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace mr {

// The speech recogniser as the on-device preview uses it: a service that answers
// the authorisation question and makes recognisers per locale; a recogniser makes
// requests (which take the audio) and starts tasks (which report what was heard).
//
// Threads: the service and recognisers are used on the main thread. A request's
// append() may be called from any thread (the capture engine's queue) and never
// waits for decoding. Answers and task results arrive on a thread of the
// implementation's choosing; receivers hop to their own thread.

enum class SpeechAuthorizationStatus { authorized, denied, restricted, notDetermined, unknown };

struct SpeechRecognitionResult {
    QString text;  // the best transcription so far, formatted
    bool isFinal = false;
};

struct SpeechRecognitionError {
    // This layer's errors: its domain, and the code of an utterance that ran into the
    // length limit of one task (the task ends; the caller starts the next one).
    static inline const QString kDomain = QStringLiteral("SpeechRecognizer");
    static constexpr int kTaskTimeLimit = 216;
    static constexpr int kModelNotLoaded = 100;
    static constexpr int kDecodingFailed = 101;

    QString domain;
    int code = 0;
    QString message;  // the localised description, shown to the user

    bool operator==(const SpeechRecognitionError&) const = default;
};

// The audio of one recognition: 48 kHz mono float blocks of the mixed recording.
class SpeechRecognitionRequest {
public:
    virtual ~SpeechRecognitionRequest() = default;
    // Any thread; never blocks on the recogniser. Audio past a bounded backlog is dropped.
    virtual void append(std::span<const float> samples) = 0;
    // No more audio: the task finishes with what it has.
    virtual void endAudio() = 0;
};

// A running recognition; once cancelled its handler is not called again.
class SpeechRecognitionTask {
public:
    virtual ~SpeechRecognitionTask() = default;
    virtual void cancel() = 0;
};

// Called with a result, an error, or both (result first), on any thread.
using SpeechResultHandler =
    std::function<void(std::optional<SpeechRecognitionResult>, std::optional<SpeechRecognitionError>)>;

class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;
    virtual QString localeIdentifier() const = 0;
    virtual bool isAvailable() const = 0;
    // Partial results on; null when no request can be made.
    virtual std::shared_ptr<SpeechRecognitionRequest> makeRequest() = 0;
    virtual std::shared_ptr<SpeechRecognitionTask> startTask(std::shared_ptr<SpeechRecognitionRequest> request,
                                                             SpeechResultHandler handler) = 0;
};

class SpeechRecognizerService {
public:
    virtual ~SpeechRecognizerService() = default;
    // The answer arrives later, on any thread.
    virtual void requestAuthorization(std::function<void(SpeechAuthorizationStatus)> answer) = 0;
    // Null when there is no recogniser for the locale.
    virtual std::unique_ptr<SpeechRecognizer> makeRecognizer(const QString& localeIdentifier) = 0;
};

}  // namespace mr
