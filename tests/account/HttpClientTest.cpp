/*
 * Checks how the HTTP helpers build URLs and how they report the outcome of a request. The
 * ServerBase tests work on strings and user defaults alone. The HttpClientTest cases mostly script
 * the test server, await http::send() and tell an answer, whatever its status, from a transport
 * error. Where the result alone cannot prove what was sent, they read the server's request log.
 */
#include "AccountTest.h"

#include "account/HttpClient.h"
#include "platform/BundleInfo.h"
#include "platform/UserDefaults.h"

#include <QJsonDocument>

namespace mr::test {
namespace {

using namespace std::chrono_literals;

struct BaseCase {
    const char* name;
    // An empty string is a stored override and differs from absent: it makes the URL invalid
    // instead of selecting the built-in base.
    std::optional<QString> override;  // absent: nothing stored under serverKey
    QString path;
    std::optional<QString> expected;  // absent: invalid URL
};

// The base rule needs no server and no secret store.
TEST(ServerBase, OverrideTrimmedAndParsedStrictly) {
    // Slashes are trimmed from both ends of the override and the path is then appended unchanged.
    // In the first case the base keeps its own "/api", so the result has "/api/api/auth/me". The
    // bad port is above 65535, the highest there is.
    const BaseCase cases[] = {
        {"slashes on both ends", "//http://127.0.0.1:9/api//", "/api/auth/me", "http://127.0.0.1:9/api/api/auth/me"},
        {"trailing slash", "https://example.test/", "/api/meetings", "https://example.test/api/meetings"},
        {"query kept in path", "http://h.test", "/api/transcriptions?limit=200", "http://h.test/api/transcriptions?limit=200"},
        {"spaces are not trimmed", " http://h.test", "/api/auth/me", std::nullopt},
        {"empty override", "", "/api/auth/me", std::nullopt},
        {"only slashes", "///", "/api/auth/me", std::nullopt},
        {"other scheme", "ftp://h.test", "/api/auth/me", std::nullopt},
        {"no host", "http://", "/api/auth/me", std::nullopt},
        {"no scheme", "h.test:8000", "/api/auth/me", std::nullopt},
        {"bad port", "http://h.test:99999", "/api/auth/me", std::nullopt},
    };
    for (const BaseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without an override, so one left by the case before cannot decide the
        // result.
        UserDefaults::clearForTesting();
        if (c.override) UserDefaults::set(AuthManager::serverKey, *c.override);
        const auto url = http::serverUrl(c.path);
        // Compares presence first and ends the test on a mismatch, which makes it valid to
        // dereference the expected value below.
        ASSERT_EQ(url.has_value(), c.expected.has_value()) << (url ? url->toString().toStdString() : "invalid");
        if (url) {
            EXPECT_EQ(url->toString(), *c.expected);
        }
    }
    // Removes the last case's override, both for the check below and for later tests.
    UserDefaults::clearForTesting();
    EXPECT_EQ(http::serverBase(), BundleInfo::serverBase()) << "without an override the built-in base is used";
}

TEST(ServerBase, PathSegmentCannotLeaveItsSegment) {
    // The slashes are escaped, so the text stays one segment and cannot climb to another path.
    EXPECT_EQ(http::pathSegment("../auth/logout"), QString("..%2Fauth%2Flogout"));
    EXPECT_EQ(http::pathSegment("a b?x=1#f"), QString("a%20b%3Fx%3D1%23f"));
    EXPECT_EQ(http::pathSegment("abc-123_~."), QString("abc-123_~."));
    // Dots are not escaped, so "." and ".." would still act as path steps, and an empty segment
    // would vanish between slashes; all three are refused with no value.
    for (const char* dots : {"", ".", ".."}) EXPECT_FALSE(http::pathSegment(dots).has_value()) << dots;
}

// Needs the server only, not the secret store.
class HttpClientTest : public DevServerTest {
protected:
    // A request still running here could reach into the next test.
    void TearDown() override { EXPECT_TRUE(waitForNoOutstandingRequests()); }
    // Runs the event loop until the task ends, which the network replies need in order to arrive.
    static http::Result await(QCoro::Task<http::Result>&& task) { return QCoro::waitFor(std::move(task)); }
    static int count(const QString& method, const QString& path) { return int(server().requests(method, path).size()); }
    static QJsonArray requests(const QString& method, const QString& path) { return server().requests(method, path); }
};

// Qt flags 4xx and 5xx as reply errors: they must still come back as answers.
TEST_F(HttpClientTest, StatusAndBodyOfErrorAnswers) {
    for (int status : {200, 204, 401, 404, 500, 503}) {
        SCOPED_TRACE(status);
        // A 204 answer has no body by definition, so none is scripted. The header is scripted as
        // "X-Probe" and read back as "x-probe" to show that the lookup ignores case.
        server().script(QJsonObject{{"method", "GET"}, {"path", "/api/probe"}, {"status", status},
                                    {"body", status == 204 ? "" : "body-text"}, {"headers", QJsonObject{{"X-Probe", "yes"}}}});
        http::Request request;
        request.url = server().url("/api/probe");
        const http::Result result = await(http::send(request));
        // result.error() is evaluated only when the assertion fails, so it is not read from a good
        // answer.
        ASSERT_TRUE(result.has_value()) << result.error().description.toStdString();
        EXPECT_EQ(result->status, status);
        EXPECT_EQ(result->body, status == 204 ? QByteArray() : QByteArray("body-text"));
        EXPECT_EQ(result->header("x-probe"), QByteArray("yes"));
    }
}

// Covers three ways to get no answer: a dropped connection, a late reply and a refused connection.
// Only the late one may set timedOut.
TEST_F(HttpClientTest, DropRefusalAndTimeOutAreTransportErrors) {
    server().script(QJsonObject{{"method", "GET"}, {"path", "/api/drop"}, {"drop", true}, {"times", -1}});
    http::Request dropped;
    dropped.url = server().url("/api/drop");
    const http::Result drop = await(http::send(dropped));
    ASSERT_FALSE(drop.has_value());
    EXPECT_FALSE(drop.error().timedOut);
    EXPECT_FALSE(drop.error().description.isEmpty());

    server().script(QJsonObject{{"method", "GET"}, {"path", "/api/slow"}, {"delay", 5.0}, {"status", 200}});
    http::Request slow;
    slow.url = server().url("/api/slow");
    // Far below the scripted delay of 5 seconds, so the client gives up first.
    slow.timeout = 300ms;
    const http::Result late = await(http::send(slow));
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(late.error().timedOut);
    EXPECT_EQ(late.error().description, "The request timed out.");

    // Nothing listens on the discard port of loopback.
    http::Request refused;
    refused.url = QUrl("http://127.0.0.1:9/api/x");
    const http::Result none = await(http::send(refused));
    ASSERT_FALSE(none.has_value());
    EXPECT_FALSE(none.error().timedOut);
}

// A session header must never follow a redirect to another host.
TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWithinTheOrigin) {
    server().script(QJsonObject{{"method", "GET"}, {"path", "/api/hop"}, {"status", 302},
                                {"headers", QJsonObject{{"Location", "/api/ping"}}}});
    http::Request same;
    same.url = server().url("/api/hop");
    same.setHeader("Authorization", "Bearer same-origin-1");
    const http::Result followed = await(http::send(same));
    ASSERT_TRUE(followed.has_value());
    EXPECT_EQ(followed->status, 200);
    // One ping proves that the redirect was followed; it is also the baseline for the second half.
    ASSERT_EQ(count("GET", "/api/ping"), 1);

    // Same port and path under another host name, so the host is what has to stop the redirect.
    const QString elsewhere = QString("http://localhost:%1/api/ping").arg(server().port());
    server().script(QJsonObject{{"method", "GET"}, {"path", "/api/hop"}, {"status", 302},
                                {"headers", QJsonObject{{"Location", elsewhere}}}});
    const http::Result stopped = await(http::send(same));
    ASSERT_TRUE(stopped.has_value()) << "the redirect itself is the answer";
    EXPECT_EQ(stopped->status, 302);
    // Still one: the second redirect caused no further ping, so the session header was not sent on
    // to it.
    EXPECT_EQ(count("GET", "/api/ping"), 1);
}

TEST_F(HttpClientTest, SendsMethodHeadersAndBody) {
    http::Request request;
    request.method = "POST";
    request.url = server().url("/api/ping/echo");
    request.setHeader("Content-Type", "application/json");
    request.setHeader("content-type", "text/plain");  // replaces, case-insensitively
    request.body = QByteArray("hello");
    const http::Result result = await(http::send(request));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 200);
    const QJsonArray seen = requests("POST", "/api/ping/echo");
    // Exactly one request must be logged before its fields are read.
    ASSERT_EQ(seen.size(), 1);
    // The log shows the second value, so the two spellings did not end up as two headers.
    EXPECT_EQ(seen[0]["headers"]["content-type"].toString(), "text/plain");
    // The five bytes of "hello".
    EXPECT_EQ(seen[0]["body_size"].toInt(), 5);
}

}  // namespace
}  // namespace mr::test
