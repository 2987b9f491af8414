// The meeting transcript stream against the devserver's event stream: the request,
// which lines count, the merge rules, the final and the retried failures.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include "account/HttpClient.h"
#include "platform/Clock.h"
#include "support/MeetingLiveServer.h"
#include "support/QtPrinters.h"
#include "transcription/LiveTranscriptManager.h"

using namespace std::chrono_literals;
using mr::LiveTranscriptManager;
using mr::SSEConnectionStatus;
using mr::TranscriptSegment;
using mr::test::MeetingLiveServer;

namespace {

// Runs a LiveTranscriptManager against a devserver over real HTTP, while its retry delay runs on a
// clock that the tests move by hand. Events go in through live_, and the outcome is read from the
// manager's status, rows and the clock's pending timers. waitFor() turns the Qt event loop until
// the network has delivered, whereas only clock_.advance() lets a retry fall due. Where nothing
// may happen, a test sends a marker event or waits a short real time before it looks.
constexpr int kWaitMs = 10'000;

QJsonObject piece(const QString& speaker, const QString& text) { return {{"speaker", speaker}, {"text", text}}; }

// The start time is handed on as plain text, so the retry test can use "t1" to "t4" in place of
// real times.
QJsonObject piece(const QString& speaker, const QString& text, const QString& start) {
    return {{"speaker", speaker}, {"text", text}, {"absolute_start_time", start}};
}

class LiveTranscriptManagerTest : public mr::test::DevServerTest {
protected:
    void SetUp() override {
        DevServerTest::SetUp();
        live_.addMeeting("M1");
        token_ = live_.sessionToken();
    }
    // Ends the stream and any pending retry before the base fixture is torn down, so that neither
    // runs on past the test.
    void TearDown() override {
        manager_.disconnect();
        DevServerTest::TearDown();
    }

    void connectM1() { manager_.connect("M1", live_.base(), token_); }
    bool waitFor(const std::function<bool()>& done) { return QTest::qWaitFor(done, kWaitMs); }
    // Polls the current status, so it suits states that last and not one that is merely passed
    // through. An error has to match in its message too.
    bool waitForStatus(const SSEConnectionStatus& status) {
        return waitFor([&] { return manager_.connectionStatus() == status; });
    }
    // Pieces merged into the last row do not raise the count, so wait on texts() instead when the
    // awaited piece only extends a row.
    bool waitForRows(qsizetype rows) { return waitFor([&] { return manager_.segments().size() == rows; }); }
    // Connected, with the server's stream open and ready for events.
    void connectAndWaitOpen() {
        // A failed ASSERT in here leaves only this helper; the calling test carries on.
        connectM1();
        ASSERT_TRUE(waitForStatus(SSEConnectionStatus::connected()));
        ASSERT_TRUE(waitFor([&] { return live_.openStreams() == 1; }));
    }
    QStringList texts() const {
        QStringList out;
        for (const TranscriptSegment& s : manager_.segments()) out << s.text;
        return out;
    }
    // Counts since the last server().clearRequests(), so a test that connects for several cases
    // clears before each.
    int requestCount() { return static_cast<int>(live_.requests("M1").size()); }

    MeetingLiveServer live_{server()};
    // Read at each connectM1(), so a test can replace it between connections.
    QString token_;
    mr::ManualClock clock_;
    // Built on clock_, so it is declared after it and destroyed before it.
    LiveTranscriptManager manager_{clock_, mr::http::network()};
};

TEST_F(LiveTranscriptManagerTest, RequestsTheMeetingStreamWithBothHeadersWhateverSlashesTheBaseHas) {
    for (const QString& base : {live_.base(), live_.base() + "/", live_.base() + "//"}) {
        SCOPED_TRACE(base.toStdString());
        // Without this the second base would also find the first one's request, and the count of 1
        // would fail.
        server().clearRequests();
        manager_.connect("M1", base, token_);
        // connect() sets this status before it returns; the answer can only come once the event
        // loop turns.
        EXPECT_EQ(manager_.connectionStatus(), SSEConnectionStatus::connecting());
        ASSERT_TRUE(waitForStatus(SSEConnectionStatus::connected()));
        const QJsonArray requests = server().requests();
        ASSERT_EQ(requests.size(), 1);
        const QJsonObject request = requests.at(0).toObject();
        EXPECT_EQ(request.value("raw_path").toString(), "/api/meetings/M1/live");
        EXPECT_EQ(request.value("query").toString(), "");
        const QJsonObject headers = request.value("headers").toObject();
        EXPECT_EQ(headers.value("accept").toString(), "text/event-stream");
        EXPECT_EQ(headers.value("authorization").toString(), "Bearer " + token_);
        manager_.disconnect();
    }
}

TEST_F(LiveTranscriptManagerTest, SendsTheIdAsOneSegmentAndRefusesIdsAndBasesThatMakeNoAddress) {
    // An id with "/" or "?" stays one path segment, so the token never goes elsewhere.
    manager_.connect("a/../b?x=1", live_.base(), token_);
    ASSERT_TRUE(waitForStatus(SSEConnectionStatus::error("HTTP 404")));
    const QJsonArray requests = server().requests();
    ASSERT_EQ(requests.size(), 1);
    // "a/../b?x=1" becomes "a%2F..%2Fb%3Fx%3D1". The dots stay as they are, but with the slashes
    // encoded ".." is no longer a segment of its own.
    EXPECT_EQ(requests.at(0).toObject().value("raw_path").toString(), "/api/meetings/a%2F..%2Fb%3Fx%3D1/live");

    server().clearRequests();
    // "." and ".." are refused outright because percent-encoding leaves dots alone, so as whole
    // segments they could still be resolved away and change the path.
    const std::vector<std::pair<QString, QString>> invalid = {
        {"", live_.base()}, {".", live_.base()}, {"..", live_.base()}, {"M1", "not an address"}, {"M1", ""}};
    for (const auto& [id, base] : invalid) {
        SCOPED_TRACE((id + " on " + base).toStdString());
        manager_.connect(id, base, token_);
        // The error is there as soon as connect() returns, and with no timer pending it is final.
        EXPECT_EQ(manager_.connectionStatus(), SSEConnectionStatus::error("Invalid URL"));
        EXPECT_EQ(clock_.pendingTimers(), 0);
    }
    // Gives a request that was sent after all the time to reach the server before the count is
    // read.
    QTest::qWait(50);
    EXPECT_EQ(server().requests().size(), 0);
}

TEST_F(LiveTranscriptManagerTest, OnlyDataLinesWithTheirSpaceAreEventsAndOneSpeakerGrowsOneRow) {
    connectAndWaitOpen();
    const QJsonObject a = MeetingLiveServer::transcript(piece("1", "A"));
    const QByteArray aJson = QJsonDocument(a).toJson(QJsonDocument::Compact);
    // Two of these lines carry a valid transcript and would add a row "A" if the match were
    // looser: "data:" lacks the space and "Data: " has a capital.
    live_.send({"event: transcript\n", ": a comment\n", "\n", "data:" + QString::fromUtf8(aJson) + "\n",
                "id: 7\n", "retry: 10\n", "Data: " + QString::fromUtf8(aJson) + "\n"});
    // A marker event after the ignored lines shows they have all been read.
    live_.send({QJsonObject{{"type", "status"}, {"status", "in_meeting"}}});
    ASSERT_TRUE(waitFor([&] { return manager_.meetingStatus() == "in_meeting"; }));
    EXPECT_TRUE(manager_.segments().isEmpty());

    // A line split across writes and a CRLF line end still make one event; then the merge rules.
    live_.send({"data: {\"type\":\"transcript\",", "\"segments\":[{\"speaker\":\"1\",\"text\":\"A\"}]}\r\n"});
    live_.send({MeetingLiveServer::transcript(piece("1", "B"))});
    // Waits for the text and not for a row count: there is already one row after "A", before "B"
    // has been joined to it with a space.
    ASSERT_TRUE(waitFor([&] { return texts() == QStringList{"A B"}; })) << texts().join('|').toStdString();
    live_.send({MeetingLiveServer::transcript(piece("2", "C")), MeetingLiveServer::transcript(piece("1", "D"))});
    ASSERT_TRUE(waitForRows(3));
    // "D" comes from speaker 1 again, but "C" stands in between, so it opens a new row and does
    // not join "A B". Only the last row can grow.
    EXPECT_EQ(texts(), (QStringList{"A B", "C", "D"}));
    std::vector<int64_t> ids;
    for (const TranscriptSegment& s : manager_.segments()) ids.push_back(s.id);
    // Ids follow the order of the rows from 0; merging "B" into row 0 used none up.
    EXPECT_EQ(ids, (std::vector<int64_t>{0, 1, 2}));
    EXPECT_EQ(manager_.segments().at(1).speaker, "2");
}

TEST_F(LiveTranscriptManagerTest, RowsTakeSpeakerNameAndTimeByTheirRules) {
    connectAndWaitOpen();
    // Sent as one batch whose last event, the "recording" status, shows that all before it has
    // been read. Neighbouring valid pieces have different speakers, so none of them merge and each
    // gets its own row.
    live_.send({
        QJsonObject{{"type", "transcript"}, {"segments", QJsonArray{QJsonObject{{"text", "no speaker"}}}}},
        MeetingLiveServer::transcript(piece("1", "before names", "2026-01-05T09:00:01Z")),
        QJsonObject{{"type", "speaker_names"}, {"names", QJsonObject{{"1", "Alice"}, {"2", "Bram"}}}},
        MeetingLiveServer::transcript(piece("2", "named")),
        MeetingLiveServer::transcript(QJsonObject{{"speaker", "1"}, {"text", "own name"}, {"display_name", "Dr. A"}}),
        MeetingLiveServer::transcript(QJsonObject{{"speaker", "2"}, {"text", "numeric time"}, {"absolute_start_time", 12.5}}),
        // Ignored: not JSON, no object, no text type, names not all texts, segments not all objects, other types.
        "data: not json\n\n",
        "data: [1, 2]\n\n",
        QJsonObject{{"type", 3}},
        QJsonObject{{"type", "speaker_names"}, {"names", QJsonObject{{"1", "X"}, {"2", 2}}}},
        QJsonObject{{"type", "transcript"}, {"segments", QJsonArray{QJsonObject{{"speaker", "9"}}, 5}}},
        QJsonObject{{"type", "Transcript"}, {"segments", QJsonArray{piece("9", "wrong case")}}},
        QJsonObject{{"type", "status"}, {"status", "recording"}},
    });
    ASSERT_TRUE(waitFor([&] { return manager_.meetingStatus() == "recording"; }));
    const QList<TranscriptSegment>& rows = manager_.segments();
    ASSERT_EQ(rows.size(), 5) << texts().join('|').toStdString();
    // The display name is the piece's own display_name, else the name known for the speaker when
    // the piece arrives, else the speaker itself. So row 1 stays "1" although "Alice" is announced
    // just after it, and in row 3 "Dr. A" wins over "Alice". A start time counts only as text, so
    // 12.5 leaves row 4 without one.
    const std::vector<TranscriptSegment> expected = {
        {0, "unknown", "unknown", "no speaker", std::nullopt},
        {1, "1", "1", "before names", "2026-01-05T09:00:01Z"},
        {2, "2", "Bram", "named", std::nullopt},
        {3, "1", "Dr. A", "own name", std::nullopt},
        {4, "2", "Bram", "numeric time", std::nullopt},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows.at(i), expected[i]) << rows.at(i).displayName.toStdString() << " / "
                                           << rows.at(i).text.toStdString();
    }
    // One value in the second speaker_names event is a number, so the whole event is dropped and
    // "X" does not replace "Alice".
    EXPECT_EQ(manager_.speakerNames(), (QMap<QString, QString>{{"1", "Alice"}, {"2", "Bram"}}));
}

TEST_F(LiveTranscriptManagerTest, AnAnswerOtherThan200IsFinal) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString error;
    };
    // The cases share their state: token_ stays invalid after the first one, so the other two rely
    // on refuse() answering ahead of the token check.
    const std::vector<Case> cases = {
        {"expired token", [&] { token_ = "not-a-token"; }, "HTTP 401"},
        {"server error", [&] { live_.refuse("M1", 503); }, "HTTP 503"},
        {"unknown meeting", [&] { live_.refuse("M1", 404); }, "HTTP 404"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().clearRequests();
        c.arrange();
        connectM1();
        ASSERT_TRUE(waitForStatus(SSEConnectionStatus::error(c.error)));
        EXPECT_EQ(clock_.pendingTimers(), 0);
        // Ten seconds is well past the three-second retry delay, and the real wait after it lets a
        // stray request arrive and be counted.
        clock_.advance(10s);
        QTest::qWait(100);
        EXPECT_EQ(requestCount(), 1);
        EXPECT_EQ(manager_.connectionStatus(), SSEConnectionStatus::error(c.error));
    }
}

TEST_F(LiveTranscriptManagerTest, ADroppedStreamIsRetriedAfterThreeSecondsKeepingItsRowsOnce) {
    connectAndWaitOpen();
    live_.send({MeetingLiveServer::transcript(piece("1", "Hello", "t1")),
                MeetingLiveServer::transcript(piece("1", "there", "t2")),
                MeetingLiveServer::transcript(piece("2", "Hi", "t3"))});
    // Three pieces give two rows, as "Hello" and "there" both come from speaker 1.
    ASSERT_TRUE(waitForRows(2));

    live_.drop();
    ASSERT_TRUE(waitFor([&] { return manager_.connectionStatus().isError(); }));
    const QString dropText = manager_.connectionStatus().errorMessage();
    EXPECT_FALSE(dropText.isEmpty());
    // "HTTP " marks an answer with a bad status, which is final. A broken stream reports the
    // transport's own message and is retried.
    EXPECT_FALSE(dropText.startsWith("HTTP "));
    EXPECT_EQ(clock_.pendingTimers(), 1);

    // Stops 100 ms short of the delay: no second request yet, and the error stays visible
    // meanwhile. The 100 ms further down complete the 3 s and fire the timer.
    clock_.advance(2900ms);
    QTest::qWait(100);
    EXPECT_EQ(requestCount(), 1);
    EXPECT_EQ(manager_.connectionStatus(), SSEConnectionStatus::error(dropText));

    clock_.advance(100ms);
    ASSERT_TRUE(waitForStatus(SSEConnectionStatus::connected()));
    EXPECT_EQ(requestCount(), 2);
    // The server replays the transcript on the new stream; only the new piece adds a row.
    live_.send({MeetingLiveServer::transcript(piece("3", "Back", "t4"))});
    ASSERT_TRUE(waitForRows(3));
    EXPECT_EQ(texts(), (QStringList{"Hello there", "Hi", "Back"}));
    // Id 2 shows that the replayed pieces used up no ids: the rows before "Back" still hold 0 and
    // 1.
    EXPECT_EQ(manager_.segments().last().id, 2);
}

TEST_F(LiveTranscriptManagerTest, ATransportFailureBeforeAnyAnswerIsRetriedWithoutLimit) {
    // Nothing listens on a port that was just given up.
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(listener.serverPort());
    listener.close();
    manager_.connect("M1", base, token_);
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(waitFor([&] { return clock_.pendingTimers() == 1; }));
        EXPECT_TRUE(manager_.connectionStatus().isError());
        EXPECT_FALSE(manager_.connectionStatus().errorMessage().isEmpty());
        // Fires the timer and so starts the next attempt. No timer is pending until that attempt
        // has failed too, which is what the wait at the top of the loop looks for.
        clock_.advance(3s);
    }
}

TEST_F(LiveTranscriptManagerTest, DisconnectWithinTheRetryDelayPreventsTheRetry) {
    connectAndWaitOpen();
    live_.send({MeetingLiveServer::transcript(piece("1", "kept"))});
    ASSERT_TRUE(waitForRows(1));
    live_.drop();
    ASSERT_TRUE(waitFor([&] { return manager_.connectionStatus().isError(); }));
    // One of the three seconds has passed, so the retry is still pending when disconnect() has to
    // cancel it.
    clock_.advance(1s);
    manager_.disconnect();
    EXPECT_EQ(manager_.connectionStatus(), SSEConnectionStatus::disconnected());
    EXPECT_EQ(clock_.pendingTimers(), 0);
    clock_.advance(10s);
    QTest::qWait(100);
    EXPECT_EQ(requestCount(), 1);
    // disconnect() leaves the rows in place; a new connect() is what clears them.
    EXPECT_EQ(texts(), QStringList{"kept"});
}

TEST_F(LiveTranscriptManagerTest, ABodyThatEndsLeavesItDisconnectedWithoutRetry) {
    connectAndWaitOpen();
    // The last line has no line end: the end of the body ends it.
    live_.send({MeetingLiveServer::transcript(piece("1", "first")),
                "data: {\"type\":\"transcript\",\"segments\":[{\"speaker\":\"2\",\"text\":\"last\"}]}"});
    // end() finishes the body in good order, unlike drop(), which breaks it off and leads to a
    // retry.
    live_.end();
    ASSERT_TRUE(waitForStatus(SSEConnectionStatus::disconnected()));
    // No wait is needed here: the unfinished last line is handled before the status turns to
    // disconnected.
    EXPECT_EQ(texts(), (QStringList{"first", "last"}));
    EXPECT_EQ(clock_.pendingTimers(), 0);
    clock_.advance(10s);
    QTest::qWait(100);
    EXPECT_EQ(requestCount(), 1);
}

TEST_F(LiveTranscriptManagerTest, ConnectWhileConnectedStartsAfreshOnANewStream) {
    // Without a replay the new stream brings only what is sent on it, so an old row that turned up
    // could only be a leftover.
    live_.setReplay(false);
    connectAndWaitOpen();
    live_.send({MeetingLiveServer::transcript(piece("1", "old")), MeetingLiveServer::transcript(piece("2", "older"))});
    ASSERT_TRUE(waitForRows(2));
    // Set up after the first rows are in, so it counts only what the second connect does: one
    // signal for both rows going.
    QSignalSpy cleared(&manager_, &LiveTranscriptManager::segmentsChanged);

    connectM1();
    EXPECT_TRUE(manager_.segments().isEmpty());
    EXPECT_EQ(cleared.count(), 1);
    EXPECT_EQ(manager_.connectionStatus(), SSEConnectionStatus::connecting());
    ASSERT_TRUE(waitForStatus(SSEConnectionStatus::connected()));
    // The client's status alone does not show that the server has seen the old stream close. Both
    // are checked before the next event is sent, so that it goes to the new stream.
    ASSERT_TRUE(waitFor([&] {
        const QJsonArray streams = live_.streams();
        return streams.size() == 2 && streams.at(0).toObject().value("ended_by").toString() == "client" &&
               streams.at(1).toObject().value("open").toBool();
    }));
    live_.send({MeetingLiveServer::transcript(piece("2", "new"))});
    ASSERT_TRUE(waitForRows(1));
    // Numbering starts again at 0 after connect(), whereas a retry numbers on.
    EXPECT_EQ(manager_.segments().at(0).id, 0);
    EXPECT_EQ(manager_.segments().at(0).text, "new");
}

}  // namespace
