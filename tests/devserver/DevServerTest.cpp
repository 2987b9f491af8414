// The devserver skeleton over real HTTP: scripted answers, queues, delays,
// dropped connections, the request log and reset.
#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "support/DevServer.h"

using namespace std::chrono_literals;
using mr::test::HttpCall;
using mr::test::HttpResult;

namespace {

// Lets a script be written as one expression, nested objects included. A key given twice keeps its
// last value.
QJsonObject object(std::initializer_list<QPair<QString, QJsonValue>> fields) {
    QJsonObject o;
    for (const auto& [key, value] : fields) o.insert(key, value);
    return o;
}

// Converted so that a failed comparison prints readable text. A missing or non-string value
// becomes an empty string.
std::string text(const QJsonValue& v) { return v.toString().toStdString(); }

QByteArray json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

class DevServerSkeleton : public mr::test::DevServerTest {
protected:
    // The server is on loopback, so a proxy configured on the machine must not come between.
    DevServerSkeleton() { nam.setProxy(QNetworkProxy::NoProxy); }

    // Blocks until the answer, an error or the timeout. The path may carry a query and
    // percent-encoding, which some tests check as sent. Status 0 in the result means that no HTTP
    // answer arrived.
    HttpResult send(const QByteArray& method, const QString& path, const QByteArray& body = {},
                    QList<QPair<QByteArray, QByteArray>> headers = {}, std::chrono::milliseconds timeout = 10s) {
        return mr::test::sendSync(nam, HttpCall{.method = method, .url = server().url(path), .body = body,
                                                .headers = std::move(headers), .timeout = timeout});
    }

    // The newest log entry, so it has to be read before the next send. With an empty log it gives
    // an empty object, whose fields all read as missing.
    QJsonObject lastRequest() {
        const QJsonArray all = server().requests();
        return all.isEmpty() ? QJsonObject() : all.last().toObject();
    }

    QNetworkAccessManager nam;
};

struct ScriptedCase {
    const char* name;
    QJsonObject script;
    QByteArray method;
    QString path;
    int status;
    QByteArray body;
    // Empty when the case does not check a header.
    QByteArray headerName;
    QByteArray headerValue;
    int realStatus;  // the next call, answered by the real handler
};

TEST_F(DevServerSkeleton, ScriptedAnswerIsServedOnceThenTheRealHandlerAnswers) {
    const ScriptedCase cases[] = {
        {"html 500",
         object({{"method", "GET"}, {"path", "/api/ping"}, {"status", 500}, {"body", "<html>boom</html>"},
                 {"headers", object({{"Content-Type", "text/html"}})}}),
         "GET", "/api/ping", 500, "<html>boom</html>", "Content-Type", "text/html", 200},
        {"429 json with Retry-After",
         object({{"method", "get"}, {"path", "/api/ping"}, {"status", 429},
                 {"json", object({{"detail", "Too many"}})}, {"headers", object({{"Retry-After", "30"}})}}),
         "GET", "/api/ping", 429, R"({"detail": "Too many"})", "Retry-After", "30", 200},
        {"default content type of a json answer",
         object({{"method", "GET"}, {"path", "/api/ping"}, {"status", 401}, {"json", object({{"detail", "no"}})}}),
         "GET", "/api/ping", 401, R"({"detail": "no"})", "Content-Type", "application/json", 200},
        {"path prefix",
         object({{"method", "POST"}, {"path", "/api/ping/*"}, {"status", 201}, {"json", object({{"id", "r1"}})}}),
         "POST", "/api/ping/echo", 201, R"({"id": "r1"})", "", "", 200},
        {"any method, status only", object({{"method", "*"}, {"path", "/api/ping"}, {"status", 204}}), "DELETE",
         "/api/ping", 204, "", "", "", 405},
        {"endpoint without a handler", object({{"method", "GET"}, {"path", "/api/ping/unrouted"}, {"body", "here"}}),
         "GET", "/api/ping/unrouted", 200, "here", "Content-Type", "text/plain; charset=utf-8", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A script left over from a failed case would otherwise answer the next one.
        server().reset();
        server().script(c.script);

        const HttpResult scripted = send(c.method, c.path, "x");
        EXPECT_EQ(scripted.status, c.status);
        // Compared byte for byte, so the JSON texts in the table carry the server's own spacing,
        // with a blank after each colon.
        EXPECT_EQ(scripted.body.toStdString(), c.body.toStdString());
        if (!c.headerName.isEmpty()) {
            EXPECT_EQ(scripted.header(c.headerName).toStdString(), c.headerValue.toStdString());
        }
        EXPECT_TRUE(lastRequest()["scripted"].toBool());

        // The identical call again. A script without "times" is used up by one answer, so this one
        // has to reach the real handler.
        const HttpResult real = send(c.method, c.path, "x");
        EXPECT_EQ(real.status, c.realStatus);
        EXPECT_FALSE(lastRequest()["scripted"].toBool());
        EXPECT_EQ(lastRequest()["status"].toInt(), c.realStatus);
        EXPECT_TRUE(server().pendingScripts().isEmpty());
    }
}

TEST_F(DevServerSkeleton, QueuedScriptsApplyInOrderToTheirEndpointOnly) {
    server().script(QJsonArray{
        object({{"method", "GET"}, {"path", "/api/ping"}, {"status", 503}}),
        object({{"method", "POST"}, {"path", "/api/ping"}, {"status", 500}}),
        object({{"method", "GET"}, {"path", "/api/ping"}, {"status", 429}, {"times", 2}}),
    });
    // Queued by a second call, so it must line up behind the scripts of the batch above instead of
    // replacing them.
    server().script(object({{"method", "GET"}, {"path", "/api/ping"}, {"status", 502}}));

    QList<int> statuses;
    for (int i = 0; i < 5; ++i) statuses << send("GET", "/api/ping").status;
    // The first script serves one call, the next GET script two, the one queued last one more, and
    // the fifth call finds none left. The POST script standing between them is passed over and
    // stays pending.
    EXPECT_EQ(statuses, (QList<int>{503, 429, 429, 502, 200}));

    const QJsonArray pending = server().pendingScripts();
    ASSERT_EQ(pending.size(), 1);
    EXPECT_EQ(text(pending[0]["method"]), "POST");
}

TEST_F(DevServerSkeleton, UnlimitedScriptAppliesUntilReset) {
    server().script(object({{"method", "GET"}, {"path", "/api/ping"}, {"status", 503}, {"times", -1}}));
    // A script used up by its first answer would give 200 from the second call on.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(send("GET", "/api/ping").status, 503);
    server().reset();
    EXPECT_EQ(send("GET", "/api/ping").status, 200);
}

struct DelayCase {
    const char* name;
    // Merged into the base script; when empty, the script only delays and the real handler
    // answers.
    QJsonObject extra;
    int status;  // 0: dropped
};

TEST_F(DevServerSkeleton, DelayHoldsTheAnswerBackThenAnswersAsScripted) {
    constexpr double delaySeconds = 0.6;
    const DelayCase cases[] = {
        {"slow real answer", {}, 200},
        {"slow scripted status", object({{"status", 504}}), 504},
        {"slow drop", object({{"drop", true}, {"times", -1}}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject script = object({{"method", "GET"}, {"path", "/api/ping"}, {"delay", delaySeconds}});
        for (auto it = c.extra.begin(); it != c.extra.end(); ++it) script.insert(it.key(), it.value());
        server().script(script);

        // Started after the script is queued, so that only the request itself is timed.
        QElapsedTimer elapsed;
        elapsed.start();
        const HttpResult r = send("GET", "/api/ping");
        // Only a lower bound: 580 ms, which leaves 20 ms for timer rounding. There is no upper
        // one, as a dropped request may be resent and wait again.
        EXPECT_GE(elapsed.elapsed(), qint64(delaySeconds * 1000) - 20);
        EXPECT_EQ(r.status, c.status);
        // Shows that status 0 in the drop case came from the server's closing the connection and
        // not from the client giving up.
        EXPECT_FALSE(r.timedOut);
        // The unlimited drop would stay queued for ever; the other two scripts are already used up
        // here.
        server().clearScripts();
    }
}

TEST_F(DevServerSkeleton, ClientTimeoutShorterThanTheDelayGetsNoAnswer) {
    server().script(object({{"method", "GET"}, {"path", "/api/ping"}, {"delay", 30}}));
    const HttpResult r = send("GET", "/api/ping", {}, {}, 300ms);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    // The abandoned call has used up its script. The normal answer also shows that the server is
    // not stuck in the 30 s delay, which would outlast this call's own 10 s limit.
    EXPECT_EQ(send("GET", "/api/ping").status, 200);
}

// Qt's HTTP client silently resends a request whose connection closed before
// any answer, so a drop the client must see is scripted for every call
// ("times": -1) and cleared when the server should come back.
TEST_F(DevServerSkeleton, DropGivesANetworkErrorWithoutAnyStatus) {
    server().script(object({{"method", "GET"}, {"path", "/api/ping"}, {"drop", true}, {"times", -1}}));

    const HttpResult dropped = send("GET", "/api/ping");
    EXPECT_EQ(dropped.status, 0);
    EXPECT_EQ(dropped.error, QNetworkReply::RemoteHostClosedError);
    EXPECT_FALSE(dropped.timedOut);
    EXPECT_TRUE(dropped.body.isEmpty());

    // May hold several entries for the one call above, because of the resends. Each of them must
    // be marked as dropped and have no status.
    const QJsonArray seen = server().requests("GET", "/api/ping");
    ASSERT_FALSE(seen.isEmpty());
    for (const QJsonValue attempt : seen) {
        EXPECT_TRUE(attempt["dropped"].toBool());
        EXPECT_TRUE(attempt["status"].isNull());
    }

    server().clearScripts();
    EXPECT_EQ(send("GET", "/api/ping").status, 200);
}

TEST_F(DevServerSkeleton, DropAfterBytesCutsALargeBodyMidway) {
    constexpr int cutAt = 64 * 1024;
    // 8 MiB is 128 times the cut, so the connection breaks early in the upload.
    const QByteArray body(8 * 1024 * 1024, 'r');
    const QList<QPair<QByteArray, QByteArray>> headers{{"Content-Type", "application/octet-stream"}};
    server().script(
        object({{"method", "POST"}, {"path", "/api/ping/echo"}, {"drop_after_bytes", cutAt}, {"times", -1}}));

    const HttpResult cut = send("POST", "/api/ping/echo", body, headers);
    EXPECT_EQ(cut.status, 0);
    // Which error it is stays open here; it only has to be one.
    EXPECT_NE(cut.error, QNetworkReply::NoError);

    const QJsonArray seen = server().requests("POST", "/api/ping/echo");
    ASSERT_FALSE(seen.isEmpty());
    for (const QJsonValue attempt : seen) {
        // The logged size is what was read before the cut, not the length that the client
        // announced.
        EXPECT_EQ(attempt["body_size"].toInt(), cutAt);
        EXPECT_TRUE(attempt["dropped"].toBool());
    }

    server().clearScripts();
    // The same upload again once the script is gone: the full count shows that only the script
    // limited it.
    const HttpResult whole = send("POST", "/api/ping/echo", body, headers);
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.json()["bytes"].toInt(), body.size());
}

TEST_F(DevServerSkeleton, RequestLogRecordsMethodPathQueryAndHeaders) {
    // Kept in a variable because the logged body is later compared with exactly these bytes.
    const QByteArray body = json(object({{"meeting_url", "https://meet.example/abc"}, {"bot_name", "Bot"}}));
    send("POST", "/api/ping/echo?limit=200&x=%2F", body,
         {{"Authorization", "Bearer token-1"}, {"Content-Type", "application/json"}, {"X-Device-Id", "DEV-1"}});

    const QJsonObject entry = lastRequest();
    EXPECT_EQ(text(entry["method"]), "POST");
    EXPECT_EQ(text(entry["path"]), "/api/ping/echo");
    // The query is logged apart from the path and stays encoded: %2F is not turned into a slash.
    EXPECT_EQ(text(entry["query"]), "limit=200&x=%2F");
    const QJsonObject headers = entry["headers"].toObject();
    // Names are logged in lower case whatever the client sent, so lookups must use that form;
    // values are unchanged.
    EXPECT_EQ(text(headers["authorization"]), "Bearer token-1");
    EXPECT_EQ(text(headers["content-type"]), "application/json");
    EXPECT_EQ(text(headers["x-device-id"]), "DEV-1");
    EXPECT_EQ(text(entry["body"]), body.toStdString());
    EXPECT_EQ(entry["status"].toInt(), 200);
    EXPECT_GT(entry["time"].toDouble(), 0.0);

    // An encoded "/" inside a segment stays visible as sent.
    send("POST", "/api/ping/..%2Fauth%2Flogout/stop");
    EXPECT_EQ(text(lastRequest()["raw_path"]), "/api/ping/..%2Fauth%2Flogout/stop");
    // The decoded path keeps its ".." segment: it is decoded but not resolved, so the request
    // remains recognisable as a call below /api/ping.
    EXPECT_EQ(text(lastRequest()["path"]), "/api/ping/../auth/logout/stop");
}

TEST_F(DevServerSkeleton, RequestLogJoinsRepeatedHeaders) {
    // Qt's request API folds repeated headers itself, so this one is written by hand.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server().port());
    ASSERT_TRUE(socket.waitForConnected(5000));
    // "Connection: close" makes the server hang up after its answer, which is what ends the read
    // loop below.
    socket.write("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Multi: a\r\nX-Multi: b\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000)) answer += socket.readAll();
    // Picks up what arrived together with the disconnect, when the loop no longer runs.
    answer += socket.readAll();
    ASSERT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.toStdString();

    // Both values in the order sent, joined by a comma and a space.
    EXPECT_EQ(text(lastRequest()["headers"].toObject()["x-multi"]), "a, b");
}

struct BodyCase {
    const char* name;
    QByteArray contentType;
    QByteArray body;
    bool kept;
};

TEST_F(DevServerSkeleton, RequestLogKeepsSmallBodiesAndOnlyTheSizeOfOthers) {
    // Far below the size limit, so it is the content type alone that keeps this body out of the
    // log.
    const QByteArray multipart =
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
        "Content-Type: audio/wav\r\n\r\nRIFF....\r\n--XyZ--\r\n";
    // The limit is inclusive: 65536 bytes are kept, 65537 are not. The first text has five letters
    // but six bytes in UTF-8, so the sizes checked below are bytes and not characters.
    const BodyCase cases[] = {
        {"small text", "text/plain", "héllo", true},
        {"exactly 64 KiB", "application/octet-stream", QByteArray(64 * 1024, 'a'), true},
        {"over 64 KiB", "application/octet-stream", QByteArray(64 * 1024 + 1, 'a'), false},
        {"multipart", "multipart/form-data; boundary=XyZ", multipart, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResult r = send("POST", "/api/ping/echo", c.body, {{"Content-Type", c.contentType}});
        ASSERT_EQ(r.status, 200);
        // The logged body never hides it from the handler.
        EXPECT_EQ(r.json()["bytes"].toInt(), c.body.size());

        const QJsonObject entry = lastRequest();
        EXPECT_EQ(entry["body_size"].toInt(), c.body.size());
        if (c.kept) {
            EXPECT_EQ(text(entry["body"]), c.body.toStdString());
        } else {
            // Null, not an empty string, so that a body left out differs from an empty one.
            EXPECT_TRUE(entry["body"].isNull());
        }
    }
}

TEST_F(DevServerSkeleton, ResetClearsScriptsRequestLogAndFeatureState) {
    // The handler counts its calls. Reaching 2 gives the reset something to undo, and the last
    // call of the test must count 1 again.
    EXPECT_EQ(send("GET", "/api/ping").json()["pings"].toInt(), 1);
    EXPECT_EQ(send("GET", "/api/ping").json()["pings"].toInt(), 2);
    // Three uses, of which the call further down takes one, so two are still pending when the
    // reset has to remove them.
    server().script(object({{"method", "GET"}, {"path", "/api/ping"}, {"status", 500}, {"times", 3}}));

    server().clearRequests();
    EXPECT_TRUE(server().requests().isEmpty());
    EXPECT_EQ(server().pendingScripts().size(), 1) << "clearing the log keeps the scripts";

    send("GET", "/api/ping");
    server().reset();
    EXPECT_TRUE(server().requests().isEmpty());
    EXPECT_TRUE(server().pendingScripts().isEmpty());

    const HttpResult r = send("GET", "/api/ping");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["pings"].toInt(), 1);
}

// lastRequest() relies on this: if control calls were logged, the newest entry could be one of
// them and not the request under test.
TEST_F(DevServerSkeleton, ControlCallsAreNotLogged) {
    server().pendingScripts();
    server().call("GET", "/_control/health");
    EXPECT_TRUE(server().requests().isEmpty());
}

TEST_F(DevServerSkeleton, MalformedScriptsAreRejectedAndNothingIsQueued) {
    // Each script breaks one rule and is otherwise acceptable. Unknown fields are refused and not
    // ignored, so a typing error cannot quietly turn a failure script into a normal answer. For
    // "times", -1 is allowed elsewhere but 0 is not, as it would never apply.
    const std::pair<const char*, QJsonObject> cases[] = {
        {"no method", object({{"path", "/api/ping"}, {"status", 500}})},
        {"path without slash", object({{"method", "GET"}, {"path", "api/ping"}})},
        {"path with a query", object({{"method", "GET"}, {"path", "/api/ping?x=1"}})},
        {"misspelt field", object({{"method", "GET"}, {"path", "/api/ping"}, {"stauts", 500}})},
        {"body and json", object({{"method", "GET"}, {"path", "/api/ping"}, {"body", "a"}, {"json", 1}})},
        {"drop with a status", object({{"method", "GET"}, {"path", "/api/ping"}, {"drop", true}, {"status", 500}})},
        {"status out of range", object({{"method", "GET"}, {"path", "/api/ping"}, {"status", 700}})},
        {"status as text", object({{"method", "GET"}, {"path", "/api/ping"}, {"status", "500"}})},
        {"negative delay", object({{"method", "GET"}, {"path", "/api/ping"}, {"delay", -1}})},
        {"zero times", object({{"method", "GET"}, {"path", "/api/ping"}, {"status", 500}, {"times", 0}})},
        {"header value not text",
         object({{"method", "GET"}, {"path", "/api/ping"}, {"headers", object({{"Retry-After", 30}})}})},
        {"control API", object({{"method", "POST"}, {"path", "/_control/reset"}, {"status", 500}})},
        {"final status as interim", object({{"method", "GET"}, {"path", "/api/ping"}, {"interim", 200}})},
        {"unknown form", object({{"method", "GET"}, {"path", "/api/ping"}, {"form", "gzip"}})},
        {"drop with a form", object({{"method", "GET"}, {"path", "/api/ping"}, {"drop", true}, {"form", "close"}})},
    };
    for (const auto& [name, script] : cases) {
        SCOPED_TRACE(name);
        // Posted directly, so that the status and text of the refusal can be examined.
        const HttpResult r = server().call("POST", "/_control/script", QJsonDocument(script));
        EXPECT_EQ(r.status, 400);
        EXPECT_FALSE(r.json()["detail"].toString().isEmpty());
    }
    // One bad script in a batch queues none of them.
    const QJsonArray batch{object({{"method", "GET"}, {"path", "/api/ping"}, {"status", 500}}),
                           object({{"method", "GET"}, {"path", "/api/ping"}, {"times", 0}})};
    // The first script of the batch is valid, so the server has to check the whole batch before it
    // queues anything.
    EXPECT_EQ(server().call("POST", "/_control/script", QJsonDocument(batch)).status, 400);
    // Covers the single scripts above as well: none of them may have been queued.
    EXPECT_TRUE(server().pendingScripts().isEmpty());
}

TEST(DevServerStart, PrintsItsLoopbackAddressAndDemoAccountAndStopsCleanly) {
    mr::test::DevServer first;
    mr::test::DevServer second;
    mr::test::DevServer given({QStringLiteral("--demo-password"), QStringLiteral("given-secret")});
    // All three have to run at once for the comparisons below to mean anything.
    for (auto* s : {&first, &second, &given}) ASSERT_TRUE(s->isRunning()) << s->startError().toStdString();

    // Different ports let several instances run side by side.
    EXPECT_NE(first.port(), second.port());
    EXPECT_EQ(first.demoEmail().toStdString(), "demo@mirelvandost.test");
    EXPECT_GE(first.demoPassword().size(), 12);
    // Without the option each start makes up its own password; the third server shows that the
    // option replaces it.
    EXPECT_NE(first.demoPassword().toStdString(), second.demoPassword().toStdString());
    EXPECT_EQ(given.demoPassword().toStdString(), "given-secret");
    EXPECT_EQ(first.call("GET", "/_control/health").status, 200);

    // Bound to 127.0.0.1 itself, not to every address.
    QTcpSocket other;
    other.connectToHost(QHostAddress(QStringLiteral("127.0.0.2")), first.port());
    EXPECT_FALSE(other.waitForConnected(2000));

    EXPECT_TRUE(first.stop()) << "SIGTERM must end the server with exit code 0";
    // Status 0 means no answer, so the port is no longer served. The short timeout bounds the
    // wait.
    EXPECT_EQ(first.call("GET", "/_control/health", {}, 2s).status, 0);
}

}  // namespace
