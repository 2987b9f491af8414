/*
 * Checks how AuthManager fetches the recordings list from the dev server and what it reports when
 * that goes wrong. Each test puts a session in the store, shapes the server's answer through
 * control calls or scripts, and then builds a manager and fetches. The outcome is read from the
 * returned list and message, the server's request log and the application log. An undecodable body
 * gives an empty list and a log line but no message, while HTTP and network failures give an empty
 * list with a message.
 */
#include "AccountTest.h"
#include "support/RestoredAuthManager.h"

#include "platform/UserDefaults.h"

#include <QJsonDocument>

namespace mr::test {
namespace {

class RecordingsSerial : public AccountTest {
protected:
    // The form decides whether the server wraps the list in an object or sends the bare array. A
    // failed ASSERT in here leaves only this helper, and the calling test goes on.
    void setForm(const char* form) {
        const HttpResult r = server().call("POST", "/_control/recordings/form", QJsonDocument(QJsonObject{{"form", form}}));
        ASSERT_EQ(r.status, 200);
    }
    void plant(const QJsonArray& items) {
        const HttpResult r = server().call("PUT", "/_control/recordings/items", QJsonDocument(QJsonObject{{"items", items}}));
        ASSERT_EQ(r.status, 200) << r.body.toStdString();
    }
    // The list body exactly as the server sends it to the stored token.
    QByteArray rawListBody() {
        // Sends the same query as the client, so the bytes can be compared with the excerpt in the
        // log. It checks with EXPECT because ASSERT cannot be used in a function that returns a
        // value. The request also lands in the server's log, so tests that count list requests do
        // not call it.
        QNetworkAccessManager nam;
        HttpCall call;
        call.url = server().url("/api/transcriptions?limit=200");
        call.headers = {{"Authorization", "Bearer " + stored(AuthManager::tokenKey)->toUtf8()}};
        const HttpResult r = sendSync(nam, call);
        EXPECT_EQ(r.status, 200);
        return r.body;
    }
    QStringList paths(const QJsonArray& log) {
        QStringList out;
        for (const QJsonValue& e : log) out << e["method"].toString() + " " + e["path"].toString();
        return out;
    }
    // Picks out the decode failures. One entry holds the message and the body excerpt, with a
    // newline between them.
    static QStringList decodeLines(const QStringList& lines) {
        QStringList out;
        for (const QString& l : lines) {
            if (l.startsWith("[fetchRecordings] decode failed: ")) out << l;
        }
        return out;
    }
};

TEST_F(RecordingsSerial, EnvelopeAndBareArrayGiveTheSameList) {
    storeSession();
    mr::test::RestoredAuthManager auth;
    setForm("envelope");
    const RecordingsFetchResult envelope = await(auth.fetchRecordings());
    setForm("array");
    const RecordingsFetchResult array = await(auth.fetchRecordings());

    EXPECT_FALSE(envelope.error.has_value());
    EXPECT_FALSE(array.error.has_value());
    ASSERT_EQ(envelope.recordings.size(), 3u);
    EXPECT_EQ(envelope.recordings, array.recordings);

    // Compares with the server's own order, so a client that sorted the list would fail here.
    const QJsonArray onServer = server().call("GET", "/_control/recordings/items").json().array();
    for (qsizetype i = 0; i < onServer.size(); ++i) EXPECT_EQ(envelope.recordings[size_t(i)].id, onServer[i]["id"].toString());
    const Recording& first = envelope.recordings[0];
    EXPECT_EQ(first.original_filename, "mirelvandost_1700000000.wav");
    EXPECT_EQ(first.status, "completed");
    EXPECT_EQ(first.duration_ms, 1834000);
    EXPECT_EQ(first.ai_title, QString("Weekly planning"));
    ASSERT_TRUE(first.speaker_list.has_value());
    EXPECT_EQ(*first.speaker_list, (std::vector<RecordingSpeaker>{{"Speaker 1", "#3B82F6"}, {"Speaker 2", "#10B981"}}));
    // Zero is a real position in a batch and must not be mistaken for an absent value.
    EXPECT_EQ(envelope.recordings[1].batch_index, 0);
    EXPECT_EQ(envelope.recordings[2].batch_index, 1);
    EXPECT_FALSE(envelope.recordings[2].language.has_value()) << "null is absent";
    EXPECT_FALSE(envelope.recordings[1].speaker_list.has_value());

    const QJsonArray sent = requests("GET", "/api/transcriptions");
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0]["query"].toString(), "limit=200");
    EXPECT_EQ(sent[0]["headers"]["authorization"].toString(), "Bearer " + *stored(AuthManager::tokenKey));
}

// A valid item whose fields follow from the number: 3 gives "rec-3", "file-3.wav" and 3000 ms. The
// tests below change one field at a time, so a refusal can be blamed on that field.
QJsonObject goodItem(int i) {
    return QJsonObject{{"id", QString("rec-%1").arg(i)}, {"original_filename", QString("file-%1.wav").arg(i)},
                       {"status", "completed"}, {"duration_ms", 1000 * i}};
}

TEST_F(RecordingsSerial, OneBadItemEmptiesTheListWithOneDecodeLine) {
    struct Case {
        const char* name;
        QJsonObject bad;
    };
    QJsonObject numberId = goodItem(99);
    numberId["id"] = 99;
    QJsonObject noColor = goodItem(98);
    // The first speaker is complete and the second has no color, so a check of the first entry
    // alone would miss it.
    noColor["speaker_list"] = QJsonArray{QJsonObject{{"name", "A"}, {"color", "#fff"}}, QJsonObject{{"name", "B"}}};
    QJsonObject textDuration = goodItem(97);
    textDuration["duration_ms"] = "1000";
    QJsonObject fractional = goodItem(96);
    // An index of 1.5 must be refused, not rounded to 1 or 2.
    fractional["batch_index"] = 1.5;
    QJsonObject missingStatus = goodItem(95);
    missingStatus.remove("status");
    const Case cases[] = {{"id is a number", numberId}, {"speaker without color", noColor},
                          {"duration as text", textDuration}, {"fractional batch index", fractional},
                          {"status missing", missingStatus}};

    storeSession();
    mr::test::RestoredAuthManager auth;
    for (const char* form : {"envelope", "array"}) {
        setForm(form);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(form) + ": " + c.name);
            QJsonArray items;
            for (int i = 0; i < 8; ++i) items.append(goodItem(i));  // well over 400 bytes before the bad one
            items.append(c.bad);
            plant(items);
            // Read after planting and before the fetch, so it is the body the client is about to
            // receive.
            const QByteArray body = rawListBody();
            ASSERT_GT(body.size(), 400);

            // Marks the end of the log so far, so lines from earlier cases are not counted as
            // failures of this one.
            const qsizetype mark = logMark();
            const RecordingsFetchResult result = await(auth.fetchRecordings());
            EXPECT_TRUE(result.recordings.empty());
            EXPECT_FALSE(result.error.has_value()) << "a decode failure shows no message";
            const QStringList lines = decodeLines(loggedSince(mark));
            ASSERT_EQ(lines.size(), 1);
            // The excerpt is the first 400 bytes as received. The body was checked to be longer
            // than that, so the cut really takes place.
            EXPECT_TRUE(lines[0].endsWith("\nbody: " + QString::fromUtf8(body.left(400)))) << lines[0].toStdString();
        }
    }
}

TEST_F(RecordingsSerial, UndecodableBodies) {
    storeSession();
    mr::test::RestoredAuthManager auth;
    struct Case {
        const char* name;
        QJsonObject script;
        QString excerpt;
    };
    const QByteArray cut = QByteArray(399, 'x') + "é and more";  // byte 400 is half of "é"
    // Each of these arrives with status 200, so the failure lies in the body alone. Short bodies
    // are logged whole. In the second row the 400-byte cut leaves half a character, which is not
    // valid UTF-8, so a marker stands in for the text.
    const Case cases[] = {
        {"object without items", QJsonObject{{"json", QJsonObject{{"detail", "nope"}}}}, R"({"detail": "nope"})"},
        {"cut inside a multi-byte character", QJsonObject{{"body", QString::fromUtf8(cut)}}, "<binary>"},
        {"HTML page", QJsonObject{{"body", "<html>hi</html>"}}, "<html>hi</html>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject script = c.script;
        script["method"] = "GET";
        script["path"] = "/api/transcriptions";
        script["status"] = 200;
        server().script(script);
        const qsizetype mark = logMark();
        const RecordingsFetchResult result = await(auth.fetchRecordings());
        EXPECT_TRUE(result.recordings.empty());
        EXPECT_FALSE(result.error.has_value());
        const QStringList lines = decodeLines(loggedSince(mark));
        ASSERT_EQ(lines.size(), 1);
        EXPECT_TRUE(lines[0].endsWith("\nbody: " + c.excerpt)) << lines[0].toStdString();
    }
}

TEST_F(RecordingsSerial, RejectedTokenIsRefreshedAndTheRequestResent) {
    const QJsonObject session = storeSession();
    // Expires the access token on the server while the client still holds it, so the client learns
    // about it from the 401.
    const HttpResult expired = server().call("POST", "/_control/auth/expire_access");
    ASSERT_EQ(expired.status, 200);
    mr::test::RestoredAuthManager auth;
    const RecordingsFetchResult result = await(auth.fetchRecordings());
    EXPECT_FALSE(result.error.has_value());
    EXPECT_EQ(result.recordings.size(), 3u);
    EXPECT_EQ(paths(requests({}, "/api/*")),
              (QStringList{"GET /api/transcriptions", "POST /api/auth/refresh", "GET /api/transcriptions"}));
    const QJsonArray lists = requests("GET", "/api/transcriptions");
    EXPECT_EQ(lists[0]["status"].toInt(), 401);
    // The resend has to carry the token from the refresh. Repeating the old one would only earn
    // another 401.
    EXPECT_EQ(lists[1]["headers"]["authorization"].toString(), "Bearer " + *stored(AuthManager::tokenKey));
    EXPECT_NE(*stored(AuthManager::tokenKey), session["token"].toString());
}

TEST_F(RecordingsSerial, FailuresGiveAnEmptyListAndTheirMessage) {
    struct Case {
        const char* name;
        // Runs after the session is stored and before the manager is built, so a changed server
        // address is already in the settings when the manager starts.
        std::function<void(RecordingsSerial&)> arrange;
        QString message;
        int refreshes;
        const char* logLine;  // nullptr: none expected
    };
    // Only a 401 leads to a refresh, and at most one. In the third row two scripted 401s cover the
    // first request and the resend, and the message is the plain status, not the body's "no" as
    // the passkey calls would show. "mailto:x" parses as a URL but names no host to send to.
    const Case cases[] = {
        {"503 on the first request",
         [](RecordingsSerial&) {
             sharedDevServer().script(QJsonObject{{"method", "GET"}, {"path", "/api/transcriptions"}, {"status", 503}, {"body", "busy"}});
         },
         "Server returned HTTP 503", 0, nullptr},
        {"401, refresh rejected",
         [](RecordingsSerial&) {
             sharedDevServer().call("POST", "/_control/auth/expire_access");
             sharedDevServer().call("POST", "/_control/auth/expire_refresh");
         },
         "Your session expired — please sign in again.", 1, "[fetchRecordings] 401 and could not refresh token"},
        {"401 again after the refresh: no second refresh",
         [](RecordingsSerial&) {
             sharedDevServer().script(QJsonObject{{"method", "GET"}, {"path", "/api/transcriptions"}, {"status", 401},
                                           {"json", QJsonObject{{"detail", "no"}}}, {"times", 2}});
         },
         "Server returned HTTP 401", 1, nullptr},
        {"invalid server base", [](RecordingsSerial&) { UserDefaults::set(AuthManager::serverKey, QString("mailto:x")); },
         "Bad server URL", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetCase();
        storeSession();
        c.arrange(*this);
        mr::test::RestoredAuthManager auth;
        const qsizetype mark = logMark();
        const RecordingsFetchResult result = await(auth.fetchRecordings());
        EXPECT_TRUE(result.recordings.empty());
        EXPECT_EQ(result.error, c.message);
        EXPECT_EQ(count("POST", "/api/auth/refresh"), c.refreshes);
        if (c.logLine) {
            EXPECT_TRUE(loggedSince(mark).contains(c.logLine));
        }
    }
}

TEST_F(RecordingsSerial, DroppedConnectionIsANetworkError) {
    storeSession();
    // The connection is dropped without an HTTP status, so the message has to come from the
    // network layer.
    server().script(QJsonObject{{"method", "GET"}, {"path", "/api/transcriptions"}, {"drop", true}, {"times", -1}});
    mr::test::RestoredAuthManager auth;
    const qsizetype mark = logMark();
    const RecordingsFetchResult result = await(auth.fetchRecordings());
    EXPECT_TRUE(result.recordings.empty());
    ASSERT_TRUE(result.error.has_value());
    // The wording belongs to Qt and may vary, so the test asks only that it is not empty and that
    // the log line carries the same text.
    EXPECT_FALSE(result.error->isEmpty());
    EXPECT_TRUE(loggedSince(mark).contains("[fetchRecordings] network error: " + *result.error));
}

}  // namespace
}  // namespace mr::test
