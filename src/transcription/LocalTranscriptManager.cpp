/*
 * Feeds recorded audio to a speech recogniser and shows its answers as transcript rows. start()
 * asks for authorisation, applyAuthorization() leads to startRecognition(), and startTask() runs
 * one task whose results come back through handle(), which updates the task's row or moves on to a
 * new task. Answers arrive later, so each carries the counter value it was started under and is
 * dropped when startGeneration_ or taskGeneration_ has moved on. The audio thread shares only the
 * AudioSlot with the rest.
 */
#include "transcription/LocalTranscriptManager.h"

#include <QPointer>
#include <mutex>

#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"
#include "transcription/SpeechLanguages.h"

namespace mr {

using namespace Qt::StringLiterals;

namespace {

const QString kUnavailableStart = u"Live preview only: there is no on-device speech model for “"_s;
const QString kUnavailableEnd =
    u"” on this computer. Install a speech model for it, or pick another language above. Your recording still "
    u"uploads for full server transcription and speaker diarization when you stop."_s;
const QString kStartedLog = u"🎙️ On-device preview started for "_s;
const QString kFailedLog = u"🎙️ ❌ On-device preview: "_s;

}  // namespace

// The request the capture engine feeds, swapped on the main thread.
struct LocalTranscriptManager::AudioSlot {
    std::mutex mutex;
    std::shared_ptr<SpeechRecognitionRequest> request;

    // The lock covers only the copy of the pointer, so swapping requests does not wait for a block
    // being processed. The copy keeps the request alive if it is replaced meanwhile.
    void append(std::span<const float> samples) {
        std::shared_ptr<SpeechRecognitionRequest> current;
        {
            std::lock_guard lock(mutex);
            current = request;
        }
        if (current) current->append(samples);
    }
};

LocalTranscriptManager::LocalTranscriptManager(SpeechRecognizerService& speech, QObject* parent)
    : QObject(parent),
      speech_(speech),
      currentLocale_(UserDefaults::string(kSpeechLocaleKey).value_or(kDefaultLocale)),
      audio_(std::make_shared<AudioSlot>()) {}

LocalTranscriptManager::~LocalTranscriptManager() {
    if (recognitionTask_) recognitionTask_->cancel();
    if (recognitionRequest_) recognitionRequest_->endAudio();
    // Empties the slot too, because callbacks from mixedAudioConsumer() may still hold it after
    // the manager is gone.
    setRequest(nullptr);
}

QString LocalTranscriptManager::unavailableLanguageMessage(const QString& locale) {
    return kUnavailableStart + speechLanguageName(locale).value_or(locale) + kUnavailableEnd;
}

void LocalTranscriptManager::setSegments(const QList<TranscriptSegment>& segments) {
    segments_ = segments;
    Q_EMIT segmentsChanged();
}

void LocalTranscriptManager::setCurrentLocale(const QString& locale) {
    if (locale == currentLocale_) return;
    currentLocale_ = locale;
    Q_EMIT currentLocaleChanged();
}

void LocalTranscriptManager::setStatus(const SSEConnectionStatus& status) {
    if (status == status_) return;
    status_ = status;
    if (status_.isError()) logLine(kFailedLog + status_.errorMessage());
    Q_EMIT statusChanged();
}

// The main thread's pointer and the slot's copy change together here; setting recognitionRequest_
// alone would leave the audio going to the old request.
void LocalTranscriptManager::setRequest(std::shared_ptr<SpeechRecognitionRequest> request) {
    recognitionRequest_ = std::move(request);
    std::lock_guard lock(audio_->mutex);
    audio_->request = recognitionRequest_;
}

void LocalTranscriptManager::append(std::span<const float> samples) const { audio_->append(samples); }

MixedAudioBufferCallback LocalTranscriptManager::mixedAudioConsumer() const {
    // Captures the shared slot and not the manager, so the callback may outlive it.
    return [slot = audio_](std::span<const float> samples) { slot->append(samples); };
}

void LocalTranscriptManager::start() {
    stop();
    setStatus(SSEConnectionStatus::connecting());
    usesMixedAudio_ = true;
    // Tags this request for authorisation; a later stop() or start() raises the counter and makes
    // the answer stale.
    const uint64_t generation = ++startGeneration_;
    speech_.requestAuthorization([self = QPointer(this), generation](SpeechAuthorizationStatus answer) {
        // The QPointer is tested inside the posted call, on the thread that owns the manager, so
        // it cannot be destroyed between test and use.
        postToMain([self, generation, answer] {
            if (self) self->applyAuthorization(generation, answer);
        });
    });
}

void LocalTranscriptManager::applyAuthorization(uint64_t startGeneration, SpeechAuthorizationStatus answer) {
    if (startGeneration != startGeneration_) return;  // stopped or started again meanwhile
    switch (answer) {
    case SpeechAuthorizationStatus::authorized: startRecognition(); return;
    case SpeechAuthorizationStatus::denied:
    case SpeechAuthorizationStatus::restricted: setStatus(SSEConnectionStatus::error(kPermissionDenied)); return;
    case SpeechAuthorizationStatus::notDetermined:
        setStatus(SSEConnectionStatus::error(kPermissionNotDetermined));
        return;
    case SpeechAuthorizationStatus::unknown: break;
    }
    // Reached for the unknown status and for any value outside the enumeration.
    setStatus(SSEConnectionStatus::error(kUnknownAuthorization));
}

void LocalTranscriptManager::startRecognition() {
    recognizer_ = speech_.makeRecognizer(currentLocale_);
    if (!recognizer_ || !recognizer_->isAvailable()) {
        setStatus(SSEConnectionStatus::error(unavailableLanguageMessage(currentLocale_)));
        return;
    }
    std::shared_ptr<SpeechRecognitionRequest> request = recognizer_->makeRequest();
    if (!request) {
        setStatus(SSEConnectionStatus::error(kCouldNotCreateRequest));
        return;
    }
    // The request has to be in place before startTask(), which hands recognitionRequest_ to the
    // recogniser.
    setRequest(std::move(request));
    setStatus(SSEConnectionStatus::connected());
    logLine(kStartedLog + currentLocale_);
    startTask(true);
}

// Raising the generation silences the previous task, and forgetting its row makes the next text
// open a new one. firstTask travels with the handler because handle() treats errors of follow-up
// tasks differently.
void LocalTranscriptManager::startTask(bool firstTask) {
    const uint64_t generation = ++taskGeneration_;
    taskRowId_.reset();
    SpeechResultHandler handler = [self = QPointer(this), generation, firstTask](
                                      std::optional<SpeechRecognitionResult> result,
                                      std::optional<SpeechRecognitionError> error) {
        postToMain([self, generation, firstTask, result = std::move(result), error = std::move(error)] {
            if (self) self->handle(generation, firstTask, result, error);
        });
    };
    recognitionTask_ = recognizer_->startTask(recognitionRequest_, std::move(handler));
}

// Goes on with the same recogniser but a new request, since the old one has been told that its
// audio ended. Swapping it in through setRequest() sends the following blocks to the new task.
void LocalTranscriptManager::restartRecognitionTask() {
    if (recognitionTask_) recognitionTask_->cancel();
    recognitionTask_.reset();
    if (recognitionRequest_) recognitionRequest_->endAudio();
    if (!recognizer_) {
        setRequest(nullptr);
        return;
    }
    setRequest(recognizer_->makeRequest());
    if (!recognitionRequest_) return;  // nothing to recognise on; the status stays as it is
    startTask(false);
}

// Text is shown before the error beside it is looked at. An empty result changes no row.
void LocalTranscriptManager::handle(uint64_t taskGeneration, bool firstTask,
                                    const std::optional<SpeechRecognitionResult>& result,
                                    const std::optional<SpeechRecognitionError>& error) {
    if (taskGeneration != taskGeneration_) return;
    if (result && !result->text.isEmpty()) {
        showTaskText(result->text);
        if (result->isFinal) {
            restartRecognitionTask();
            return;  // an error beside it belongs to the finished task
        }
    }
    if (!error) return;
    // Reaching the length limit is a normal end of a task, so it leads to the next one and not to
    // an error status.
    if (error->domain == SpeechRecognitionError::kDomain && error->code == SpeechRecognitionError::kTaskTimeLimit) {
        restartRecognitionTask();
        return;
    }
    // Only the first task can turn the status into an error; a failing follow-up task leaves it as
    // it is.
    if (!firstTask || error->code == kIgnoredErrorCode) return;
    setStatus(SSEConnectionStatus::error(error->message));
}

// Each result replaces the row's text: "hel" followed by "hello" leaves one row "hello". The row
// is found by id and not by position, because setSegments() may have changed the list.
void LocalTranscriptManager::showTaskText(const QString& text) {
    if (taskRowId_) {
        for (qsizetype i = segments_.size() - 1; i >= 0; --i) {
            if (segments_[i].id != *taskRowId_) continue;
            segments_[i].text = text;
            Q_EMIT segmentsChanged();
            return;
        }
    }
    // The task's first text (or its row was removed from outside): a row of its own.
    taskRowId_ = nextSegmentId_;
    // Uses the id just stored in taskRowId_ and then advances: with 4 next, the row gets 4 and the
    // counter goes to 5. stop() does not reset the counter, so a later preview does not reuse ids
    // of rows that stay.
    segments_.append(TranscriptSegment{nextSegmentId_++, kSpeaker, kDisplayName, text, std::nullopt});
    Q_EMIT segmentsChanged();
}

void LocalTranscriptManager::stop() {
    // Both counters move first, so answers already posted to the main thread are ignored when they
    // run.
    ++startGeneration_;
    ++taskGeneration_;
    if (recognitionTask_) recognitionTask_->cancel();
    recognitionTask_.reset();
    if (recognitionRequest_) recognitionRequest_->endAudio();
    setRequest(nullptr);
    recognizer_.reset();
    taskRowId_.reset();
    usesMixedAudio_ = false;
    setStatus(SSEConnectionStatus::disconnected());
}

void LocalTranscriptManager::setLocale(const QString& locale) {
    setCurrentLocale(locale);
    UserDefaults::set(kSpeechLocaleKey, locale);
    // While authorisation is still pending no restart is needed, as startRecognition() reads
    // currentLocale_ only once the answer is there.
    if (!status_.isConnected()) return;
    stop();
    start();
}

}  // namespace mr
