// The on-device preview on a scripted recogniser: authorisation answers,
// missing languages, rows per utterance, task restarts, errors and locale changes.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include "TranscriptPrinters.h"
#include "platform/UserDefaults.h"
#include "support/FakeSpeechRecognizer.h"
#include "transcription/LocalTranscriptManager.h"

namespace {

using namespace Qt::StringLiterals;
using mr::LocalTranscriptManager;
using mr::SpeechAuthorizationStatus;
using mr::SpeechRecognitionError;
using mr::SSEConnectionStatus;
using mr::test::FakeSpeechService;

// Runs LocalTranscriptManager on a fake speech service that the tests steer and inspect through
// speech. A manager takes the stored locale when it is built; start() asks for authorisation, and
// a positive answer leads to a recogniser, a request and a task, whose results become rows. The
// tests call drain() after a step so that queued calls are handled before they check. The log
// collects locales, requests and tasks across managers, so tests with several managers clear it or
// compare with an earlier count. The stored locale lies outside the fixture and is removed before
// and after each test.
const QString kLocaleKey = u"speechLocale"_s;

// Several passes, because handling one queued call may queue another. It does not wait for real
// time to pass.
void drain() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Checks on the way that each row has the fixed speaker and name and no timestamp, then gives it
// as "id:text", such as "0:hello there friend". One comparison of the list thus covers ids, texts
// and order.
QStringList rowsOf(const LocalTranscriptManager& m) {
    QStringList rows;
    for (const auto& s : m.segments()) {
        EXPECT_EQ(s.speaker, u"you"_s);
        EXPECT_EQ(s.displayName, u"You"_s);
        EXPECT_FALSE(s.timestamp.has_value());
        rows << u"%1:%2"_s.arg(s.id).arg(s.text);
    }
    return rows;
}

class LocalTranscriptManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        mr::UserDefaults::remove(kLocaleKey);
        // The flag says whether the recogniser is available. The default af-ZA is not in the list
        // and en-GB is unavailable, so a test that needs a running preview has to choose en-US or
        // de-DE.
        speech.locales = {{u"en-US"_s, true}, {u"en-GB"_s, false}, {u"de-DE"_s, true}};
    }
    void TearDown() override { mr::UserDefaults::remove(kLocaleKey); }

    // A running preview in en-US: connected, with its first task.
    std::unique_ptr<LocalTranscriptManager> running() {
        // Stored before the manager is built, since that is when it reads the locale.
        mr::UserDefaults::set(kLocaleKey, u"en-US"_s);
        auto m = std::make_unique<LocalTranscriptManager>(speech);
        m->start();
        drain();
        EXPECT_EQ(m->status(), SSEConnectionStatus::connected());
        // The log must hold no earlier tasks, so a test that calls running() in a loop clears
        // tasks() first.
        EXPECT_EQ(tasks().size(), 1u);
        return m;
    }
    // The log shares ownership of the tasks, so a test can inspect a task, or let it report late,
    // after the manager has replaced it.
    std::vector<std::shared_ptr<mr::test::FakeSpeechTask>>& tasks() { return speech.log->tasks; }
    // at() throws if the task was never made, so a missing restart fails the test instead of
    // reading past the end.
    mr::test::FakeSpeechTask& task(std::size_t i) { return *tasks().at(i); }

    FakeSpeechService speech;
};

TEST_F(LocalTranscriptManagerTest, FirstRecognizerUsesTheStoredLocaleOrAfrikaans) {
    struct Case {
        std::optional<QString> stored;
        QString expected;
    };
    const Case cases[] = {{u"de-DE"_s, u"de-DE"_s}, {std::nullopt, u"af-ZA"_s}, {u"en-US"_s, u"en-US"_s}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        speech.log->recognizerLocales.clear();
        if (c.stored)
            mr::UserDefaults::set(kLocaleKey, *c.stored);
        else
            mr::UserDefaults::remove(kLocaleKey);
        LocalTranscriptManager m(speech);
        EXPECT_EQ(m.currentLocale(), c.expected);
        EXPECT_EQ(m.status(), SSEConnectionStatus::disconnected());
        m.start();
        drain();
        // The service is asked for a recogniser even for af-ZA, which has none, so the log shows
        // the locale that was tried.
        ASSERT_EQ(speech.log->recognizerLocales.size(), 1u);
        EXPECT_EQ(speech.log->recognizerLocales[0], c.expected);
    }
}

TEST_F(LocalTranscriptManagerTest, LocalesWithoutAnAvailableRecognizerNameTheLanguage) {
    struct Case {
        QString locale;
        QString name;  // between the quotes
    };
    const Case cases[] = {
        {u"xx-YY"_s, u"xx-YY"_s},          // no recogniser, no row in the table
        {u"zu-ZA"_s, u"isiZulu"_s},        // no recogniser
        {u"af-ZA"_s, u"Afrikaans"_s},      // the default locale
        {u"en-GB"_s, u"English (UK)"_s},   // a recogniser that is not available
        {u"en-gb"_s, u"en-gb"_s},          // the table is looked up case-sensitively
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale.toStdString());
        LocalTranscriptManager m(speech);
        // Changes this manager only and stores nothing, so the cases do not affect each other.
        m.setCurrentLocale(c.locale);
        const std::size_t requestsBefore = speech.log->requests.size();
        m.start();
        EXPECT_EQ(m.status(), SSEConnectionStatus::connecting());  // until the answer arrives
        drain();
        EXPECT_EQ(m.status(), SSEConnectionStatus::error(LocalTranscriptManager::unavailableLanguageMessage(c.locale)));
        EXPECT_TRUE(m.status().errorMessage().contains(u"“"_s + c.name + u"”"_s));
        // For en-GB a recogniser object exists but reports that it is unavailable, and it stays
        // set after the error. The other locales get none at all.
        EXPECT_EQ(m.recognizer() != nullptr, c.locale == u"en-GB"_s);  // kept, whatever was made
        EXPECT_FALSE(m.hasRecognitionRequest());
        EXPECT_FALSE(m.hasRecognitionTask());
        EXPECT_EQ(speech.log->requests.size(), requestsBefore);
    }
    EXPECT_EQ(LocalTranscriptManager::unavailableLanguageMessage(u"zu-ZA"_s),
              u"Live preview only: there is no on-device speech model for “isiZulu” on this computer. Install a speech "
              u"model for it, or pick another language above. Your recording still uploads for full server "
              u"transcription and speaker diarization when you stop."_s);
}

TEST_F(LocalTranscriptManagerTest, AuthorizationAnswers) {
    struct Case {
        SpeechAuthorizationStatus answer;
        SSEConnectionStatus status;
    };
    const Case cases[] = {
        {SpeechAuthorizationStatus::authorized, SSEConnectionStatus::connected()},
        {SpeechAuthorizationStatus::denied, SSEConnectionStatus::error(
             u"Speech recognition permission denied. Enable in your desktop's privacy settings."_s)},
        {SpeechAuthorizationStatus::restricted, SSEConnectionStatus::error(
             u"Speech recognition permission denied. Enable in your desktop's privacy settings."_s)},
        {SpeechAuthorizationStatus::notDetermined,
         SSEConnectionStatus::error(u"Speech recognition permission not determined"_s)},
        {SpeechAuthorizationStatus::unknown, SSEConnectionStatus::error(u"Unknown authorization status"_s)},
    };
    mr::UserDefaults::set(kLocaleKey, u"en-US"_s);
    // Holds each start in the connecting state until answerAuthorization() is called, so the time
    // before the answer can be checked too.
    speech.holdAnswers = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status.description().toStdString());
        LocalTranscriptManager m(speech);
        QSignalSpy statuses(&m, &LocalTranscriptManager::statusChanged);
        m.start();
        EXPECT_EQ(m.status(), SSEConnectionStatus::connecting());
        // Mixed audio is claimed from start() on, before the permission is known, and kept after a
        // refusal until stop().
        EXPECT_TRUE(m.usesMixedAudio());
        drain();
        EXPECT_EQ(m.status(), SSEConnectionStatus::connecting());  // no answer yet
        speech.answerAuthorization(c.answer);
        drain();
        EXPECT_EQ(m.status(), c.status);
        // One change to connecting and one to the result. Read before stop(), which changes the
        // status again.
        EXPECT_EQ(statuses.size(), 2);
        const bool runs = c.answer == SpeechAuthorizationStatus::authorized;
        // A refused start makes neither a recogniser nor a task; permission comes first.
        EXPECT_EQ(m.recognizer() != nullptr, runs);
        EXPECT_EQ(m.hasRecognitionTask(), runs);
        m.stop();
        EXPECT_EQ(m.status(), SSEConnectionStatus::disconnected());
        EXPECT_FALSE(m.usesMixedAudio());
        EXPECT_FALSE(m.recognizer() || m.hasRecognitionRequest() || m.hasRecognitionTask());
    }
}

TEST_F(LocalTranscriptManagerTest, AnswerToAStoppedStartIsIgnored) {
    mr::UserDefaults::set(kLocaleKey, u"en-US"_s);
    speech.holdAnswers = true;
    LocalTranscriptManager m(speech);
    m.start();
    // The answer is still outstanding here. When it comes, it must be matched to the start it
    // belongs to, or a stopped preview would begin to run.
    m.stop();
    speech.answerAuthorization(SpeechAuthorizationStatus::authorized);
    drain();
    EXPECT_EQ(m.status(), SSEConnectionStatus::disconnected());
    EXPECT_TRUE(speech.log->recognizerLocales.empty());

    // And an answer that arrives after the manager is gone does nothing.
    auto gone = std::make_unique<LocalTranscriptManager>(speech);
    gone->start();
    gone.reset();
    speech.answerAuthorization(SpeechAuthorizationStatus::authorized);
    drain();
    EXPECT_TRUE(speech.log->recognizerLocales.empty());
}

TEST_F(LocalTranscriptManagerTest, RequestThatCannotBeMade) {
    mr::UserDefaults::set(kLocaleKey, u"en-US"_s);
    speech.log->failRequests = true;
    LocalTranscriptManager m(speech);
    m.start();
    drain();
    EXPECT_EQ(m.status(), SSEConnectionStatus::error(u"Could not create recognition request"_s));
    // The recogniser is made before the request and is kept when the request fails.
    EXPECT_NE(m.recognizer(), nullptr);
    EXPECT_FALSE(m.hasRecognitionTask());
}

TEST_F(LocalTranscriptManagerTest, OneRowPerUtterance) {
    auto m = running();
    QSignalSpy changes(m.get(), &LocalTranscriptManager::segmentsChanged);
    task(0).partial(u"hello"_s);
    task(0).partial(u"hello there"_s);
    task(0).partial(u"hello there friend"_s);
    drain();
    EXPECT_EQ(rowsOf(*m), QStringList{u"0:hello there friend"_s});
    // Each hypothesis replaces the text of the same row, so three results give three changes but
    // one row.
    EXPECT_EQ(changes.size(), 3);

    // Empty results change nothing and restart nothing, final or not.
    task(0).partial(QString());
    task(0).final(QString());
    drain();
    EXPECT_EQ(changes.size(), 3);
    EXPECT_EQ(tasks().size(), 1u);

    // A final result keeps its text in the row and replaces the task and its request.
    task(0).final(u"hello there friend"_s);
    drain();
    EXPECT_EQ(rowsOf(*m), QStringList{u"0:hello there friend"_s});
    // The old task is cancelled and its request ended, so that the audio after this point goes to
    // the new pair. The status stays connected throughout.
    ASSERT_EQ(tasks().size(), 2u);
    EXPECT_TRUE(task(0).cancelled);
    EXPECT_TRUE(task(0).request->ended);
    EXPECT_NE(task(1).request, task(0).request);
    EXPECT_EQ(m->status(), SSEConnectionStatus::connected());

    // The next task's hypotheses make one row of their own.
    task(1).partial(u"how"_s);
    task(1).partial(u"how are you"_s);
    drain();
    EXPECT_EQ(rowsOf(*m), (QStringList{u"0:hello there friend"_s, u"1:how are you"_s}));
    // The final text may go beyond the last hypothesis; it overwrites row 1 and adds none.
    task(1).final(u"how are you today"_s);
    drain();
    task(2).partial(u"fine"_s);
    drain();
    EXPECT_EQ(rowsOf(*m), (QStringList{u"0:hello there friend"_s, u"1:how are you today"_s, u"2:fine"_s}));

    // Late results of a replaced task are dropped.
    task(1).partial(u"stale words"_s);
    task(0).fail(u"Other"_s, 7);
    drain();
    EXPECT_EQ(rowsOf(*m), (QStringList{u"0:hello there friend"_s, u"1:how are you today"_s, u"2:fine"_s}));
    EXPECT_EQ(m->status(), SSEConnectionStatus::connected());

    // stop() keeps the rows; a new start after the screen cleared them numbers on.
    m->stop();
    EXPECT_EQ(rowsOf(*m).size(), 3);
    // Ids do not depend on the rows present: 0 to 2 have been used, so the next one is 3 although
    // the list is empty.
    m->setSegments({});
    m->start();
    drain();
    tasks().back()->partial(u"again"_s);
    drain();
    EXPECT_EQ(rowsOf(*m), QStringList{u"3:again"_s});
}

TEST_F(LocalTranscriptManagerTest, TaskErrors) {
    const QString recognizer = SpeechRecognitionError::kDomain;
    struct Case {
        const char* what;
        bool onFirstTask;
        QString domain;
        int code;
        bool restarts;
        SSEConnectionStatus status;
    };
    // Code 216 restarts the task only in the recogniser's own domain; from another domain it is an
    // ordinary error. Code 1 is ignored in either domain. Other errors reach the status only while
    // the first task runs; after a restart they are dropped and the preview stays connected,
    // though without a new task.
    const Case cases[] = {
        {"time limit, first task", true, recognizer, 216, true, SSEConnectionStatus::connected()},
        {"216 of another domain", true, u"Other"_s, 216, false, SSEConnectionStatus::error(u"boom"_s)},
        {"code 1", true, u"Other"_s, 1, false, SSEConnectionStatus::connected()},
        {"code 1 of the recogniser", true, recognizer, 1, false, SSEConnectionStatus::connected()},
        {"any other", true, recognizer, 101, false, SSEConnectionStatus::error(u"boom"_s)},
        {"time limit, restarted task", false, recognizer, 216, true, SSEConnectionStatus::connected()},
        {"any other, restarted task", false, recognizer, 101, false, SSEConnectionStatus::connected()},
        {"code 1, restarted task", false, u"Other"_s, 1, false, SSEConnectionStatus::connected()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tasks().clear();
        auto m = running();
        task(0).partial(u"first words"_s);
        // A final result replaces the task, so the error below hits the second one.
        if (!c.onFirstTask) task(0).final(u"first words"_s);
        drain();
        const std::size_t before = tasks().size();
        QSignalSpy statuses(m.get(), &LocalTranscriptManager::statusChanged);
        tasks().back()->fail(c.domain, c.code, u"boom"_s);
        drain();
        EXPECT_EQ(m->status(), c.status);
        // A restart sends no status signal, not even a brief change to connecting, so the screen
        // does not flicker.
        EXPECT_EQ(statuses.size(), c.status.isConnected() ? 0 : 1);
        EXPECT_EQ(tasks().size(), before + (c.restarts ? 1 : 0));
        // before - 1 is the index of the failed task: with two tasks before the error that is task
        // 1. It is cancelled only when another takes its place.
        EXPECT_EQ(tasks()[before - 1]->cancelled, c.restarts);
        EXPECT_TRUE(m->hasRecognitionTask());  // a failed task stays until stop() or a restart
        EXPECT_EQ(rowsOf(*m).front(), u"0:first words"_s);
    }
}

TEST_F(LocalTranscriptManagerTest, SetLocaleRestartsOnlyAConnectedPreview) {
    // Not running: the locale is only stored, observably and in the user defaults.
    for (const char* what : {"disconnected", "connecting", "error"}) {
        SCOPED_TRACE(what);
        mr::UserDefaults::remove(kLocaleKey);
        // A held answer keeps the second round in connecting; in the third, the answer comes at
        // once and af-ZA ends in an error.
        speech.holdAnswers = std::string(what) == "connecting";
        speech.log->recognizerLocales.clear();
        LocalTranscriptManager m(speech);
        if (std::string(what) != "disconnected") m.start();  // af-ZA: unavailable, so an error
        drain();
        const SSEConnectionStatus status = m.status();
        // Makes sure that the round has reached the state it is named after. An error's
        // description goes on with its message, hence startsWith().
        ASSERT_EQ(status.description().startsWith(QString::fromLatin1(what)), true) << status.description().toStdString();
        QSignalSpy locales(&m, &LocalTranscriptManager::currentLocaleChanged);
        m.setLocale(u"de-DE"_s);
        drain();
        EXPECT_EQ(m.currentLocale(), u"de-DE"_s);
        EXPECT_EQ(locales.size(), 1);
        EXPECT_EQ(mr::UserDefaults::string(kLocaleKey), u"de-DE"_s);
        EXPECT_EQ(m.status(), status);
        // The one entry in the error round is af-ZA from start(). setLocale() adds none in any of
        // the three rounds.
        EXPECT_EQ(speech.log->recognizerLocales.size(), std::string(what) == "error" ? 1u : 0u);
        // Discards the held answer so that it is not left over for the next round.
        speech.pending.clear();
    }
    speech.holdAnswers = false;

    // Connected: the preview restarts in the new locale and keeps its rows; the
    // restart's first task appends a row of its own.
    auto m = running();
    task(0).partial(u"good morning"_s);
    drain();
    // Leaves only the restart's recogniser to be listed.
    speech.log->recognizerLocales.clear();
    m->setLocale(u"de-DE"_s);
    drain();
    EXPECT_EQ(speech.log->recognizerLocales, std::vector<QString>{u"de-DE"_s});
    EXPECT_TRUE(task(0).cancelled);
    EXPECT_EQ(m->status(), SSEConnectionStatus::connected());
    EXPECT_EQ(mr::UserDefaults::string(kLocaleKey), u"de-DE"_s);
    tasks().back()->partial(u"guten morgen"_s);
    drain();
    // "good morning" never got a final result, yet the new task does not write over it: each task
    // starts with a row of its own.
    EXPECT_EQ(rowsOf(*m), (QStringList{u"0:good morning"_s, u"1:guten morgen"_s}));

    // A plain assignment neither stores nor restarts.
    m->setCurrentLocale(u"en-US"_s);
    drain();
    EXPECT_EQ(mr::UserDefaults::string(kLocaleKey), u"de-DE"_s);
    EXPECT_EQ(speech.log->recognizerLocales.size(), 1u);
}

TEST_F(LocalTranscriptManagerTest, AudioWithoutARequestIsDropped) {
    mr::UserDefaults::set(kLocaleKey, u"en-US"_s);
    speech.holdAnswers = true;
    auto m = std::make_unique<LocalTranscriptManager>(speech);
    const std::vector<float> block(480, 0.25f);
    // Fetched once before start() and used throughout, so it has to find the current request at
    // each call and not hold on to one.
    const mr::MixedAudioBufferCallback consumer = m->mixedAudioConsumer();
    m->append(block);  // before start
    m->start();
    consumer(block);  // before the answer
    speech.answerAuthorization(SpeechAuthorizationStatus::authorized);
    drain();
    ASSERT_EQ(speech.log->requests.size(), 1u);
    auto first = speech.log->requests[0];
    // Audio from before the request exists is not kept for later: neither of the two blocks turns
    // up in it.
    EXPECT_EQ(first->samplesAppended, 0);

    m->append(block);
    consumer(block);
    // append() and the consumer feed the same request: two blocks of 480 samples make 960.
    EXPECT_EQ(first->samplesAppended, 960);
    task(0).final(u"done"_s);  // the next request takes the audio from now on
    drain();
    consumer(block);
    // The replaced request stays at 960 while the new one gets the next 480, so no block is
    // counted twice.
    EXPECT_EQ(first->samplesAppended, 960);
    EXPECT_EQ(speech.log->requests[1]->samplesAppended, 480);

    m->stop();
    consumer(block);
    m->append(block);
    EXPECT_EQ(speech.log->requests[1]->samplesAppended, 480);
    EXPECT_TRUE(speech.log->requests[1]->ended);

    // The recorder may hold the consumer a little longer than the manager lives.
    m->start();
    // Answers are still held, so the second start needs an answer of its own.
    speech.answerAuthorization(SpeechAuthorizationStatus::authorized);
    drain();
    ASSERT_EQ(speech.log->requests.size(), 3u);
    auto last = speech.log->requests.back();
    m.reset();
    consumer(block);
    // The call after the manager's end must do nothing; a consumer that reached into the destroyed
    // manager would be undefined behaviour.
    EXPECT_EQ(last->samplesAppended, 0);
    // Destroying the manager ends the open request, just as stop() does.
    EXPECT_TRUE(last->ended);
}

}  // namespace
