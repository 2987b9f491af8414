/*
 * Tests how the transcript manager turns server events into rows, speaker labels and a status,
 * first by handing it events directly and then through a local test server. In the direct tests a
 * new manager gets a list of events and its state is read back as plain strings. In the server
 * tests audio goes from a fake recorder through the manager to the server, and scripted answers
 * come back as rows. A fake token source stands in for the login, and a manual clock controls the
 * delays, so a test has to advance it before a stopped stream can finish closing.
 */
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QTest>
#include <mutex>

#include "LiveServer.h"
#include "account/AuthManager.h"
#include "platform/Clock.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"
#include "transcription/ServerTranscriptManager.h"

using namespace std::chrono_literals;
using mr::LiveTranscriptEvent;
using mr::ServerTranscriptManager;
using mr::TranscriptStatus;
using E = mr::LiveTranscriptEvent;

namespace {

// The most a wait may take in real time; the manual clock has no effect on it.
constexpr int kWaitMs = 10'000;

// The recorder as the manager sees it; the consumer runs on an engine-like queue.
class FakeRecorder : public mr::MixedAudioSource {
public:
    // Just stores the consumer. The engine goes on using the old one until
    // updateMixedBufferCallback() copies this over, so a change takes both calls.
    void setOnMixedAudioBuffer(mr::MixedAudioBufferCallback consumer) override {
        std::lock_guard lock(mutex_);
        consumer_ = std::move(consumer);
        ++setCalls;
    }
    // Copies the stored consumer to the engine's side; an empty one uninstalls it.
    void updateMixedBufferCallback() override {
        std::lock_guard lock(mutex_);
        installed_ = consumer_;
        ++updateCalls;
    }
    // Returns the consumer last set, which may differ from the installed one between the two
    // calls.
    mr::MixedAudioBufferCallback onMixedAudioBuffer() const override {
        std::lock_guard lock(mutex_);
        return consumer_;
    }
    bool hasInstalledConsumer() {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(installed_);
    }
    // One mixed block through the callback the engine holds, on the engine's queue.
    void feed(std::vector<float> block) {
        // Waits until the queue has run the block. The references captured here stay valid for
        // that time, and a test can check the consumer's effects as soon as feed() returns.
        engine_.postAndWait([&] {
            mr::MixedAudioBufferCallback cb;
            {
                // The callback is copied under the lock and called after it is released, so a
                // consumer that calls back into the recorder does not deadlock.
                std::lock_guard lock(mutex_);
                cb = installed_;
            }
            if (cb) cb(block);
        });
    }

    // The two counters let tests prove that the manager left the recorder alone, which the
    // installed consumer by itself would not show.
    int setCalls = 0;
    int updateCalls = 0;

private:
    mutable std::mutex mutex_;
    mr::MixedAudioBufferCallback consumer_;
    mr::MixedAudioBufferCallback installed_;
    // Declared last and so destroyed first, while the mutex and callbacks that its blocks use
    // still exist.
    mr::SerialQueue engine_{"com.mirelvandost.audio"};
};

class FakeAuth : public mr::AccessTokenSource {
public:
    std::optional<QString> readAccessToken() const override { return token; }
    // Succeeds if renewTo is set, and then makes it the current token. Otherwise it reports
    // failure and leaves the old token readable, so the caller has to heed the result and not just
    // read the token again.
    QCoro::Task<bool> refreshAccessToken() override {
        ++refreshCalls;
        if (renewTo) token = renewTo;
        co_return renewTo.has_value();
    }

    std::optional<QString> token;
    std::optional<QString> renewTo;
    int refreshCalls = 0;
};

// Writes each row as "id|speaker|label|text", for example "0|speaker_1|Ada|Hi", so that one
// comparison covers order, numbering and labels.
QStringList rowsOf(const ServerTranscriptManager& m) {
    QStringList rows;
    for (const auto& s : m.segments()) {
        // The three texts are filled in by a single arg() call, so a percent sign in a spoken text
        // is not taken for a placeholder.
        rows << QStringLiteral("%1|%2|%3|%4").arg(s.id).arg(s.speaker, s.displayName, s.text);
        // Rows from the server carry no timestamp; every test that lists rows checks this along
        // the way.
        EXPECT_FALSE(s.timestamp.has_value());
    }
    return rows;
}

// The final "active" is what remains after the three named states, so a new state would show up as
// active here until it gets a branch.
QString statusText(const TranscriptStatus& s) {
    if (s.isError()) return "error:" + s.errorMessage();
    if (s.isIdle()) return "idle";
    if (s.isConnecting()) return "connecting";
    return "active";
}

}  // namespace

TEST(ServerTranscriptManagerRowsTest, EventsBecomeRows) {
    struct Case {
        const char* name;
        std::vector<LiveTranscriptEvent> events;
        QStringList rows;
    };
    // A partial that begins with the open text replaces it, and another piece is appended: "Hel"
    // and "lo" give "Hello", then "Hello there" takes its place. An open row is continued just
    // while it is the last one. In the case with two speakers, speaker 2's row has followed, so
    // the final text of speaker 1 becomes row 2 and row 0 keeps "Hi".
    const std::vector<Case> cases = {
        {"partials then a final segment close one row; the next partial opens a new one",
         {E::partial("Hel", "speaker_1"), E::partial("Hello", "speaker_1"),
          E::segment("speaker_1", "Hello world", 0, 900, true), E::partial("Next", "speaker_1")},
         {"0|speaker_1|Speaker 1|Hello world", "1|speaker_1|Speaker 1|Next"}},
        {"pieces that do not repeat the text before are appended",
         {E::partial("Hel", "1"), E::partial("lo", "1"), E::partial("Hello there", "1")},
         {"0|1|1|Hello there"}},
        {"another speaker's partial appends; the first speaker's final is a new row",
         {E::partial("Hi", "speaker_1"), E::partial("Yes", "speaker_2"), E::segment("speaker_1", "Hi all", 0, 0, true)},
         {"0|speaker_1|Speaker 1|Hi", "1|speaker_2|Speaker 2|Yes", "2|speaker_1|Speaker 1|Hi all"}},
        {"an interim segment stays open for the next one",
         {E::segment("you", "So", 0, 0, false), E::segment("you", "So far", 0, 0, false),
          E::segment("you", "So far so good", 0, 0, true), E::segment("you", "Again", 0, 0, true)},
         {"0|you|You|So far so good", "1|you|You|Again"}},
        {"a final segment clears the speaker's partial buffer",
         {E::partial("One", "a"), E::segment("a", "One.", 0, 0, true), E::partial("Two", "a")},
         {"0|a|A|One.", "1|a|A|Two"}},
        {"speaker names relabel earlier rows and name later ones",
         {E::segment("speaker_1", "Hi", 0, 0, true), E::segment("speaker_2", "Hey", 0, 0, true),
          E::speakerNames({{"speaker_1", "Ada"}}), E::segment("speaker_1", "Again", 0, 0, true),
          E::segment("speaker_3", "Me too", 0, 0, true)},
         {"0|speaker_1|Ada|Hi", "1|speaker_2|Speaker 2|Hey", "2|speaker_1|Ada|Again", "3|speaker_3|Speaker 3|Me too"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mr::ManualClock clock;
        // Row ids count from 0 in a new manager, and the expected rows rely on that.
        ServerTranscriptManager m(clock);
        for (const auto& e : c.events) m.handle(e);
        EXPECT_EQ(rowsOf(m), c.rows);
    }
}

TEST(ServerTranscriptManagerRowsTest, SpeakerLabels) {
    mr::ManualClock clock;
    ServerTranscriptManager m(clock);
    // Without a given name the label is derived from the id: "you" is capitalised, and underscores
    // become spaces between capitalised words, so "MAIN_SPEAKER" gives "Main Speaker". A bare
    // number stays as it is.
    EXPECT_EQ(m.speakerLabel("you"), "You");
    EXPECT_EQ(m.speakerLabel("You"), "You");
    EXPECT_EQ(m.speakerLabel("speaker_2"), "Speaker 2");
    EXPECT_EQ(m.speakerLabel("MAIN_SPEAKER"), "Main Speaker");
    EXPECT_EQ(m.speakerLabel("0"), "0");
    // Names sent by the server win over derived labels, even over "You".
    m.handle(E::speakerNames({{"speaker_2", "Linus"}, {"you", "Me"}}));
    EXPECT_EQ(m.speakerLabel("speaker_2"), "Linus");
    EXPECT_EQ(m.speakerLabel("you"), "Me");
    EXPECT_EQ(m.speakerNames().value("speaker_2"), "Linus");
}

TEST(ServerTranscriptManagerRowsTest, StatusFollowsEvents) {
    // Each case: events leading to a starting status, then the event under test.
    const auto toActive = E::connected("t");
    const auto toError = E::error("Quota exceeded");
    const auto toConnecting = E::status("connecting");
    struct Case {
        const char* name;
        std::vector<LiveTranscriptEvent> events;
        QString status;
    };
    // Error events come in two kinds, told apart by their text. A notice about reconnecting or
    // refreshing is no failure: it turns an error into connecting and leaves an active stream
    // active. Other texts set the error state. A disconnect leads to idle but does not wipe out an
    // error, so the reason stays visible.
    const std::vector<Case> cases = {
        {"connected", {toActive}, "active"},
        {"segment", {toError, E::segment("1", "x", 0, 0, true)}, "active"},
        {"partial", {toConnecting, E::partial("x", "1")}, "active"},
        {"speaker names change nothing", {toConnecting, E::speakerNames({})}, "connecting"},
        {"connecting while active stays active", {toActive, toConnecting}, "active"},
        {"connecting from error", {toError, toConnecting}, "connecting"},
        {"other status words are ignored", {toConnecting, E::status("completed")}, "connecting"},
        {"server error", {toActive, toError}, "error:Quota exceeded"},
        {"lost-connection notice while active",
         {toActive, E::error("Connection lost (x), reconnecting in 1s…")},
         "active"},
        {"lost-connection notice while connecting",
         {toConnecting, E::error("Connection lost (x), reconnecting in 2s…")},
         "connecting"},
        {"lost-connection notice while in error",
         {toError, E::error("Connection lost (x), reconnecting in 4s…")},
         "connecting"},
        {"refresh notice from error", {toError, E::error("Authentication expired, refreshing…")}, "connecting"},
        {"server text with Reconnecting in any case is a notice",
         {toError, E::error("Server RECONNECTING shortly")},
         "connecting"},
        {"invalid address", {toConnecting, E::error("Invalid WebSocket URL")}, "error:Invalid WebSocket URL"},
        {"disconnected", {toActive, E::disconnected()}, "idle"},
        {"disconnected keeps an error",
         {E::error("Authentication failed"), E::disconnected()},
         "error:Authentication failed"},
    };
    // The events before the last one just set the scene; the status is read after the last.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mr::ManualClock clock;
        ServerTranscriptManager m(clock);
        for (const auto& e : c.events) m.handle(e);
        EXPECT_EQ(statusText(m.status()), c.status);
    }
}

TEST(ServerTranscriptManagerRowsTest, LanguageHints) {
    // The hint is the part before the hyphen, followed by "en" as a second language unless it is
    // already the first.
    EXPECT_EQ(ServerTranscriptManager::languageHints("af-ZA"), QStringList({"af", "en"}));
    EXPECT_EQ(ServerTranscriptManager::languageHints("it-IT"), QStringList({"it", "en"}));
    EXPECT_EQ(ServerTranscriptManager::languageHints("en-GB"), QStringList({"en"}));
    // An empty locale is not filtered out: it leaves an empty first hint.
    EXPECT_EQ(ServerTranscriptManager::languageHints(""), QStringList({"", "en"}));
}

TEST(ServerTranscriptManagerRowsTest, AuthRefresherRereadsTheTokenAndHoldsTheSessionWeakly) {
    auto auth = std::make_shared<FakeAuth>();
    auth->token = "old";
    auth->renewTo = "new";
    auto refresher = ServerTranscriptManager::makeAuthRefresher(auth);
    // waitFor() turns the event loop until the coroutine has finished. The result is "new", which
    // shows that the token is read after the renewal and not remembered from before.
    EXPECT_EQ(QCoro::waitFor(refresher()), std::optional<QString>("new"));

    auth->renewTo.reset();
    // The source still holds "new" here, but a failed renewal must give nothing, or the caller
    // would retry with a rejected token.
    EXPECT_EQ(QCoro::waitFor(refresher()), std::nullopt);
    EXPECT_EQ(auth->refreshCalls, 2);

    // This was the last strong reference. If the refresher held one too, the source would live on
    // and the next call would still reach it.
    auth.reset();  // the session is gone
    EXPECT_EQ(QCoro::waitFor(refresher()), std::nullopt);
}

TEST(ServerTranscriptManagerRowsTest, StartWithoutTokenTouchesNothing) {
    mr::ManualClock clock;
    ServerTranscriptManager m(clock);
    // Leaves a row behind, to show that a start which fails still clears the old transcript.
    m.handle(E::segment("1", "old row", 0, 0, true));
    auto recorder = std::make_shared<FakeRecorder>();
    auto auth = std::make_shared<FakeAuth>();
    // A missing token and an empty one are treated alike.
    for (const std::optional<QString>& token : {std::optional<QString>(), std::optional<QString>("")}) {
        auth->token = token;
        m.start(recorder, auth, "af-ZA");
        EXPECT_TRUE(m.segments().isEmpty());
        EXPECT_EQ(statusText(m.status()), "error:Not logged in");
        // With no stream to feed, the manager must not replace a consumer that someone else may
        // have set.
        EXPECT_EQ(recorder->setCalls, 0);
        EXPECT_EQ(recorder->updateCalls, 0);
    }
    // stop() while not streaming leaves the recorder alone too.
    m.stop();
    EXPECT_EQ(recorder->setCalls, 0);
    EXPECT_EQ(statusText(m.status()), "idle");
}

class ServerTranscriptManagerTest : public mr::test::DevServerTest {
protected:
    void SetUp() override {
        DevServerTest::SetUp();
        live_.addToken("access-1");
        // The trailing slash is deliberate input: the manager has to build a working address from
        // a base that ends in one.
        mr::UserDefaults::set(mr::AuthManager::serverKey, live_.base() + "/");
        // The same token that was registered with the server above, so the first connection is
        // accepted.
        auth_->token = "access-1";
    }
    void TearDown() override {
        // The manager goes first, because its connection has to end before the open count can fall
        // to 0. The wait keeps a socket of this test from reaching into the next one.
        manager_.reset();
        mr::UserDefaults::remove(mr::AuthManager::serverKey);
        EXPECT_TRUE(QTest::qWaitFor([this] { return live_.openCount() == 0; }, kWaitMs));
    }
    // Accepts more rows than asked for, so a test that needs an exact count has to compare the
    // rows afterwards.
    bool waitForRows(int n) {
        return QTest::qWaitFor([&] { return manager_->segments().size() >= n; }, kWaitMs);
    }

    LiveServer live_{server()};
    // Declared before the manager, which is built on it, so the clock is destroyed after the
    // manager.
    mr::ManualClock clock_;
    std::shared_ptr<FakeRecorder> recorder_ = std::make_shared<FakeRecorder>();
    std::shared_ptr<FakeAuth> auth_ = std::make_shared<FakeAuth>();
    std::unique_ptr<ServerTranscriptManager> manager_ = std::make_unique<ServerTranscriptManager>(clock_);
};

TEST_F(ServerTranscriptManagerTest, StopLeavesAnotherOwnersConsumerAndKeepsTheTokenSourceWhileStreaming) {
    live_.script({}, {});
    // A token source nobody else keeps: the manager must hold it for its renewals.
    auto temporary = std::make_shared<FakeAuth>();
    temporary->token = auth_->token;
    // A weak pointer shows whether the manager still holds the source without keeping it alive
    // itself.
    const std::weak_ptr<FakeAuth> watch = temporary;
    // Moving gives up the test's own reference; from here on the source lives just as long as the
    // manager keeps it.
    manager_->start(recorder_, std::move(temporary), "af-ZA");
    ASSERT_TRUE(recorder_->hasInstalledConsumer());
    EXPECT_FALSE(watch.expired());

    // Someone else (the on-device preview) took the recorder's consumer over.
    int foreignBlocks = 0;
    recorder_->setOnMixedAudioBuffer([&foreignBlocks](std::span<const float>) { ++foreignBlocks; });
    recorder_->updateMixedBufferCallback();
    // Counted after the takeover, so the comparison below sees just the calls that stop() makes.
    const int sets = recorder_->setCalls;
    manager_->stop();
    EXPECT_EQ(recorder_->setCalls, sets);
    // The block reaching the new consumer proves that it is still installed; an unchanged call
    // count alone would not.
    recorder_->feed(std::vector<float>(16, 0.1f));
    EXPECT_EQ(foreignBlocks, 1);
    // stop() also lets go of the token source, so it does not outlive the streaming.
    EXPECT_TRUE(watch.expired());
}

TEST_F(ServerTranscriptManagerTest, StreamsTheRecordersAudioAndNumbersRowsFromZeroAtEachStart) {
    // The partial "Good" opens row 0 and the segment completes it. The token message, in the short
    // key form, adds row 1, and the names message then relabels row 0.
    const QJsonArray onOpen = {
        QJsonObject{{"type", "session_started"}, {"transcription_id", "t-9"}},
        QJsonObject{{"type", "partial"}, {"speaker", "speaker_1"}, {"text", "Good"}},
        QJsonObject{{"type", "segment"}, {"speaker", "speaker_1"}, {"text", "Good morning."}, {"is_final", true}},
        QJsonObject{{"tokens", QJsonArray{QJsonObject{{"text", "Hi"}, {"spk", "speaker_2"}, {"f", true}}}}},
        QJsonObject{{"type", "speaker_names"}, {"names", QJsonObject{{"speaker_1", "Ada"}}}},
    };
    const QJsonArray onEnd = {
        QJsonObject{{"type", "segment"}, {"speaker", "speaker_2"}, {"text", "Bye."}, {"is_final", true}},
    };
    live_.script(onOpen, onEnd);

    manager_->start(recorder_, auth_, "af-ZA");
    EXPECT_EQ(statusText(manager_->status()), "connecting");
    EXPECT_EQ(recorder_->setCalls, 1);
    EXPECT_EQ(recorder_->updateCalls, 1);
    ASSERT_TRUE(recorder_->hasInstalledConsumer());

    // The names come last in the script, so once they are here the rows before them have arrived
    // too.
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager_->speakerNames().contains("speaker_1"); }, kWaitMs));
    EXPECT_EQ(rowsOf(*manager_), QStringList({"0|speaker_1|Ada|Good morning.", "1|speaker_2|Speaker 2|Hi"}));
    EXPECT_EQ(statusText(manager_->status()), "active");
    EXPECT_EQ(live_.session(0).value("language_hints").toArray(), QJsonArray({"af", "en"}));
    EXPECT_EQ(live_.session(0).value("token").toString(), "access-1");

    // The recorder's blocks reach the server through the installed consumer.
    for (int i = 0; i < 5; ++i) recorder_->feed(std::vector<float>(4096, 0.2f));  // 13650 bytes: 3 frames
    ASSERT_TRUE(QTest::qWaitFor([&] { return live_.session(0).value("frames").toInt() == 3; }, kWaitMs));

    // Stop: the consumer leaves the recorder; the stream's last answer still lands.
    manager_->stop();
    // The status is idle at once, although the connection is still open for the server's last
    // answer.
    EXPECT_EQ(statusText(manager_->status()), "idle");
    EXPECT_EQ(recorder_->setCalls, 2);
    EXPECT_EQ(recorder_->updateCalls, 2);
    EXPECT_FALSE(recorder_->hasInstalledConsumer());
    // "Bye." is what the server sends on the end of the stream. It arrives after stop() and
    // continues the numbering as row 2.
    ASSERT_TRUE(waitForRows(3));
    EXPECT_EQ(rowsOf(*manager_).last(), "2|speaker_2|Speaker 2|Bye.");
    // The late segment makes the status active again, as a segment does in any state tested above;
    // it returns to idle when the connection closes.
    EXPECT_EQ(statusText(manager_->status()), "active");
    // The delay before closing runs on the manual clock, so the stream stays open until the test
    // moves the time on.
    clock_.advance(500ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager_->status().isIdle(); }, kWaitMs));
    EXPECT_EQ(live_.session(0).value("client_close_reason").toString(), "Client stopped");

    // The next start clears the rows and numbers from 0 again.
    manager_->start(recorder_, auth_, "en-US");
    // Checked before the event loop turns again, so the clearing has to happen inside start()
    // itself.
    EXPECT_TRUE(manager_->segments().isEmpty());
    EXPECT_TRUE(manager_->speakerNames().isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager_->speakerNames().contains("speaker_1"); }, kWaitMs));
    EXPECT_EQ(rowsOf(*manager_), QStringList({"0|speaker_1|Ada|Good morning.", "1|speaker_2|Speaker 2|Hi"}));
    // Index 1 is the second connection. For "en-US" the hint "en" is not repeated.
    EXPECT_EQ(live_.session(1).value("language_hints").toArray(), QJsonArray({"en"}));
    manager_->stop();
    // Lets the second stream close as well, so that TearDown finds no open connection.
    clock_.advance(500ms);
}

TEST_F(ServerTranscriptManagerTest, TokenRenewalKeepsTheTranscriptGoing) {
    // The server has to know the new token beforehand, or the second connection would be refused.
    live_.addToken("access-2");
    auth_->renewTo = "access-2";
    live_.script({QJsonObject{{"type", "session_started"}}});
    manager_->start(recorder_, auth_, "af-ZA");
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager_->status().isActive(); }, kWaitMs));

    // This close code makes the manager renew the token and connect again instead of reporting an
    // error.
    live_.close(4001, "Token expired");
    ASSERT_TRUE(QTest::qWaitFor([&] { return live_.sessions().size() == 2; }, kWaitMs));
    EXPECT_EQ(live_.session(1).value("token").toString(), "access-2");
    EXPECT_EQ(auth_->refreshCalls, 1);
    // The notices sent while reconnecting do not change an active status, so the user sees no
    // interruption.
    EXPECT_EQ(statusText(manager_->status()), "active");
    live_.send({QJsonObject{{"type", "segment"}, {"speaker", "you"}, {"text", "Still here"}, {"is_final", true}}});
    ASSERT_TRUE(waitForRows(1));
    // The row sent over the second connection lands in the same transcript.
    EXPECT_EQ(rowsOf(*manager_), QStringList({"0|you|You|Still here"}));
}

TEST_F(ServerTranscriptManagerTest, FailedRenewalEndsInAuthenticationFailed) {
    // renewTo is left unset here, so the renewal fails.
    live_.script({QJsonObject{{"type", "session_started"}}});
    manager_->start(recorder_, auth_, "af-ZA");
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager_->status().isActive(); }, kWaitMs));
    live_.close(4001, "Token expired");
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager_->status().isError(); }, kWaitMs));
    // Nothing signals that an event left the status unchanged, so the test gives it a short real
    // time to arrive.
    QTest::qWait(100);  // the disconnected that follows keeps the error
    EXPECT_EQ(statusText(manager_->status()), "error:Authentication failed");
    // One failed renewal ends the matter; it is not tried again.
    EXPECT_EQ(auth_->refreshCalls, 1);
}
