/*
 * Runs LiveAudioStreamer against a local test server and checks both ends: what the server
 * received, read back through LiveServer, and what the owner was told, collected by Recorder.
 * Back-off, keepalive and close delays run on a ManualClock and pass when a test advances it,
 * while network traffic takes real time and is awaited with qWaitFor. A typical fixture test
 * starts the streamer, waits for session 0, disturbs the connection, advances the clock and waits
 * for the next session by its index. The address and delay rules are static functions and are
 * tested first, without a server.
 */
#include <gtest/gtest.h>

#include <QTest>
#include <cmath>
#include <mutex>
#include <numbers>

#include "LiveServer.h"
#include "Pcm16.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "transcription/LiveAudioStreamer.h"
#include "transcription/LivePcmFramer.h"

using namespace std::chrono_literals;
using mr::LiveAudioStreamer;
using mr::LiveTranscriptEvent;
using E = mr::LiveTranscriptEvent;

namespace {

// Real-time limit for one wait. qWaitFor returns as soon as its condition holds, so the length
// costs time only when a test fails.
constexpr int kWaitMs = 10'000;
// The characters +, /, =, & and ? have a meaning in URLs, so this token reaches the server intact
// only if the client percent-encodes it.
const QString kToken = QStringLiteral("tok+en/with=odd&chars?");

// offset is the index of the block's first sample in the whole signal. Passing b * 4096 for block
// b lets the sine continue where the last block ended instead of restarting at phase zero.
std::vector<float> tone(size_t count, double hz, size_t offset = 0, double rate = 48'000.0) {
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] =
            static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i + offset) / rate));
    return out;
}

// Power of one frequency (Goertzel), relative to the signal's total power.
double relativePower(const std::vector<int16_t>& x, double hz, double rate) {
    const double w = 2.0 * std::numbers::pi * hz / rate;
    double s1 = 0, s2 = 0, total = 0;
    for (int16_t v : x) {
        const double s = v + 2.0 * std::cos(w) * s1 - s2;
        // s2 must take the old s1 before s1 is overwritten, because the recursion needs the last
        // two values.
        s2 = s1;
        s1 = s;
        total += double(v) * v;
    }
    const double power = s1 * s1 + s2 * s2 - 2.0 * std::cos(w) * s1 * s2;
    // Scaled so that a pure sine at hz gives about 1: with amplitude A over N samples the power is
    // (A * N / 2)^2 and total is A^2 * N / 2. The input needs at least one nonzero sample,
    // otherwise this is 0 / 0.
    return power / (total * static_cast<double>(x.size()) / 2.0);
}

// Events as the owner receives them on the main thread, and every log line.
class Recorder {
public:
    // The tap captures this and writes to logs_, which logs() also reads, so both take the mutex.
    // The events vector has no lock because it is filled and read on the main thread.
    Recorder() {
        previous_ = mr::setLogTap([this](const QString& line) {
            std::lock_guard lock(mutex_);
            logs_ << line;
        });
    }
    // Puts the earlier tap back, since the installed one would otherwise keep pointing at a
    // destroyed Recorder.
    ~Recorder() { mr::setLogTap(previous_); }

    // The returned callback holds a bare pointer to this Recorder, which therefore has to outlive
    // the streamer that stores it.
    LiveAudioStreamer::TranscriptCallback sink() {
        return [this](const LiveTranscriptEvent& e) { events.push_back(e); };
    }
    QStringList logs() {
        std::lock_guard lock(mutex_);
        return logs_;
    }
    int count(const std::function<bool(const LiveTranscriptEvent&)>& pred) const {
        return static_cast<int>(std::count_if(events.begin(), events.end(), pred));
    }
    // n is a total since the start of the test, not a number of new events, so later waits ask for
    // 2, 3 and so on. More than n also passes; tests that need an exact number check count()
    // afterwards.
    bool waitForCount(const std::function<bool(const LiveTranscriptEvent&)>& pred, int n) {
        return QTest::qWaitFor([&] { return count(pred) >= n; }, kWaitMs);
    }

    std::vector<LiveTranscriptEvent> events;

private:
    std::mutex mutex_;
    QStringList logs_;
    mr::LogTap previous_;
};

// The default empty prefix matches every error. Other kinds of event give a null pointer from
// get_if and so false.
bool isError(const LiveTranscriptEvent& e, const QString& prefix = {}) {
    const auto* err = std::get_if<E::Error>(&e.value);
    return err && err->text.startsWith(prefix);
}
bool isDisconnected(const LiveTranscriptEvent& e) { return std::holds_alternative<E::Disconnected>(e.value); }
bool isConnected(const LiveTranscriptEvent& e) { return std::holds_alternative<E::Connected>(e.value); }

class LiveAudioStreamerTest : public mr::test::DevServerTest {
protected:
    void SetUp() override {
        DevServerTest::SetUp();
        // Registered before any test calls start(), because the server rejects sessions whose
        // token it does not know. The script supplies the session start that waitForSession relies
        // on.
        live_.addToken(kToken);
        live_.script({QJsonObject{{"type", "session_started"}, {"transcription_id", "t-1"}}});
        streamer_ = LiveAudioStreamer::create(clock_);
        streamer_->setOnTranscriptUpdate(recorder_.sink());
    }
    void TearDown() override {
        // Has to come before the wait below: several tests end with the stream still running, and
        // releasing the streamer is what ends their connections.
        streamer_.reset();
        // Nothing of this test may still be connected when the next begins.
        EXPECT_TRUE(QTest::qWaitFor([this] { return live_.openCount() == 0; }, kWaitMs));
    }

    // Waits until session `index` exists, has its opening frame and the client has heard the session start.
    void waitForSession(int index) {
        // A failed ASSERT leaves only this helper, and the calling test carries on after it.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const QJsonArray s = live_.sessions();
                return s.size() > index && !s.at(index).toObject().value("opening").isNull();
            },
            kWaitMs))
            << "no session " << index;
        // Connected events are counted over the whole test, so this assumes one for each session
        // up to index: for index 2 it waits for a total of 3.
        ASSERT_TRUE(recorder_.waitForCount(isConnected, index + 1));
    }
    void waitForFrames(int index, int frames) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return live_.session(index).value("frames").toInt() >= frames; }, kWaitMs))
            << "session " << index << " has " << live_.session(index).value("frames").toInt() << " frames";
    }
    // One frame's worth of 48 kHz samples.
    void sendOneFrame() { streamer_->sendAudio(std::vector<float>(3 * 1920, 0.1f)); }

    // streamer_ is declared last and so destroyed first, before the clock and the recorder it was
    // given.
    LiveServer live_{server()};
    mr::ManualClock clock_;
    Recorder recorder_;
    std::shared_ptr<LiveAudioStreamer> streamer_;
};

}  // namespace

// http becomes ws and https becomes wss, while wss stays. Slashes are trimmed from both ends of
// the base, but a path prefix such as /prefix is kept in front of the endpoint.
TEST(LiveAudioStreamerUrlTest, AddressRule) {
    struct Case {
        QString base;
        QString url;  // empty: not a stream address
    };
    const std::vector<Case> cases = {
        {"https://api.example.com/", "wss://api.example.com/api/live/stream?token=T"},
        {"http://127.0.0.1:8765", "ws://127.0.0.1:8765/api/live/stream?token=T"},
        {"wss://live.example.com//", "wss://live.example.com/api/live/stream?token=T"},
        {"/https://host/prefix/", "wss://host/prefix/api/live/stream?token=T"},
        {"ftp://host", ""},
        {"host-without-scheme", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base.toStdString());
        const auto url = LiveAudioStreamer::streamUrl(c.base, "T");
        // A missing URL is turned into an empty QString, which compares equal to the empty string
        // the table uses for refused addresses.
        EXPECT_EQ(url ? url->toString(QUrl::FullyEncoded) : QString(), c.url);
    }
    // The token is percent-encoded; the log form never carries it.
    const auto url = LiveAudioStreamer::streamUrl("http://h", "a+b/c=d&e f?");
    ASSERT_TRUE(url);
    // A bare & would end the token early and a bare + is commonly decoded as a space, so both must
    // appear escaped.
    EXPECT_EQ(url->toString(QUrl::FullyEncoded), "ws://h/api/live/stream?token=a%2Bb%2Fc%3Dd%26e%20f%3F");
    EXPECT_EQ(LiveAudioStreamer::streamEndpointForLog("https://h/"), "wss://h/api/live/stream");
}

TEST(LiveAudioStreamerUrlTest, ReconnectDelaysDoubleUpToThirtySeconds) {
    // The delay is 2^n seconds, capped at 30: n = 4 gives 16, and n = 5 would give 32 and is cut
    // to 30.
    const std::vector<int> expected = {1, 2, 4, 8, 16, 30, 30, 30};
    for (size_t n = 0; n < expected.size(); ++n)
        EXPECT_EQ(LiveAudioStreamer::reconnectDelaySeconds(static_cast<int64_t>(n)), expected[n]) << n;
    // A very large attempt count must still hit the cap rather than overflow while doubling.
    EXPECT_EQ(LiveAudioStreamer::reconnectDelaySeconds(1'000'000), 30);
}

TEST_F(LiveAudioStreamerTest, StreamsOpeningFrameThenExactFramesOfDecimatedPcmAndClosesAfterEndOfStream) {
    live_.script(
        {QJsonObject{{"type", "session_started"}, {"transcription_id", "t-1"}}},
        {QJsonObject{{"type", "segment"}, {"speaker", "speaker_1"}, {"text", "Last words"}, {"is_final", true}},
         QJsonObject{{"finished", true}}});
    // The added slash checks that a base address ending in one still leads to the right endpoint.
    streamer_->start(live_.base() + "/", kToken, {"af", "en"});
    waitForSession(0);

    // A 1 kHz tone at 48 kHz in the engine's 4096-frame blocks.
    QByteArray expected;
    constexpr size_t kBlock = 4096;
    for (size_t b = 0; b < 12; ++b) {
        const std::vector<float> block = tone(kBlock, 1000.0, b * kBlock);
        // Decimated block by block, as the streamer does it. 4096 is 3 * 1365 + 1, so the last
        // sample of a block yields nothing, and decimating the whole signal at once would give
        // different bytes.
        expected += mr::decimateToPcm16(block);
        streamer_->sendAudio(block);
    }
    // Twelve blocks give 12 * 2730 = 32760 bytes, which is 8 full frames of 3840. The other 2040
    // bytes do not fill a frame, so the test must not wait for a ninth.
    const int frames = static_cast<int>(expected.size() / mr::LivePcmFramer::kFrameBytes);
    waitForFrames(0, frames);

    QJsonObject session = live_.session(0);
    EXPECT_EQ(session.value("opening").toString(), R"({"language_hints":["af","en"]})");
    EXPECT_EQ(session.value("token").toString(), kToken);
    // A single entry although 8 frames arrived: they all had the same size.
    EXPECT_EQ(session.value("frame_sizes").toArray(), QJsonArray({3840}));
    EXPECT_EQ(session.value("frames").toInt(), frames);
    EXPECT_EQ(session.value("violations").toArray(), QJsonArray());

    const QByteArray pcm = live_.pcm(0);
    ASSERT_EQ(pcm.size(), frames * mr::LivePcmFramer::kFrameBytes);
    EXPECT_TRUE(pcm == expected.left(pcm.size())) << "the server's PCM differs from the block-wise decimation";
    const std::vector<int16_t> received = pcm16Samples(pcm);
    // Still a 1 kHz tone at 16 kHz: two zero crossings per period, the power at 1 kHz.
    int crossings = 0;
    for (size_t i = 1; i < received.size(); ++i) crossings += (received[i - 1] < 0) != (received[i] < 0);
    const double seconds = static_cast<double>(received.size()) / 16'000.0;
    // 15360 samples last 0.96 s and hold about 1920 crossings. The input sample lost per block
    // raises the result to about 1000.24 Hz, well within the tolerance.
    EXPECT_NEAR(crossings / 2.0 / seconds, 1000.0, 5.0);
    // The lost samples shift the phase by 7.5 degrees per block, about 84 degrees over the
    // recording. That leaves roughly 0.83 of the power at exactly 1 kHz instead of 1, hence the
    // lower bound.
    EXPECT_GT(relativePower(received, 1000.0, 16'000.0), 0.75);
    for (double other : {250.0, 500.0, 2000.0, 3000.0, 5000.0})
        EXPECT_LT(relativePower(received, other, 16'000.0), 0.01) << other;
    // Averaging three neighbouring samples lowers a 1 kHz peak by about 0.6 percent, which the 1
    // percent margin allows for.
    EXPECT_NEAR(*std::max_element(received.begin(), received.end()), 0.5 * 32767, 0.01 * 32767);

    // Stop: the end-of-stream frame first; the server's answers still arrive; the close 500 ms later.
    streamer_->stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return live_.session(0).value("end_of_stream").toBool(); }, kWaitMs));
    ASSERT_TRUE(recorder_.waitForCount([](const LiveTranscriptEvent& e) { return e == E::status("completed"); }, 1));
    EXPECT_EQ(recorder_.count([](const auto& e) { return e == E::segment("speaker_1", "Last words", 0, 0, true); }), 1);
    clock_.advance(499ms);
    // Real time, so that a close sent too early would reach the server before the check. The
    // manual clock stays at 499 ms meanwhile.
    QTest::qWait(50);
    EXPECT_TRUE(live_.session(0).value("open").toBool()) << "closed before 500 ms";
    EXPECT_EQ(recorder_.count(isDisconnected), 0);
    clock_.advance(1ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !live_.session(0).value("open").toBool(); }, kWaitMs));
    session = live_.session(0);
    EXPECT_EQ(session.value("client_close_code").toInt(), 1000);
    EXPECT_EQ(session.value("client_close_reason").toString(), "Client stopped");
    // The 2040 bytes still pending at stop() must not follow the end-of-stream frame.
    EXPECT_EQ(session.value("frames_after_end").toInt(), 0);
    ASSERT_TRUE(recorder_.waitForCount(isDisconnected, 1));
    EXPECT_TRUE(isDisconnected(recorder_.events.back()));
    EXPECT_EQ(recorder_.events.front(), E::status("connecting"));

    const QStringList logs = recorder_.logs();
    EXPECT_TRUE(logs.contains(
        QStringLiteral("🌐 Connecting to ws://127.0.0.1:%1/api/live/stream…").arg(QUrl(live_.base()).port())));
    EXPECT_TRUE(logs.contains(R"(📡 Sent initial config: {"language_hints":["af","en"]})"));
    EXPECT_TRUE(logs.contains("📡 Sent end-of-stream sentinel"));
    EXPECT_TRUE(logs.contains("🌐 Disconnected (Client stopped)"));
    for (const QString& line : logs) {
        // Looks for the raw token, its percent-encoded form and the query key, since a log line
        // could leak the token in either spelling.
        EXPECT_FALSE(line.contains("tok+en") || line.contains("tok%2Ben") || line.contains("?token="))
            << line.toStdString();
    }
}

TEST_F(LiveAudioStreamerTest, KeepalivePingsOnlyAfterFifteenSecondsWithoutAudio) {
    streamer_->start(live_.base(), kToken, {"en"});
    waitForSession(0);
    auto pings = [&] { return live_.session(0).value("pings").toInt(); };

    // Never sent audio: the first tick, 15 s after connect, pings.
    clock_.advance(15s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pings() == 1; }, kWaitMs));

    // Audio every 5 s: the ticks at 30 s and 45 s see at most 5 s of silence.
    for (int k = 1; k <= 6; ++k) {
        // The clock moves before the frame is sent, so frame k goes out at t = 15 + 5k, from 20 s
        // to 45 s. The tick at 30 s therefore still sees the frame of 25 s as the latest.
        clock_.advance(5s);
        // 5760 input samples become 1920 output samples, or 3840 bytes: exactly one frame with
        // nothing left over, so the server's total after round k is k.
        sendOneFrame();
        waitForFrames(0, k);
    }
    clock_.advance(14s);  // t = 59 s
    QTest::qWait(100);
    EXPECT_EQ(pings(), 1);
    clock_.advance(1s);  // t = 60 s: 15 s since the frame at 45 s
    ASSERT_TRUE(QTest::qWaitFor([&] { return pings() == 2; }, kWaitMs));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return recorder_.logs().contains("🌐 💓 Keepalive ping sent (silence: 15s)"); }, kWaitMs));
}

TEST_F(LiveAudioStreamerTest, DroppedConnectionsReconnectWithGrowingDelaysOneSocketAtATime) {
    streamer_->start(live_.base(), kToken, {"en"});
    waitForSession(0);

    // Every reconnect here succeeds, yet the delays keep growing: a session start alone does not
    // reset them.
    const std::vector<int> delays = {1, 2, 4, 8, 16, 30};
    for (size_t i = 0; i < delays.size(); ++i) {
        SCOPED_TRACE(i);
        const int sessionsBefore = static_cast<int>(live_.sessions().size());
        live_.drop();
        const QString notice = QStringLiteral("Connection lost (");
        ASSERT_TRUE(recorder_.waitForCount([&](const auto& e) { return isError(e, notice); }, int(i) + 1));
        // Searched from the back to get the newest notice. The reference points into the events
        // vector and is valid only until another event is appended, so it is read before the next
        // wait.
        const auto& err =
            std::get<E::Error>(std::find_if(recorder_.events.rbegin(), recorder_.events.rend(), [&](const auto& e) {
                                   return isError(e, notice);
                               })->value);
        EXPECT_TRUE(err.text.endsWith(QStringLiteral("reconnecting in %1s…").arg(delays[i]))) << err.text.toStdString();

        // Stops 1 ms short of the delay, for example at 7999 ms when it is 8 s, so that the next
        // single millisecond must trigger the reconnect.
        clock_.advance(std::chrono::milliseconds(delays[i] * 1000 - 1));
        QTest::qWait(50);
        EXPECT_EQ(live_.sessions().size(), sessionsBefore) << "reconnected before the delay";
        clock_.advance(1ms);
        waitForSession(int(i) + 1);
    }
    // One lost connection, one reconnect; never two sockets open.
    EXPECT_EQ(recorder_.count([](const auto& e) { return isError(e, "Connection lost ("); }), int(delays.size()));
    // The server's own peak of simultaneously open sessions, which also catches a brief overlap
    // that polling could miss.
    EXPECT_EQ(live_.status().value("max_open").toInt(), 1);
    EXPECT_EQ(live_.sessions().size(), delays.size() + 1);
    const QStringList logs = recorder_.logs();
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const QString& l) {
        // The 16 s wait follows the fifth loss, so the attempt number in the log counts from 1.
        return l.startsWith("🌐 🔄 Disconnected (") && l.endsWith("), reconnecting in 16s (attempt #5)");
    }));
}

TEST_F(LiveAudioStreamerTest, AuthCloseRefreshesOnceReconnectsWithTheNewTokenAndResetsTheDelay) {
    // The server has to know the new token, or session 2 would be rejected.
    live_.addToken("renewed-token");
    int refreshes = 0;
    streamer_->setOnAuthNeeded([&refreshes]() -> QCoro::Task<std::optional<QString>> {
        ++refreshes;
        co_return QStringLiteral("renewed-token");
    });
    streamer_->start(live_.base(), kToken, {"en"});
    waitForSession(0);

    // One ordinary loss first, so the next delay would be 2 s without a reset.
    live_.drop();
    ASSERT_TRUE(recorder_.waitForCount([](const auto& e) { return isError(e, "Connection lost ("); }, 1));
    clock_.advance(1s);
    waitForSession(1);

    // Code 4001 is what makes the client ask for a new token instead of backing off as it does
    // after a plain drop.
    live_.close(4001, "Token expired");
    ASSERT_TRUE(
        recorder_.waitForCount([](const auto& e) { return e == E::error("Authentication expired, refreshing…"); }, 1));
    waitForSession(2);  // at once, without advancing the clock
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(live_.session(2).value("token").toString(), "renewed-token");
    EXPECT_TRUE(recorder_.logs().contains("🌐 🔑 Auth error (4001), attempting token refresh…"));

    live_.drop();
    ASSERT_TRUE(recorder_.waitForCount([](const auto& e) { return isError(e, "Connection lost ("); }, 2));
    EXPECT_TRUE(std::get<E::Error>(recorder_.events.back().value).text.endsWith("reconnecting in 1s…"));
    clock_.advance(1s);
    waitForSession(3);
    // The renewed token is kept for later reconnects; the one passed to start() is not used again.
    EXPECT_EQ(live_.session(3).value("token").toString(), "renewed-token");
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(live_.status().value("max_open").toInt(), 1);
}

TEST_F(LiveAudioStreamerTest, RenewedTokenRefusedAgainBacksOffInsteadOfRetryingAtOnce) {
    int refreshes = 0;
    streamer_->setOnAuthNeeded([&refreshes]() -> QCoro::Task<std::optional<QString>> {
        ++refreshes;
        // This token is never added to the server, so each session opened with it is rejected.
        co_return QStringLiteral("still-refused");
    });
    streamer_->start(live_.base(), kToken, {"en"});
    waitForSession(0);

    live_.close(4001, "Token expired");
    ASSERT_TRUE(recorder_.waitForCount([](const auto& e) { return isError(e, "Connection lost ("); }, 1));
    EXPECT_TRUE(std::get<E::Error>(recorder_.events.back().value).text.endsWith("reconnecting in 1s…"));
    EXPECT_EQ(refreshes, 1);
    // A rejected session still counts: session 0 plus the immediate retry with the new token.
    EXPECT_EQ(live_.sessions().size(), 2);
    EXPECT_TRUE(live_.session(1).value("rejected_token").toBool());

    // After the back-off: refused once more, one more refresh, and a longer wait.
    clock_.advance(1s);
    ASSERT_TRUE(recorder_.waitForCount([](const auto& e) { return isError(e, "Connection lost ("); }, 2));
    // A refresh whose token is refused does not reset the delay, so it doubles from 1 s to 2 s.
    EXPECT_TRUE(std::get<E::Error>(recorder_.events.back().value).text.endsWith("reconnecting in 2s…"));
    EXPECT_EQ(refreshes, 2);
    // Two more: the retry after 1 s, and another at once after the second refresh.
    EXPECT_EQ(live_.sessions().size(), 4);
    EXPECT_EQ(live_.status().value("max_open").toInt(), 1);
}

TEST_F(LiveAudioStreamerTest, FailedRefreshEndsTheStream) {
    // An empty optional tells the streamer that no new token could be had.
    streamer_->setOnAuthNeeded([]() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; });
    streamer_->start(live_.base(), kToken, {"en"});
    waitForSession(0);
    live_.close(4001, "Token expired");
    ASSERT_TRUE(recorder_.waitForCount(isDisconnected, 1));
    const size_t n = recorder_.events.size();
    // Keeps the indexes n - 3 and n - 2 below from wrapping around, as n is unsigned.
    ASSERT_GE(n, 3u);
    EXPECT_EQ(recorder_.events[n - 3], E::error("Authentication expired, refreshing…"));
    EXPECT_EQ(recorder_.events[n - 2], E::error("Authentication failed"));
    // Longer than the 30 s cap, so any reconnect still scheduled would have fired by now.
    clock_.advance(60s);
    QTest::qWait(100);
    EXPECT_EQ(live_.sessions().size(), 1);
}

TEST_F(LiveAudioStreamerTest, RefusedHandshakeBacksOff) {
    // The refusal comes as an HTTP answer before a WebSocket exists, so it counts as a handshake
    // but leaves no session. The first successful connection is therefore still session 0.
    live_.refuseNextHandshake(403);
    streamer_->start(live_.base(), kToken, {"en"});
    ASSERT_TRUE(recorder_.waitForCount([](const auto& e) { return isError(e, "Connection lost ("); }, 1));
    EXPECT_EQ(live_.handshakes(), 1);
    EXPECT_TRUE(live_.sessions().isEmpty());
    clock_.advance(1s);
    waitForSession(0);
}

TEST_F(LiveAudioStreamerTest, StartWithinTheCloseDelayKeepsTheNewConnectionAndIgnoresTheOldOne) {
    streamer_->start(live_.base(), kToken, {"en"});
    waitForSession(0);
    streamer_->stop();
    // Once the server has seen the end of stream, the old connection is inside its 500 ms close
    // delay, and it stays there because the clock is not moved.
    ASSERT_TRUE(QTest::qWaitFor([&] { return live_.session(0).value("end_of_stream").toBool(); }, kWaitMs));
    streamer_->start(live_.base(), kToken, {"en"});
    waitForSession(1);

    // Both are open now; only the new one is heard.
    const int before = recorder_.count([](const auto& e) { return std::holds_alternative<E::Partial>(e.value); });
    live_.send({QJsonObject{{"type", "partial"}, {"text", "hello"}, {"speaker", "1"}}});
    ASSERT_TRUE(
        recorder_.waitForCount([](const auto& e) { return std::holds_alternative<E::Partial>(e.value); }, before + 1));
    // Gives a second copy, delivered through the old connection, time to show up before the exact
    // count.
    QTest::qWait(100);
    EXPECT_EQ(recorder_.count([](const auto& e) { return std::holds_alternative<E::Partial>(e.value); }), before + 1);

    // Fires the close left over from stop(), which must hit session 0 and leave session 1 open.
    clock_.advance(500ms);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !live_.session(0).value("open").toBool(); }, kWaitMs));
    EXPECT_EQ(live_.session(0).value("client_close_code").toInt(), 1000);
    EXPECT_EQ(live_.session(0).value("client_close_reason").toString(), "Client stopped");
    QTest::qWait(100);
    EXPECT_TRUE(live_.session(1).value("open").toBool());
    EXPECT_EQ(recorder_.count(isDisconnected), 0) << "the old connection's close reached the owner";

    // Audio goes to the new connection.
    sendOneFrame();
    waitForFrames(1, 1);
    EXPECT_EQ(live_.session(0).value("frames").toInt(), 0);
}

TEST_F(LiveAudioStreamerTest, InvalidAddressReportsAndNeverConnects) {
    streamer_->start("not a server", kToken, {"en"});
    ASSERT_TRUE(recorder_.waitForCount([](const auto& e) { return e == E::error("Invalid WebSocket URL"); }, 1));
    // Sending audio with no connection must neither fail nor cause one to be opened.
    sendOneFrame();
    clock_.advance(60s);
    QTest::qWait(100);
    EXPECT_TRUE(live_.sessions().isEmpty());
    EXPECT_TRUE(recorder_.logs().contains("🌐 ❌ Invalid WebSocket URL"));
    // Stop still ends it cleanly.
    streamer_->stop();
    ASSERT_TRUE(recorder_.waitForCount(isDisconnected, 1));
}

TEST_F(LiveAudioStreamerTest, StopDuringTokenRefreshNeverReconnectsWithItsResult) {
    int refreshes = 0;
    // The refresh finishes only when the test moves the clock; the first renews, the second fails.
    streamer_->setOnAuthNeeded([this, &refreshes]() -> QCoro::Task<std::optional<QString>> {
        // Fixes which call this is before the coroutine suspends, so that its result does not
        // depend on the counter's later value.
        const int n = ++refreshes;
        co_await clock_.sleep(10s);
        if (n == 1) co_return kToken;
        co_return std::nullopt;
    });
    streamer_->start(live_.base(), kToken, {"en"});
    waitForSession(0);

    // Stopped while the refresh runs: closed at once, and the token it returns is not used.
    live_.close(4001, "Token expired");
    // Once the counter has moved, the refresh is suspended on the manual clock, and stop() is
    // certain to fall in the middle of it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return refreshes == 1; }, kWaitMs));
    streamer_->stop();
    // The clock is not advanced: the server has already closed the socket, so there is no 500 ms
    // delay to wait for.
    ASSERT_TRUE(recorder_.waitForCount(isDisconnected, 1));
    clock_.advance(10s);
    QTest::qWait(100);
    EXPECT_EQ(live_.sessions().size(), 1);

    // Stopped and started again while the refresh runs: its failure does not end the new stream.
    streamer_->start(live_.base(), kToken, {"en"});
    waitForSession(1);
    live_.close(4001, "Token expired");
    ASSERT_TRUE(QTest::qWaitFor([&] { return refreshes == 2; }, kWaitMs));
    streamer_->stop();
    streamer_->start(live_.base(), kToken, {"en"});
    waitForSession(2);
    // Completes the second refresh, which returns nothing. It belongs to the stopped stream, so
    // session 2 must stay open and no authentication error may be reported.
    clock_.advance(10s);
    QTest::qWait(100);
    EXPECT_EQ(live_.sessions().size(), 3);
    EXPECT_TRUE(live_.session(2).value("open").toBool());
    EXPECT_EQ(recorder_.count([](const auto& e) { return e == E::error("Authentication failed"); }), 0);
    sendOneFrame();
    waitForFrames(2, 1);
    // The server had closed each old session before the restart, so unlike a restart within the
    // close delay no two overlap.
    EXPECT_EQ(live_.status().value("max_open").toInt(), 1);
}
