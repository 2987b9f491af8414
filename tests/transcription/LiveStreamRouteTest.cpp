// The devserver's live stream route checks what the app sends; these cases make
// sure its checks can fail, so that the streamer tests' "no violations" means something.
#include <gtest/gtest.h>

#include <QTest>
#include <QWebSocket>

#include "LiveServer.h"

namespace {

// Drives the stream route with a bare WebSocket, so a case can send frames in the wrong order or
// of the wrong size. Each case goes through exchange(), which returns the close code, and is then
// compared with the session record kept by the server. Records are looked up by the index of the
// case, so each case must open exactly one session.
constexpr int kWaitMs = 10'000;

class LiveStreamRouteTest : public mr::test::DevServerTest {
protected:
    // Opens a raw socket, sends the given frames once open, and waits until the server closes it.
    int exchange(const QString& token, const std::vector<std::pair<bool, QByteArray>>& frames) {
        QWebSocket socket;
        // Both handlers are connected before open(), so neither signal can be missed, and the
        // frames go out only after the handshake.
        QObject::connect(&socket, &QWebSocket::connected, [&] {
            for (const auto& [binary, payload] : frames) {
                if (binary) {
                    socket.sendBinaryMessage(payload);
                } else {
                    socket.sendTextMessage(QString::fromUtf8(payload));
                }
            }
        });
        bool closed = false;
        QObject::connect(&socket, &QWebSocket::disconnected, [&] { closed = true; });
        socket.open(QUrl(live_.base().replace("http://", "ws://") + "/api/live/stream?token=" + token));
        // If the server never closes, this fails after kWaitMs but does not return, so the caller
        // still gets to compare the close code.
        EXPECT_TRUE(QTest::qWaitFor([&] { return closed; }, kWaitMs));
        return static_cast<int>(socket.closeCode());
    }

    LiveServer live_{server()};
};

}  // namespace

TEST_F(LiveStreamRouteTest, RejectsWhatTheProtocolForbids) {
    live_.addToken("good");
    const QByteArray opening = R"({"language_hints":["af","en"]})";
    struct Case {
        const char* name;
        QString token;
        std::vector<std::pair<bool, QByteArray>> frames;
        int closeCode;
        QString violation;  // empty: none recorded
    };
    // The audio-first frame has the full 3840 bytes, so only its place is wrong; the short frame
    // follows a valid opening, so only its size is.
    const std::vector<Case> cases = {
        {"unknown token", "bad", {}, 4001, ""},
        {"opening frame without hints",
         "good",
         {{false, R"({"hints":[]})"}},
         1008,
         "Expected {\"language_hints\": [...]} first"},
        {"audio first", "good", {{true, QByteArray(3840, '\0')}}, 1008, "Audio before the opening frame"},
        {"short frame",
         "good",
         {{false, opening}, {true, QByteArray(3839, '\0')}},
         1008,
         "Frames must be 3840 bytes, got 3839"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(c.token, c.frames), c.closeCode);
        const QJsonObject session = live_.session(static_cast<int>(i));
        EXPECT_EQ(session.value("rejected_token").toBool(), c.closeCode == 4001);
        EXPECT_EQ(session.value("violations").toArray(),
                  c.violation.isEmpty() ? QJsonArray() : QJsonArray({c.violation}));
    }
    EXPECT_EQ(live_.openCount(), 0);
}
