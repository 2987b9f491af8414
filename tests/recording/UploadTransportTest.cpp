// The upload transport against the devserver: every answer form a server may
// use is read right, an IPv6 base works, nothing is resent or followed.

#include "recording/CurlUploadTransport.h"
#include "recording/MultipartUpload.h"

#include "support/DevServer.h"
#include "support/QtPrinters.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace mr::test {
namespace {

// The recording is 3145851 bytes, not a whole number of power-of-two blocks, so sending it in such
// blocks ends with a short one. It is also far above the 65536-byte limit that one test sets.
constexpr qsizetype kRecordingBytes = 3 * 1024 * 1024 + 123;

// What the delegate reported during one send. Both optionals start empty, so a test can tell an
// answer from a transport failure; both stay empty if staging failed or the wait ran out.
struct Outcome {
    std::vector<double> progress;
    QByteArray data;
    std::optional<UploadResponse> response;
    std::optional<UploadTransportError> error;
};

class UploadTransportTest : public DevServerTest {
protected:
    void SetUp() override {
        DevServerTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        recording.resize(kRecordingBytes);
        // The product alone would repeat every 256 bytes; the shifted index changes the pattern
        // every 512. Byte 0 is 0, while byte 512 is 1, because 512 * 131 has a zero low byte and
        // 512 >> 9 is 1. Neighbouring blocks that were swapped or lost would therefore change the
        // SHA-256.
        for (qsizetype i = 0; i < recording.size(); ++i) recording[i] = char((i * 131) ^ (i >> 9));
        recordingPath = dir.path() + "/mirelvandost_1700000000.wav";
        QFile file(recordingPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(recording);
        token = server().call("POST", "/_control/auth/session").json()["token"].toString();
    }

    // Stages the recording and sends it to base + "/api/upload" until the delegate completes.
    Outcome send(const QString& base) {
        // The same boundary must go into the staged body and the request built below, or the
        // server could not split the parts.
        const QString boundary = newUploadBoundary();
        const auto body = stageMultipartBody(recordingPath, "file", "mirelvandost_1700000000.wav", "audio/wav",
                                             boundary, dir.path());
        EXPECT_TRUE(body);
        // ASSERT_TRUE cannot be used here because it returns void, so the failure is recorded
        // above and an empty outcome goes back to the test.
        if (!body) return {};
        Outcome outcome;
        // Both callbacks write into the local outcome by reference, so send() has to wait for
        // completion before it returns.
        auto delegate = std::make_shared<UploadProgressDelegate>(
            [&](double fraction) { outcome.progress.push_back(fraction); },
            [&](QByteArray data, std::optional<UploadResponse> response, std::optional<UploadTransportError> error) {
                outcome.data = data;
                outcome.response = response;
                outcome.error = error;
            });
        transport.startAttempt(buildUploadRequest(QUrl(base + "/api/upload"), {boundary, token, true}), *body,
                               delegate);
        // qWaitFor keeps processing Qt events while it polls, for at most 30 seconds.
        EXPECT_TRUE(QTest::qWaitFor([&] { return delegate->hasCompleted(); }, 30'000));
        // The staged body stays on disk until the wait is over, since the transport may still be
        // reading it before that.
        QFile::remove(*body);
        return outcome;
    }

    QJsonArray uploads() { return server().call("GET", "/_control/upload/list").json()["uploads"].toArray(); }

    // A failed ASSERT leaves only this helper; the calling test carries on with its next
    // statement.
    void expectStored(const Outcome& outcome) {
        ASSERT_FALSE(outcome.error) << outcome.error->message().toStdString();
        ASSERT_TRUE(outcome.response);
        EXPECT_EQ(outcome.response->statusCode, 200);
        const QJsonArray stored = uploads();
        // Exactly one stored upload also proves that the body was not sent and accepted twice. The
        // server must hold no earlier upload when this runs.
        ASSERT_EQ(stored.size(), 1);
        // The whole answer, whatever its framing: the id the server gave.
        EXPECT_EQ(QJsonDocument::fromJson(outcome.data)["id"].toString(), stored[0]["id"].toString());
        EXPECT_EQ(stored[0]["sha256"].toString(),
                  QString::fromLatin1(QCryptographicHash::hash(recording, QCryptographicHash::Sha256).toHex()));
        ASSERT_FALSE(outcome.progress.empty());
        EXPECT_EQ(outcome.progress.back(), 1.0);
        // Equal neighbours are allowed, so a repeated fraction passes but a step backwards fails.
        EXPECT_TRUE(std::is_sorted(outcome.progress.begin(), outcome.progress.end()));
    }

    QTemporaryDir dir;
    QByteArray recording;
    QString recordingPath;
    QString token;
    CurlUploadTransport transport;
};

TEST_F(UploadTransportTest, EveryFramingOfTheAnswerIsReadWhole) {
    const std::pair<const char*, QJsonObject> cases[] = {
        {"content length", {}},
        {"chunked", {{"form", "chunked"}}},
        {"interim 100 first", {{"interim", 100}}},
        {"interim 102 and chunked", {{"interim", 102}, {"form", "chunked"}}},
        {"no length, ends with the connection", {{"form", "close"}}},
    };
    for (const auto& [name, form] : cases) {
        SCOPED_TRACE(name);
        // Each case starts from a reset server, otherwise the single-upload check in
        // expectStored() would count the earlier cases. The new token is fetched after the reset
        // because send() reads it from the member.
        server().reset();
        token = server().call("POST", "/_control/auth/session").json()["token"].toString();
        // The first case has an empty form and runs unscripted, against the server's ordinary
        // answer. The others add method and path to their form to aim it at the upload.
        if (!form.isEmpty()) {
            QJsonObject script = form;
            script["method"] = "POST";
            script["path"] = "/api/upload";
            server().script(script);
        }
        expectStored(send(server().baseUrl()));
    }
}

TEST_F(UploadTransportTest, AnAnswerBeforeTheBodyEndsIsTheAnswer) {
    // Scripted: answered before any of the body is read. Real: the part grows past the limit mid-body.
    server().script(QJsonObject{{"method", "POST"}, {"path", "/api/upload"}, {"status", 413},
                                {"json", QJsonObject{{"detail", "File too large"}}}});
    // The scripted answer is set up before the loop for the first pass. The second pass caps
    // uploads at 65536 bytes, about a 48th of the recording, so the refusal falls while the body
    // is arriving.
    for (const bool scripted : {true, false}) {
        SCOPED_TRACE(scripted ? "scripted" : "upload limit");
        if (!scripted) server().call("POST", "/_control/upload/options", QJsonDocument(QJsonObject{{"max_bytes", 65536}}));
        const Outcome outcome = send(server().baseUrl());
        // The client may still be sending when the 413 arrives; that must count as an answer, not
        // as a broken transfer.
        ASSERT_FALSE(outcome.error) << outcome.error->message().toStdString();
        ASSERT_TRUE(outcome.response);
        EXPECT_EQ(outcome.response->statusCode, 413);
        EXPECT_EQ(QJsonDocument::fromJson(outcome.data)["detail"].toString(), "File too large");
        EXPECT_TRUE(uploads().isEmpty());
    }
}

TEST_F(UploadTransportTest, IPv6BaseNamesItsHostInBrackets) {
    const Outcome outcome = send(server().ipv6BaseUrl());
    expectStored(outcome);
    const QJsonArray requests = server().requests("POST", "/api/upload");
    ASSERT_EQ(requests.size(), 1);
    // Without the brackets, the colons of the address could not be told from the one before the
    // port.
    EXPECT_EQ(requests[0]["headers"]["host"].toString(), QStringLiteral("[::1]:%1").arg(server().port()));
}

TEST_F(UploadTransportTest, RedirectIsNeitherFollowedNorResent) {
    // A 307 asks the client to repeat the same method and body at the new location, so following
    // it would send the recording again.
    server().script(QJsonObject{{"method", "POST"}, {"path", "/api/upload"}, {"status", 307},
                                {"headers", QJsonObject{{"Location", server().baseUrl() + "/api/ping/echo"}}}});
    const Outcome outcome = send(server().baseUrl());
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->statusCode, 307);
    // The count is not filtered by path, so it would catch a second POST to the upload as well as
    // a visit to the redirect target.
    EXPECT_EQ(server().requests().size(), 1);
}

TEST_F(UploadTransportTest, NoServerIsATransportErrorWithoutAnAnswer) {
    // Nothing is expected to listen on port 1 of the loopback address, so the connection fails
    // before any byte of the body is sent and no progress is reported.
    const Outcome outcome = send(QStringLiteral("http://127.0.0.1:1"));
    EXPECT_FALSE(outcome.response);
    ASSERT_TRUE(outcome.error);
    EXPECT_FALSE(outcome.error->message().isEmpty());
    EXPECT_TRUE(outcome.progress.empty());
}

}  // namespace
}  // namespace mr::test
