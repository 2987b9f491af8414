/*
 * Turns audio blocks into partial and final hypotheses on one worker thread. A request converts
 * each block and puts it in its own bounded backlog; startTask joins that backlog to a result
 * handler and passes both to the Engine through a locked inbox. On the worker, a timer-driven poll
 * takes the front task, feeds its audio to the single decoder in chunks and reports through the
 * handler. Later tasks wait their turn while their backlogs fill. The service and its recognisers
 * share the Engine, so it lives until the last of them goes.
 */
#include "transcription/PocketsphinxSpeechService.h"

#include <QTimer>
#include <atomic>
#include <bit>
#include <deque>

#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "transcription/LivePcmFramer.h"

namespace mr {

using namespace Qt::StringLiterals;

namespace {

// append() reads the decimator's bytes in place as int16_t, which gives the right values only on a
// little-endian machine.
static_assert(std::endian::native == std::endian::little, "the decimator writes little-endian samples");

const QString kQueueLabel = u"com.mirelvandost.speech"_s;
const QString kFellBehindLog = u"🎙️ ⚠️ Speech recogniser fell behind: dropping audio"_s;
const QString kModelLog = u"🎙️ ❌ Speech model not loaded: "_s;
const QString kModelNotLoaded = u"The speech model could not be loaded"_s;
const QString kDecodingFailed = u"Speech recognition failed"_s;
const QString kTimeLimit = u"Speech recognition reached its time limit"_s;
// Appending audio does not wake the worker, so this interval is how often an idle worker looks for
// new samples.
constexpr int kPollMs = 50;
constexpr std::size_t kChunkSamples = 1600;  // 100 ms: one partial hypothesis at most

// One recognition task as the worker sees it.
struct TaskState {
    // Shared with the request, so queued audio outlives a request its owner has let go.
    std::shared_ptr<SpeechAudioBacklog> audio;
    SpeechResultHandler handler;
    std::atomic<bool> cancelled{false};
    // Worker only:
    std::size_t utteranceSamples = 0;
    // Stays true once speech is heard, until beginUtterance resets it; it tells the pause after
    // speech from the silence before it.
    bool heardSpeech = false;
    QString lastHypothesis;

    void report(std::optional<SpeechRecognitionResult> result, std::optional<SpeechRecognitionError> error) {
        // Cancelling silences the handler at once, even though the worker removes the task later.
        if (!cancelled) handler(std::move(result), std::move(error));
    }
};

class PocketsphinxRequest final : public SpeechRecognitionRequest {
public:
    explicit PocketsphinxRequest(std::size_t capacity) : audio_(std::make_shared<SpeechAudioBacklog>(capacity)) {}

    void append(std::span<const float> samples) override {
        const QByteArray pcm = decimateToPcm16(samples);
        const std::span<const int16_t> converted(reinterpret_cast<const int16_t*>(pcm.constData()),
                                                 std::size_t(pcm.size()) / sizeof(int16_t));
        // push() also refuses audio after the end; that is expected and not logged as falling
        // behind.
        if (audio_->push(converted) || audio_->hasEnded()) return;
        // The exchange lets one append through, so a request logs its first drop and stays quiet
        // about later ones.
        if (!loggedDrop_.exchange(true)) logLine(kFellBehindLog);
    }
    void endAudio() override { audio_->end(); }
    const std::shared_ptr<SpeechAudioBacklog>& audio() const { return audio_; }

private:
    std::shared_ptr<SpeechAudioBacklog> audio_;
    std::atomic<bool> loggedDrop_{false};
};

// The caller's handle on a running task. It shares the state with the engine and only cancel()
// sets the flag, so letting the handle go does not stop the recognition.
class PocketsphinxTask final : public SpeechRecognitionTask {
public:
    explicit PocketsphinxTask(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}
    void cancel() override { state_->cancelled = true; }

private:
    std::shared_ptr<TaskState> state_;
};

}  // namespace

// SpeechAudioBacklog ----------------------------------------------------------------------------------

bool SpeechAudioBacklog::push(std::span<const int16_t> samples) {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    // A block is taken whole or not at all: with 159,000 of 160,000 samples waiting, a block of
    // 1,000 fits and one of 1,600 is dropped entirely.
    if (pending_.size() + samples.size() > capacity_) {
        dropped_ += samples.size();
        return false;
    }
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    return true;
}

std::vector<int16_t> SpeechAudioBacklog::takeAll() {
    std::lock_guard lock(mutex_);
    // Moves the samples out and leaves an empty vector, so the lock is not held while they are
    // decoded.
    return std::exchange(pending_, {});
}

void SpeechAudioBacklog::end() {
    std::lock_guard lock(mutex_);
    // Samples already waiting stay and can still be taken; only later pushes are refused.
    ended_ = true;
}

bool SpeechAudioBacklog::hasEnded() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

std::size_t SpeechAudioBacklog::pendingSamples() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

uint64_t SpeechAudioBacklog::droppedSamples() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

// Engine: the worker and its decoder ------------------------------------------------------------------

struct PocketsphinxSpeechService::Engine {
    Engine(std::optional<PocketsphinxModel> m, std::size_t maxUtterance)
        : model(std::move(m)), maxUtteranceSamples(maxUtterance), queue(std::make_unique<SerialQueue>(kQueueLabel)) {}
    // Posted work and the timer's slot hold a plain pointer to this engine, so the worker has to
    // stop before the members go.
    ~Engine() {
        queue->postAndWait([this] {  // the timer belongs to the worker's thread
            delete timer;
            timer = nullptr;
        });
        queue.reset();  // joins the worker before the decoder goes
    }

    // Main thread.
    void add(std::shared_ptr<TaskState> task) {
        {
            // The task is in the inbox before the post, so the startPolling it causes finds it
            // there, unless a timer poll has already collected it.
            std::lock_guard lock(inboxMutex);
            inbox.push_back(std::move(task));
        }
        queue->post([this] { startPolling(); });
    }
    void preload() {
        // The result can be ignored: a failure is kept in loadError and reported to each task that
        // later reaches the decoder.
        queue->post([this] { (void)decoderOrNull(); });
    }

    // Worker only below.
    PocketsphinxDecoder* decoderOrNull() {
        // Success and failure are both remembered, so a failed load is not tried again during this
        // engine's life.
        if (decoder || loadError) return decoder.get();
        if (!model) {
            loadError = PocketsphinxError{kModelNotLoaded};
            return nullptr;
        }
        auto loaded = PocketsphinxDecoder::load(*model);
        if (!loaded) {
            loadError = loaded.error();
            logLine(kModelLog + loaded.error().message());
            return nullptr;
        }
        decoder = std::move(*loaded);
        return decoder.get();
    }

    void startPolling() {
        // Created here, not in the constructor, because a QTimer has to be started and stopped on
        // the thread it belongs to.
        if (!timer) {
            timer = new QTimer(queue->context());
            timer->setInterval(kPollMs);
            QObject::connect(timer, &QTimer::timeout, timer, [this] { poll(); });
        }
        if (!timer->isActive()) timer->start();
        // Polls at once so that a new task does not wait for the first tick.
        poll();
    }

    void finish(std::shared_ptr<TaskState> task) {  // by value: it may be `active` itself
        // A task cancelled while still queued has no open utterance, so the decoder is left alone
        // and the task is only taken off the queue.
        if (active == task) {
            if (decoder) decoder->endUtterance();
            active.reset();
        }
        if (!tasks.empty() && tasks.front() == task) tasks.pop_front();
    }

    void poll() {
        {
            std::lock_guard lock(inboxMutex);
            while (!inbox.empty()) {
                tasks.push_back(std::move(inbox.front()));
                inbox.pop_front();
            }
        }
        while (!tasks.empty()) {
            // This copy keeps the state alive after finish() drops it from the queue and from
            // `active`; decode() and beginUtterance() work on a reference to it.
            const std::shared_ptr<TaskState> task = tasks.front();
            if (task->cancelled) {
                finish(task);
                continue;
            }
            // The first call may load the model and hold up the worker; requests go on collecting
            // audio in their backlogs meanwhile.
            PocketsphinxDecoder* ps = decoderOrNull();
            if (!ps) {
                task->report(std::nullopt, SpeechRecognitionError{SpeechRecognitionError::kDomain,
                                                                  SpeechRecognitionError::kModelNotLoaded,
                                                                  kModelNotLoaded});
                finish(task);
                continue;
            }
            if (active != task) {
                active = task;
                // On failure the task has already been reported and removed, so the loop goes on
                // to the next one.
                if (!beginUtterance(*task)) continue;
            }
            if (!decode(*task)) continue;  // finished: the next task may have audio waiting
            return;                        // waits for more audio
        }
        // Reached only when no task is left; the next add() starts the timer again.
        if (timer) timer->stop();
    }

    // Used for a new task and also to restart within one. Clearing lastHypothesis lets the new
    // utterance report words equal to those of the one before.
    bool beginUtterance(TaskState& task) {
        task.utteranceSamples = 0;
        task.heardSpeech = false;
        task.lastHypothesis.clear();
        if (decoder->startUtterance()) return true;
        fail(task);
        return false;
    }

    void fail(TaskState& task) {
        task.report(std::nullopt, SpeechRecognitionError{SpeechRecognitionError::kDomain,
                                                         SpeechRecognitionError::kDecodingFailed, kDecodingFailed});
        // The task passed in has to be the active one, since `active` is what gets removed here.
        finish(active);
    }

    // Decodes what the task's request holds. False once the task has finished.
    bool decode(TaskState& task) {
        const bool ended = task.audio->hasEnded();  // before taking: nothing is added after the end
        const std::vector<int16_t> audio = task.audio->takeAll();
        std::span<const int16_t> rest(audio);
        while (!rest.empty()) {
            if (task.cancelled) return true;  // the next poll lets it go
            const std::span<const int16_t> chunk = rest.first(std::min(kChunkSamples, rest.size()));
            rest = rest.subspan(chunk.size());
            if (!decoder->process(chunk)) {
                fail(task);
                return false;
            }
            task.utteranceSamples += chunk.size();
            const bool speaking = decoder->inSpeech();
            task.heardSpeech = task.heardSpeech || speaking;
            const QString hypothesis = decoder->hypothesis();
            // Reports changes only: "hello", "hello", "hello world" over three chunks gives two
            // partial results.
            if (!hypothesis.isEmpty() && hypothesis != task.lastHypothesis) {
                task.lastHypothesis = hypothesis;
                task.report(SpeechRecognitionResult{hypothesis, false}, std::nullopt);
            }
            if (task.heardSpeech && !speaking) {
                // End of the utterance: its final words end the task; the rest of this
                // audio belongs to the request of the next one.
                decoder->endUtterance();
                // Read after endUtterance() because ending the utterance settles the final words.
                const QString final = decoder->hypothesis();
                if (!final.isEmpty()) {
                    task.report(SpeechRecognitionResult{final, true}, std::nullopt);
                    finish(active);
                    return false;
                }
                // The task stays active with its counters at zero, and decoding goes on with the
                // next chunk of the same audio.
                if (!beginUtterance(task)) return false;  // noise without words: keep listening
            } else if (task.utteranceSamples >= maxUtteranceSamples) {
                // With the default 480,000 samples and full chunks of 1,600, the limit is reached
                // at the 300th chunk. Speech that has run this long ends the task with an error,
                // while silence alone only restarts the count.
                if (task.heardSpeech) {
                    task.report(std::nullopt, SpeechRecognitionError{SpeechRecognitionError::kDomain,
                                                                     SpeechRecognitionError::kTaskTimeLimit,
                                                                     kTimeLimit});
                    finish(active);
                    return false;
                }
                if (!beginUtterance(task)) return false;  // only silence so far: start afresh
            }
        }
        // The audio is used up but more may come, so the utterance stays open for the next poll.
        if (!ended) return true;
        decoder->endUtterance();
        const QString final = decoder->hypothesis();
        // Words still open when the audio ends become the final result; without words the task
        // ends with no further report.
        if (!final.isEmpty()) task.report(SpeechRecognitionResult{final, true}, std::nullopt);
        finish(active);
        return false;
    }

    const std::optional<PocketsphinxModel> model;
    const std::size_t maxUtteranceSamples;
    std::mutex inboxMutex;
    std::deque<std::shared_ptr<TaskState>> inbox;
    // Worker only.
    std::unique_ptr<PocketsphinxDecoder> decoder;
    // Set by the first failed load and kept, which stops further attempts.
    std::optional<PocketsphinxError> loadError;
    std::deque<std::shared_ptr<TaskState>> tasks;
    std::shared_ptr<TaskState> active;  // the task whose utterance is open
    QTimer* timer = nullptr;            // on the worker, deleted with its context
    std::unique_ptr<SerialQueue> queue;
};

// Recogniser ------------------------------------------------------------------------------------------

namespace {

class PocketsphinxRecognizer final : public SpeechRecognizer {
public:
    PocketsphinxRecognizer(std::shared_ptr<PocketsphinxSpeechService::Engine> engine, bool available)
        : engine_(std::move(engine)), available_(available) {}

    QString localeIdentifier() const override { return PocketsphinxSpeechService::kLocale; }
    bool isAvailable() const override { return available_; }
    std::shared_ptr<SpeechRecognitionRequest> makeRequest() override {
        return std::make_shared<PocketsphinxRequest>(PocketsphinxSpeechService::kBacklogSamples);
    }
    std::shared_ptr<SpeechRecognitionTask> startTask(std::shared_ptr<SpeechRecognitionRequest> request,
                                                     SpeechResultHandler handler) override {
        // Only requests made by this kind of recogniser carry a backlog the engine can read; any
        // other request, or an empty handler, gives a null task.
        auto ours = std::dynamic_pointer_cast<PocketsphinxRequest>(request);
        if (!ours || !handler) return nullptr;
        auto state = std::make_shared<TaskState>();
        state->audio = ours->audio();
        state->handler = std::move(handler);
        // The state is complete before this call, because the worker may start on it straight
        // away.
        engine_->add(state);
        return std::make_shared<PocketsphinxTask>(std::move(state));
    }

private:
    std::shared_ptr<PocketsphinxSpeechService::Engine> engine_;
    bool available_;
};

}  // namespace

PocketsphinxSpeechService::PocketsphinxSpeechService(const QString& modelDirectory, std::size_t maxUtteranceSamples)
    : model_(PocketsphinxModel::englishUS(modelDirectory)),
      engine_(std::make_shared<Engine>(model_, maxUtteranceSamples)) {}

PocketsphinxSpeechService::~PocketsphinxSpeechService() = default;

void PocketsphinxSpeechService::requestAuthorization(std::function<void(SpeechAuthorizationStatus)> answer) {
    // The answer comes before this method returns, on the caller's thread.
    if (answer) answer(SpeechAuthorizationStatus::authorized);
}

std::unique_ptr<SpeechRecognizer> PocketsphinxSpeechService::makeRecognizer(const QString& localeIdentifier) {
    if (localeIdentifier != kLocale) return nullptr;
    // Loading starts early so that the first task is less likely to wait for it. Without model
    // files a recogniser is still returned, but it says it is unavailable.
    if (model_) engine_->preload();
    return std::make_unique<PocketsphinxRecognizer>(engine_, model_.has_value());
}

}  // namespace mr
