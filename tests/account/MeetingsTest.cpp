/*
 * Tests the meeting calls of the API client against the test server, from both ends: the result
 * the caller gets and the request the server recorded. Most tests store a session, build the auth
 * manager and client on top of it, and script the server's answer where a failure is needed.
 * Scripts, recorded requests and user defaults are shared state, so they are cleared or set again
 * between cases that would otherwise affect each other.
 */
#include "AccountTest.h"
#include "support/RestoredAuthManager.h"

#include "account/APIClient.h"
#include "platform/UserDefaults.h"

#include <QJsonDocument>

namespace mr::test {
namespace {

constexpr const char* kMeetLink = "https://meet.google.com/abc-defg-hij";

class MeetingsSerial : public AccountTest {
protected:
    // Returns the newest recorded request for the method and path. When there is none it records a
    // failure and returns an empty object, so the checks that follow fail normally instead of
    // indexing an empty array.
    QJsonObject lastRequest(const char* method, const QString& path) {
        const QJsonArray log = requests(method, path);
        EXPECT_FALSE(log.isEmpty()) << method << " " << path.toStdString();
        return log.isEmpty() ? QJsonObject{} : log.last().toObject();
    }
    // Asks the server's control endpoint for its own list, so that results can be compared with
    // something that did not pass through the client.
    QJsonArray serverMeetings() { return server().call("GET", "/_control/meetings").json().array(); }
};

// Every call carries the session only when a token is stored, and the speech
// language in the header ("af" by default) and, on join, in the body ("it").
TEST_F(MeetingsSerial, HeaderAudit) {
    struct Case {
        const char* name;
        bool token;
        std::optional<QString> locale;
        QString header;
        QString bodyLanguage;
    };
    // The region is dropped from a locale, so en-US becomes "en" in both places. Only without a
    // locale do the two differ, with "af" in the header and "it" in the body.
    const Case cases[] = {
        {"signed in, no locale", true, std::nullopt, "af", "it"},
        {"signed in, en-US", true, "en-US", "en", "en"},
        {"signed out, zu-ZA", false, "zu-ZA", "zu", "zu"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetCase();
        // Clears the setting so that the case without a locale really has none; the others set
        // theirs on the next line.
        UserDefaults::remove("speechLocale");
        if (c.locale) UserDefaults::set("speechLocale", *c.locale);
        QString token;
        // The session and the locale are in place before the manager and client are built, so both
        // start from the state of this case.
        if (c.token) token = storeSession()["token"].toString();

        mr::test::RestoredAuthManager auth;
        APIClient client(auth);
        (void)await(client.fetchMeetings());
        (void)await(client.joinMeeting(kMeetLink, "Recorder Bot"));
        (void)await(client.stopMeeting("meeting-1"));

        // The order matters: index 1 is the join call, whose body is parsed further down.
        const QJsonObject calls[] = {lastRequest("GET", "/api/meetings"), lastRequest("POST", "/api/meetings/join"),
                                     lastRequest("POST", "/api/meetings/meeting-1/stop")};
        for (const QJsonObject& call : calls) {
            SCOPED_TRACE(call["path"].toString().toStdString());
            const QJsonObject headers = call["headers"].toObject();
            if (c.token) {
                EXPECT_EQ(headers["authorization"].toString(), "Bearer " + token);
            } else {
                EXPECT_FALSE(headers.contains("authorization")) << "no empty Bearer either";
            }
            EXPECT_EQ(headers["x-mirelvandost-language"].toString(), c.header);
            EXPECT_EQ(headers["content-type"].toString(), "application/json");
            EXPECT_FALSE(headers.contains("x-device-id"));
        }
        const QJsonObject body = QJsonDocument::fromJson(calls[1]["body"].toString().toUtf8()).object();
        // Compares the whole object, so an additional field in the body fails too.
        EXPECT_EQ(body, (QJsonObject{{"meeting_url", kMeetLink}, {"bot_name", "Recorder Bot"}, {"language", c.bodyLanguage}}));
    }
}

TEST_F(MeetingsSerial, JoinListAndStop) {
    storeSession();
    mr::test::RestoredAuthManager auth;
    APIClient client(auth);

    const auto joined = await(client.joinMeeting(kMeetLink, "Recorder Bot"));
    ASSERT_TRUE(joined.has_value()) << joined.error().message().toStdString();
    // The status comes from the server's record, because the client's result does not show which
    // success code was sent.
    EXPECT_EQ(lastRequest("POST", "/api/meetings/join")["status"].toInt(), 201);
    const QJsonArray onServer = serverMeetings();
    ASSERT_EQ(onServer.size(), 1);
    EXPECT_EQ(joined->id, onServer[0]["id"].toString());
    EXPECT_EQ(joined->platform, "google_meet");
    EXPECT_EQ(joined->meeting_code, "abc-defg-hij");
    EXPECT_EQ(joined->status, "joining");
    EXPECT_EQ(joined->meeting_url, QString(kMeetLink));
    EXPECT_EQ(joined->bot_name, QString("Recorder Bot"));
    EXPECT_FALSE(joined->ended_at.has_value()) << "null is absent";

    const std::vector<Meeting> listed = await(client.fetchMeetings());
    ASSERT_EQ(listed.size(), 1u);
    // Join and list must decode the same meeting to equal values in every field that the
    // comparison covers.
    EXPECT_EQ(listed[0], *joined);

    const auto stopped = await(client.stopMeeting(joined->id));
    EXPECT_TRUE(stopped.has_value());
    EXPECT_EQ(lastRequest("POST", "/api/meetings/" + joined->id + "/stop")["status"].toInt(), 204);
    EXPECT_EQ(serverMeetings()[0].toObject()["status"].toString(), "completed");

    // The server does answer here, with the 404 checked below, yet the client reports any failed
    // stop as NoResponse.
    const auto unknown = await(client.stopMeeting("no-such-meeting"));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_TRUE(unknown.error().is<APIError::NoResponse>());
    EXPECT_EQ(unknown.error().message(), "No response from server");
    EXPECT_EQ(lastRequest("POST", "/api/meetings/no-such-meeting/stop")["status"].toInt(), 404);
}

TEST_F(MeetingsSerial, JoinFailures) {
    struct Case {
        const char* name;
        QJsonObject script;  // empty: the real endpoint answers
        QString message;
        std::function<bool(const APIError&)> kind;
    };
    // Adds the method and path of the join endpoint, so that a case states only the answer it
    // wants.
    auto join = [](QJsonObject s) {
        s["method"] = "POST";
        s["path"] = "/api/meetings/join";
        return s;
    };
    // A null message means that the text is not compared, while "" demands an empty one. An empty
    // detail is thus still a Server error with an empty message, but a detail that is not a string
    // falls back to the status, as in "HTTP 400".
    const Case cases[] = {
        {"400 with detail", {}, "Unsupported meeting link", [](const APIError& e) { return e.is<APIError::Server>(); }},
        {"empty detail", join({{"status", 400}, {"json", QJsonObject{{"detail", ""}}}}), "",
         [](const APIError& e) { return e.is<APIError::Server>(); }},
        {"detail is a list", join({{"status", 400}, {"json", QJsonObject{{"detail", QJsonArray{QJsonObject{{"msg", "x"}}}}}}}),
         "HTTP 400", [](const APIError& e) { return e.is<APIError::Http>(); }},
        {"HTML error page", join({{"status", 502}, {"body", "<html>bad gateway</html>"}}), "HTTP 502",
         [](const APIError& e) { return e.is<APIError::Http>(); }},
        {"200 that is no meeting", join({{"status", 200}, {"json", QJsonObject{{"id", "m1"}, {"status", "joining"}}}}), {},
         [](const APIError& e) { return e.is<APIError::Decoding>(); }},
        {"connection dropped", join({{"drop", true}, {"times", -1}}), {},
         [](const APIError& e) { return e.is<APIError::Transport>(); }},
    };
    storeSession();
    mr::test::RestoredAuthManager auth;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's script, which could otherwise answer this case's request.
        server().clearScripts();
        if (!c.script.isEmpty()) server().script(c.script);
        APIClient client(auth);
        // Without a script the request needs a link that the real endpoint refuses, hence the
        // example host.
        const auto result = await(client.joinMeeting(c.script.isEmpty() ? "https://example.test/room" : kMeetLink, "Bot"));
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(c.kind(result.error()));
        if (!c.message.isNull()) {
            EXPECT_EQ(result.error().message(), c.message);
        }
        // In Qt a null string equals an empty one, so the comparison above cannot tell them apart.
        // This check requires a real string, even if it is empty.
        EXPECT_FALSE(result.error().message().isNull());
    }
}

TEST_F(MeetingsSerial, StopStatusMapping) {
    storeSession();
    mr::test::RestoredAuthManager auth;
    APIClient client(auth);
    struct Case {
        int status;
        bool ok;
    };
    // Both ends of the success range are covered: 200 to 299 succeeds, while 301, 401 and 500 all
    // give the same error.
    for (const Case c : {Case{200, true}, Case{204, true}, Case{299, true}, Case{301, false}, Case{401, false},
                         Case{500, false}}) {
        SCOPED_TRACE(c.status);
        // A 204 response has no body, so only the other statuses get one.
        server().script(QJsonObject{{"method", "POST"}, {"path", "/api/meetings/m-1/stop"}, {"status", c.status},
                                    {"body", c.status == 204 ? "" : "{}"}});
        const auto result = await(client.stopMeeting("m-1"));
        EXPECT_EQ(result.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(result.error().message(), "No response from server");
        }
    }
}

// An identifier is one path segment: it can neither climb to another endpoint nor add a query.
TEST_F(MeetingsSerial, MeetingIdStaysOneSegment) {
    storeSession();
    mr::test::RestoredAuthManager auth;
    APIClient client(auth);
    struct Case {
        QString id;
        QString rawPath;
    };
    // Slashes, question marks, equals signs and hashes are percent-encoded, while dots stay as
    // they are. For "a?b=1#c" the segment becomes a%3Fb%3D1%23c, which leaves the query empty.
    for (const Case& c : {Case{"../auth/logout", "/api/meetings/..%2Fauth%2Flogout/stop"},
                          Case{"a?b=1#c", "/api/meetings/a%3Fb%3D1%23c/stop"},
                          Case{"x/../../me", "/api/meetings/x%2F..%2F..%2Fme/stop"}}) {
        SCOPED_TRACE(c.id.toStdString());
        server().clearRequests();
        const auto result = await(client.stopMeeting(c.id));
        ASSERT_FALSE(result.has_value());
        // Asked for without a method or path, so a request that strayed to another endpoint would
        // be counted as well.
        const QJsonArray log = requests({}, {});
        ASSERT_EQ(log.size(), 1);
        EXPECT_EQ(log[0]["raw_path"].toString(), c.rawPath);
        EXPECT_EQ(log[0]["query"].toString(), "");
        EXPECT_EQ(log[0]["status"].toInt(), 404) << "reached the stop endpoint and found no such meeting";
    }
    EXPECT_EQ(count("POST", "/api/auth/logout"), 0);
    // Encoding cannot help with these. Dots are unreserved, so "." and ".." would still be path
    // steps, and an empty identifier leaves no segment at all. The client has to refuse them
    // before it sends anything.
    for (const char* dots : {"..", ".", ""}) {
        server().clearRequests();
        const auto result = await(client.stopMeeting(dots));
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().is<APIError::InvalidURL>());
        EXPECT_EQ(result.error().message(), "Invalid URL");
        EXPECT_EQ(requests({}, {}).size(), 0);
    }
}

TEST_F(MeetingsSerial, ListIgnoresTheStatusButNotTheShape) {
    storeSession();
    mr::test::RestoredAuthManager auth;
    APIClient client(auth);
    // A valid element with an explicit null for meeting_url, which must decode as absent. The
    // broken variants below are copies of it with one field changed.
    const QJsonObject meeting{{"id", "m-1"}, {"meeting_code", "abc"}, {"platform", "zoom"}, {"status", "recording"},
                              {"meeting_url", QJsonValue::Null}};
    auto listScript = [](int status, const QJsonValue& json) {
        return QJsonObject{{"method", "GET"}, {"path", "/api/meetings"}, {"status", status}, {"json", json}};
    };

    server().script(listScript(401, QJsonArray{meeting}));
    const std::vector<Meeting> listed = await(client.fetchMeetings());
    ASSERT_EQ(listed.size(), 1u) << "a 401 with a list is still a list";
    EXPECT_EQ(listed[0].id, "m-1");
    EXPECT_FALSE(listed[0].meeting_url.has_value());

    QJsonObject noPlatform = meeting;
    noPlatform.remove("platform");
    QJsonObject numberDate = meeting;
    numberDate["created_at"] = 1700000000;
    struct Case {
        const char* name;
        QJsonObject script;
    };
    // One bad element spoils the whole list: with a valid meeting next to one that lacks its
    // platform, the result is empty and not a list of one.
    const Case cases[] = {
        {"500 with detail", listScript(500, QJsonObject{{"detail", "boom"}})},
        {"one element without platform", listScript(200, QJsonArray{meeting, noPlatform})},
        {"created_at is a number", listScript(200, QJsonArray{numberDate})},
        {"HTML page", QJsonObject{{"method", "GET"}, {"path", "/api/meetings"}, {"status", 200}, {"body", "<html>"}}},
        {"connection dropped", QJsonObject{{"method", "GET"}, {"path", "/api/meetings"}, {"drop", true}, {"times", -1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().clearScripts();
        server().script(c.script);
        const qsizetype mark = logMark();
        EXPECT_TRUE(await(client.fetchMeetings()).empty());
        const QStringList lines = loggedSince(mark);
        // Callers see only an empty list, so the log line is the one sign that the call failed. It
        // must appear exactly once per failure.
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].startsWith("Fetch meetings error: ")) << lines[0].toStdString();
    }
}

TEST_F(MeetingsSerial, BaseWithTrailingSlashAndInvalidBase) {
    storeSession();
    mr::test::RestoredAuthManager auth;
    APIClient client(auth);
    // The client already exists when the base changes, so it has to read the setting at each call.
    // The raw path shows that the additional slash does not lead to "//api/meetings".
    UserDefaults::set(AuthManager::serverKey, server().baseUrl() + "/");
    (void)await(client.fetchMeetings());
    EXPECT_EQ(lastRequest("GET", "/api/meetings")["raw_path"].toString(), "/api/meetings");

    UserDefaults::set(AuthManager::serverKey, QString("not a url"));
    // Drops the request recorded above, so that the final count of 0 covers just the two calls
    // made with the invalid base.
    server().clearRequests();
    const qsizetype mark = logMark();
    EXPECT_TRUE(await(client.fetchMeetings()).empty());
    EXPECT_TRUE(loggedSince(mark).isEmpty()) << "an invalid base is not logged";
    const auto join = await(client.joinMeeting(kMeetLink, "Bot"));
    ASSERT_FALSE(join.has_value());
    EXPECT_EQ(join.error().message(), "Invalid URL");
    EXPECT_EQ(requests({}, {}).size(), 0);
}

TEST(MeetingModel, EncodesOptionalFieldsOnlyWhenPresent) {
    // The five absent fields must be left out of the JSON altogether, not written as null.
    Meeting m{"m-1", std::nullopt, "abc", "zoom", "joining", "Bot", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    const QJsonObject json = m.toJson();
    EXPECT_EQ(json, (QJsonObject{{"id", "m-1"}, {"meeting_code", "abc"}, {"platform", "zoom"}, {"status", "joining"},
                                 {"bot_name", "Bot"}}));
    // The way back: keys missing from the JSON must decode as absent, which makes the result equal
    // to the original.
    EXPECT_EQ(Meeting::fromJson(json), m);
}

}  // namespace
}  // namespace mr::test
