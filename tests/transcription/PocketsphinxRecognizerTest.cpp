// The Linux recogniser for real: pocketsphinx with the installed en-US model on
// espeak-ng speech, directly and through the recorder's mixed audio on the test
// sound server.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <QRegularExpression>
#include <iostream>
#include <mutex>

#include "app/DesktopParts.h"
#include "platform/Log.h"
#include "TranscriptPrinters.h"
#include "platform/UserDefaults.h"
#include "recording/AudioRecorder.h"
#include "support/QtPrinters.h"
#include "support/Speech.h"
#include "support/TestEnv.h"
#include "transcription/LocalTranscriptManager.h"
#include "transcription/PocketsphinxSpeechService.h"

namespace {

using namespace Qt::StringLiterals;
using mr::LocalTranscriptManager;
using mr::PocketsphinxSpeechService;
using mr::SSEConnectionStatus;

// An upper bound on waiting: each wait ends as soon as its condition holds, so a generous value
// costs time just when something fails.
constexpr int kLongWaitMs = 60'000;
const QString kFirstSentence = u"please send me the report by friday and call me when you are ready"_s;
const QString kSecondSentence = u"the meeting starts at nine in the morning"_s;

QString installedModels() { return mr::PocketsphinxModel::installedModelDirectory(); }

// Synthesises the text at 48 kHz. A failure is recorded with a non-fatal check, because a fatal
// one cannot be used in a function that returns a value. The caller then gets an empty vector and
// has to stop on that itself.
std::vector<float> spoken(const QString& text) {
    QString error;
    auto samples = mr::test::spokenSentence(text, 48'000, &error);
    EXPECT_TRUE(samples.has_value()) << error.toStdString();
    return samples.value_or(std::vector<float>{});
}

// What a task reported, from the recogniser's worker.
struct Collected {
    // Guards both vectors: the handler fills them on the recogniser's worker while the test thread
    // reads them.
    std::mutex mutex;
    std::vector<mr::SpeechRecognitionResult> results;
    std::vector<mr::SpeechRecognitionError> errors;

    // The returned handler keeps a pointer to this object, so the object must stay in place and
    // outlive the task. The tests get this by declaring it before the request and the task, which
    // are then destroyed first.
    mr::SpeechResultHandler handler() {
        return [this](std::optional<mr::SpeechRecognitionResult> r, std::optional<mr::SpeechRecognitionError> e) {
            std::lock_guard lock(mutex);
            if (r) results.push_back(*r);
            if (e) errors.push_back(*e);
        };
    }
    // Looks at the newest result alone. It takes the mutex itself, and std::mutex is not
    // recursive, so calling it while holding the lock would deadlock.
    bool hasFinal() {
        std::lock_guard lock(mutex);
        return !results.empty() && results.back().isFinal;
    }
};

// A capacity of 10 samples is filled as 6, then 6 refused, then 4. The refused block is dropped
// whole rather than cut to the 4 samples that would fit, which is why the drop count is 6 and the
// later block of 4 still finds room.
TEST(SpeechAudioBacklogTest, KeepsWhatFitsAndCountsWhatIsDropped) {
    mr::SpeechAudioBacklog backlog(10);
    const std::vector<int16_t> six(6, 1), four(4, 2);
    EXPECT_TRUE(backlog.push(six));
    EXPECT_FALSE(backlog.push(six));  // would hold 12
    EXPECT_TRUE(backlog.push(four));  // exactly full
    EXPECT_EQ(backlog.pendingSamples(), 10u);
    EXPECT_EQ(backlog.droppedSamples(), 6u);
    // Samples come out in the order they went in, the ones first and the twos last, and taking
    // them frees the whole capacity.
    const std::vector<int16_t> taken = backlog.takeAll();
    ASSERT_EQ(taken.size(), 10u);
    EXPECT_EQ(taken.front(), 1);
    EXPECT_EQ(taken.back(), 2);
    EXPECT_EQ(backlog.pendingSamples(), 0u);
    EXPECT_TRUE(backlog.push(six));  // room again
    backlog.end();
    EXPECT_TRUE(backlog.hasEnded());
    // A push after the end is refused, yet it does not count as dropped: the counter stays at 6.
    EXPECT_FALSE(backlog.push(four));  // nothing after the end
    EXPECT_EQ(backlog.droppedSamples(), 6u);
    // Ending the backlog keeps what was already queued, so the last 6 samples can still be taken.
    EXPECT_EQ(backlog.takeAll().size(), 6u);
}

TEST(PocketsphinxSpeechServiceTest, OnlyTheInstalledEnglishModelHasARecognizer) {
    ASSERT_TRUE(mr::PocketsphinxModel::englishUS(installedModels()).has_value()) << installedModels().toStdString();
    PocketsphinxSpeechService speech(installedModels());
    auto english = speech.makeRecognizer(u"en-US"_s);
    ASSERT_NE(english, nullptr);
    EXPECT_TRUE(english->isAvailable());
    EXPECT_EQ(english->localeIdentifier(), u"en-US"_s);
    // The identifier has to match exactly. Even "en-us", which differs just in letter case, gets
    // no recogniser, and neither does the empty string.
    for (const QString& locale : {u"en-GB"_s, u"af-ZA"_s, u"de-DE"_s, u"en-us"_s, u""_s})
        EXPECT_EQ(speech.makeRecognizer(locale), nullptr) << locale.toStdString();

    // Without the model's files the recogniser exists but is not available.
    PocketsphinxSpeechService missing(u"/nonexistent/models"_s);
    auto absent = missing.makeRecognizer(u"en-US"_s);
    ASSERT_NE(absent, nullptr);
    EXPECT_FALSE(absent->isAvailable());

    // Authorisation is granted at once.
    std::optional<mr::SpeechAuthorizationStatus> answer;
    // The answer is compared on the very next line with no event loop turning between, so the
    // callback has to run before this call returns.
    speech.requestAuthorization([&](mr::SpeechAuthorizationStatus s) { answer = s; });
    EXPECT_EQ(answer, mr::SpeechAuthorizationStatus::authorized);
}

TEST(PocketsphinxSpeechServiceTest, PreviewInOtherLanguagesReportsTheMissingModel) {
    PocketsphinxSpeechService speech(installedModels());
    for (const auto& [locale, name] : {std::pair{u"en-GB"_s, u"English (UK)"_s}, std::pair{u"af-ZA"_s, u"Afrikaans"_s}}) {
        SCOPED_TRACE(locale.toStdString());
        LocalTranscriptManager manager(speech);
        manager.setCurrentLocale(locale);
        manager.start();
        // Turns the event loop until the manager has left the connecting state, whichever way it
        // went; the checks below then demand the error.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !manager.status().isConnecting(); }, kLongWaitMs));
        EXPECT_EQ(manager.status(), SSEConnectionStatus::error(LocalTranscriptManager::unavailableLanguageMessage(locale)));
        // Checks the readable language name in its curly quotes separately, since the comparison
        // above would also pass if the message function left the name out.
        EXPECT_TRUE(manager.status().errorMessage().contains(u"“"_s + name + u"”"_s));
    }
}

TEST(PocketsphinxSpeechServiceTest, SpokenSentenceGivesPartialsThenAFinalResult) {
    PocketsphinxSpeechService speech(installedModels());
    auto recognizer = speech.makeRecognizer(u"en-US"_s);
    ASSERT_NE(recognizer, nullptr);
    std::vector<float> audio = spoken(kFirstSentence);
    ASSERT_FALSE(audio.empty());
    // At 48 kHz this is two seconds of silence.
    audio.insert(audio.end(), 48'000 * 2, 0.0f);  // the pause that ends the utterance

    Collected collected;
    auto request = recognizer->makeRequest();
    auto task = recognizer->startTask(request, collected.handler());
    ASSERT_NE(task, nullptr);
    // Blocks of 4,800 samples are 100 ms at 48 kHz. The minimum shortens the last block, because
    // subspan must not reach past the end of the audio.
    for (std::size_t at = 0; at < audio.size(); at += 4'800)
        request->append(std::span(audio).subspan(at, std::min<std::size_t>(4'800, audio.size() - at)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return collected.hasFinal(); }, kLongWaitMs));

    // Held until the test ends, so the vectors cannot change between the checks. hasFinal() must
    // not be called from here on.
    std::lock_guard lock(collected.mutex);
    EXPECT_TRUE(collected.errors.empty());
    // Three results mean at least two partials ahead of the final one.
    ASSERT_GE(collected.results.size(), 3u);
    EXPECT_FALSE(collected.results.front().isFinal);
    // The bound i + 1 leaves out the last entry, which is the final result; everything before it
    // has to be a partial with some text.
    for (std::size_t i = 0; i + 1 < collected.results.size(); ++i) {
        EXPECT_FALSE(collected.results[i].isFinal);
        EXPECT_FALSE(collected.results[i].text.isEmpty());
    }
    const QString final = collected.results.back().text;
    // Recognition of synthetic speech is not exact, so a word overlap of 0.4 is enough. A stricter
    // comparison would tie the test to one model's hearing.
    EXPECT_GE(mr::test::wordOverlap(kFirstSentence, final), 0.4) << final.toStdString();
}

TEST(PocketsphinxSpeechServiceTest, AnUtteranceOverTheLengthLimitEndsItsTask) {
    // The limit is given in samples at 16 kHz, so 16,000 * 3 = 48,000 samples, although the audio
    // is appended at 48 kHz.
    PocketsphinxSpeechService speech(installedModels(), 16'000 * 3);  // a 3 s limit
    auto recognizer = speech.makeRecognizer(u"en-US"_s);
    // Words without a pause long enough to end the utterance.
    const std::vector<float> audio =
        spoken(u"one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen"_s);
    // Proves that the speech lasts more than 4 s (192,000 samples at 48 kHz) and so really passes
    // the 3 s limit. Faster synthetic speech would otherwise let the test miss its point.
    ASSERT_GT(audio.size(), 48'000u * 4);
    Collected collected;
    auto request = recognizer->makeRequest();
    auto task = recognizer->startTask(request, collected.handler());
    for (std::size_t at = 0; at < audio.size(); at += 4'800)
        request->append(std::span(audio).subspan(at, std::min<std::size_t>(4'800, audio.size() - at)));
    // Waits for an error instead of a final result, since the limit ends the task without one. The
    // lock is taken anew on each poll so that the worker can deliver in between.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        std::lock_guard lock(collected.mutex);
        return !collected.errors.empty();
    }, kLongWaitMs));
    std::lock_guard lock(collected.mutex);
    ASSERT_EQ(collected.errors.size(), 1u);
    EXPECT_EQ(collected.errors[0].domain, mr::SpeechRecognitionError::kDomain);
    EXPECT_EQ(collected.errors[0].code, mr::SpeechRecognitionError::kTaskTimeLimit);
    ASSERT_FALSE(collected.results.empty());  // what was heard until then came as partials
    for (const auto& result : collected.results) EXPECT_FALSE(result.isFinal);
}

TEST(PocketsphinxSpeechServiceTest, AudioBeyondTheBacklogIsDroppedAndLoggedOnce) {
    PocketsphinxSpeechService speech(installedModels());
    auto recognizer = speech.makeRecognizer(u"en-US"_s);
    auto request = recognizer->makeRequest();  // no task yet: nothing drains it
    QStringList logged;
    std::mutex logMutex;
    // The tap refers to the two locals above, so it has to be replaced by the previous one before
    // they go out of scope. The mutex is there because a line may be logged from another thread.
    const mr::LogTap previous = mr::setLogTap([&](const QString& line) {
        std::lock_guard lock(logMutex);
        logged << line;
    });
    const std::vector<float> second(48'000, 0.1f);
    // Fourteen blocks of one second each go in while no task takes them out. Several blocks may be
    // refused, but the log must mention it a single time.
    for (int i = 0; i < 14; ++i) request->append(second);
    mr::setLogTap(previous);
    std::lock_guard lock(logMutex);
    EXPECT_EQ(logged.filter(u"fell behind"_s).size(), 1) << logged.join(u'\n').toStdString();
}

// The preview fed by the real recorder: espeak-ng speech into the test microphone.
class LocalPreviewSerial : public ::testing::Test {
protected:
    void SetUp() override { MR_REQUIRE_ENV(Pulse); }
    // Also runs when a fatal check has left the test early, perhaps with a recording under way.
    // The microphone feed stops first, then the consumer is taken out, then the recording is
    // stopped.
    void TearDown() override {
        mic.stop();
        // Stays null if the test failed before it created the recorder.
        if (recorder) {
            recorder->setOnMixedAudioBuffer({});
            recorder->updateMixedBufferCallback();
            if (recorder->state().isRecording()) recorder->stopRecording();
            (void)QTest::qWaitFor([&] { return !recorder->state().isRecording() &&
                                         !recorder->state().is<mr::RecordingState::Stopping>(); }, kLongWaitMs);
        }
    }

    // Declared before the recorder, which is built from its services, so that it is destroyed
    // after the recorder.
    mr::DesktopParts parts;
    std::unique_ptr<mr::AudioRecorder> recorder;
    mr::test::MicFeed mic;
};

TEST_F(LocalPreviewSerial, SpeechThroughTheRecorderBecomesPartialAndFinalRows) {
    PocketsphinxSpeechService speech(installedModels());
    LocalTranscriptManager manager(speech);
    manager.setCurrentLocale(u"en-US"_s);
    QStringList updates;  // every text the rows showed
    // Keeps the last row as "id:text" at every change. The check near the end counts the entries
    // for the first row's id; its pattern is anchored and includes the colon, so an id of 0
    // matches "0:please" but not "10:please".
    QObject::connect(&manager, &LocalTranscriptManager::segmentsChanged, [&] {
        if (!manager.segments().isEmpty())
            updates << u"%1:%2"_s.arg(manager.segments().last().id).arg(manager.segments().last().text);
    });
    manager.start();
    // The preview has to be listening before sound is fed, or the first words could be missed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager.status().isConnected(); }, kLongWaitMs)) << manager.status().description().toStdString();

    // Silence while the recorder starts, the two sentences with a pause between, silence after.
    std::vector<float> feed(48'000 * 3, 0.0f);
    for (const QString& sentence : {kFirstSentence, kSecondSentence}) {
        const std::vector<float> speechSamples = spoken(sentence);
        ASSERT_FALSE(speechSamples.empty());
        feed.insert(feed.end(), speechSamples.begin(), speechSamples.end());
        feed.insert(feed.end(), 48'000 * 2, 0.0f);
    }
    // The feed starts before the recorder does; its three leading seconds of silence cover that
    // gap.
    ASSERT_TRUE(mic.start(feed, mr::test::AudioFeed::After::Silence)) << mic.error().toStdString();

    recorder = std::make_unique<mr::AudioRecorder>(parts.recorderServices());
    recorder->resetToIdle();
    // The consumer is handed over before recording is requested, so the preview is in place for
    // the first mixed blocks.
    recorder->setOnMixedAudioBuffer(manager.mixedAudioConsumer());
    recorder->updateMixedBufferCallback();
    recorder->requestStartRecording(false, mr::ScreenCaptureTargetOption::mainDisplay());
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder->state().isRecording(); }, kLongWaitMs))
        << recorder->state().description().toStdString();

    // The main thread keeps turning meanwhile: results hop to it, and a final result
    // installs the next request there.
    ASSERT_TRUE(QTest::qWaitFor([&] { return mic.waitUntilDone(std::chrono::milliseconds(0)); }, kLongWaitMs));
    // The second sentence's row appears after the first one's final result.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        // The rows are joined first because a sentence may be spread over several of them. The 0.3
        // threshold just decides when to stop waiting; the stricter 0.4 for both sentences
        // together is checked afterwards.
        QString all;
        for (const auto& s : manager.segments()) all += s.text + u' ';
        return manager.segments().size() >= 2 && mr::test::wordOverlap(kSecondSentence, all) >= 0.3;
    }, kLongWaitMs)) << updates.join(u'\n').toStdString();

    EXPECT_EQ(manager.status(), SSEConnectionStatus::connected());
    QString all;
    for (const auto& s : manager.segments()) {
        EXPECT_EQ(s.speaker, u"you"_s);
        all += s.text + u' ';
    }
    // Printed on success too, so that a run shows how well the speech was understood.
    std::cout << "heard: " << all.toStdString() << std::endl;
    EXPECT_GE(mr::test::wordOverlap(kFirstSentence + u' ' + kSecondSentence, all), 0.4) << all.toStdString();
    // Partial hypotheses updated the first row in place before its final result.
    EXPECT_GE(updates.filter(QRegularExpression(u"^"_s + QString::number(manager.segments().first().id) + u":"_s)).size(), 2)
        << updates.join(u'\n').toStdString();
    manager.stop();
}

}  // namespace
