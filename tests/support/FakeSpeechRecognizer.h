/*
 * Lets a test play the speech recognition side. FakeSpeechService hands out recognisers by locale,
 * and these write the requests and tasks they make into one shared FakeSpeechLog, where the test
 * finds them even after the recogniser is gone. Calling partial, final or fail on a logged task
 * runs its result handler at once on the calling thread. The log has no lock, so recogniser calls
 * and the test's reads of it must not overlap.
 */
#pragma once
// A scripted speech recogniser: the test answers the authorisation question,
// chooses which locales have a recogniser, and delivers each task's results and
// errors itself. Requests count the audio they were given.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "transcription/SpeechRecognizer.h"

namespace mr::test {

class FakeSpeechRequest final : public SpeechRecognitionRequest {
public:
    // Counts samples, not calls: two blocks of 480 give 960. Both fields are atomic, so a test can
    // read them while another thread appends.
    void append(std::span<const float> samples) override { samplesAppended += int64_t(samples.size()); }
    void endAudio() override { ended = true; }

    std::atomic<int64_t> samplesAppended{0};
    std::atomic<bool> ended{false};
};

class FakeSpeechTask final : public SpeechRecognitionTask {
public:
    // Just records the call. deliver does not check the flag, so a test can send a result after
    // cancellation.
    void cancel() override { cancelled = true; }
    // As the recogniser would: on its own terms (the manager hops to the main thread).
    void deliver(std::optional<SpeechRecognitionResult> result, std::optional<SpeechRecognitionError> error = {}) {
        handler(std::move(result), std::move(error));
    }
    void partial(const QString& text) { deliver(SpeechRecognitionResult{text, false}); }
    void final(const QString& text) { deliver(SpeechRecognitionResult{text, true}); }
    void fail(const QString& domain, int code, const QString& message = QStringLiteral("failed")) {
        deliver(std::nullopt, SpeechRecognitionError{domain, code, message});
    }

    std::shared_ptr<FakeSpeechRequest> request;
    SpeechResultHandler handler;
    bool cancelled = false;
};

struct FakeSpeechLog {
    std::vector<QString> recognizerLocales;  // every makeRecognizer call, in order
    std::vector<std::shared_ptr<FakeSpeechRequest>> requests;
    std::vector<std::shared_ptr<FakeSpeechTask>> tasks;
    bool failRequests = false;
};

class FakeSpeechRecognizer final : public SpeechRecognizer {
public:
    FakeSpeechRecognizer(QString locale, bool available, std::shared_ptr<FakeSpeechLog> log)
        : locale_(std::move(locale)), available_(available), log_(std::move(log)) {}

    QString localeIdentifier() const override { return locale_; }
    bool isAvailable() const override { return available_; }
    std::shared_ptr<SpeechRecognitionRequest> makeRequest() override {
        // A refused request leaves no entry in the log.
        if (log_->failRequests) return nullptr;
        log_->requests.push_back(std::make_shared<FakeSpeechRequest>());
        return log_->requests.back();
    }
    std::shared_ptr<SpeechRecognitionTask> startTask(std::shared_ptr<SpeechRecognitionRequest> request,
                                                     SpeechResultHandler handler) override {
        auto task = std::make_shared<FakeSpeechTask>();
        // Null when the request is not a FakeSpeechRequest.
        task->request = std::dynamic_pointer_cast<FakeSpeechRequest>(request);
        task->handler = std::move(handler);
        log_->tasks.push_back(task);
        return task;
    }

private:
    QString locale_;
    bool available_;
    std::shared_ptr<FakeSpeechLog> log_;
};

class FakeSpeechService final : public SpeechRecognizerService {
public:
    // Held answers wait for answerAuthorization(); otherwise `answer` is given at once.
    void requestAuthorization(std::function<void(SpeechAuthorizationStatus)> reply) override {
        ++authorizationRequests;
        if (holdAnswers)
            pending.push_back(std::move(reply));
        else
            reply(answer);
    }
    void answerAuthorization(SpeechAuthorizationStatus status) {
        // Takes the list first, so a reply that asks again while answers are held joins a new list
        // instead of changing the one being walked.
        auto replies = std::exchange(pending, {});
        for (auto& reply : replies) reply(status);
    }
    std::unique_ptr<SpeechRecognizer> makeRecognizer(const QString& locale) override {
        // Logged before the lookup, so locales without a recogniser show up too.
        log->recognizerLocales.push_back(locale);
        const auto it = locales.find(locale);
        if (it == locales.end()) return nullptr;
        // Availability is copied in: editing locales later does not change this recogniser.
        return std::make_unique<FakeSpeechRecognizer>(locale, it->second, log);
    }

    // Not changed by answerAuthorization, whose status goes to the waiting replies alone.
    SpeechAuthorizationStatus answer = SpeechAuthorizationStatus::authorized;
    bool holdAnswers = false;
    std::vector<std::function<void(SpeechAuthorizationStatus)>> pending;
    int authorizationRequests = 0;
    std::map<QString, bool> locales;  // locale → available; absent: no recogniser
    std::shared_ptr<FakeSpeechLog> log = std::make_shared<FakeSpeechLog>();
};

}  // namespace mr::test
