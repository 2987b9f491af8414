// The devserver's upload endpoint on its own: what it refuses and what it keeps.

#include "support/DevServer.h"
#include "support/QtPrinters.h"

#include <QCryptographicHash>
#include <QNetworkAccessManager>

#include <gtest/gtest.h>

namespace mr::test {
namespace {

// Builds one part with its opening delimiter but no closing one, so parts can be joined and the
// caller ends the body with "--B--". An empty filename leaves that attribute out, which makes a
// plain form field.
QByteArray part(const QByteArray& name, const QByteArray& filename, const QByteArray& bytes) {
    QByteArray disposition = "Content-Disposition: form-data; name=\"" + name + "\"";
    if (!filename.isEmpty()) disposition += "; filename=\"" + filename + "\"";
    return "--B\r\n" + disposition + "\r\nContent-Type: audio/wav\r\n\r\n" + bytes + "\r\n";
}

class UploadEndpoint : public DevServerTest {
protected:
    // Opens a session through the control route. A reply without a token gives an empty string,
    // which post() would send as no Authorization header at all.
    QString signIn() {
        const HttpResult session = server().call("POST", "/_control/auth/session");
        return session.json()["token"].toString();
    }
    // The default type names the boundary B that part() writes; the two must change together.
    HttpResult post(const QByteArray& body, const QByteArray& token, const QByteArray& type = "multipart/form-data; boundary=B") {
        HttpCall call;
        call.method = "POST";
        call.url = server().url("/api/upload");
        call.body = body;
        call.headers = {{"Content-Type", type}};
        if (!token.isEmpty()) call.headers.append({"Authorization", "Bearer " + token});
        return sendSync(nam, call);
    }
    QNetworkAccessManager nam;
};

TEST_F(UploadEndpoint, StoresTheFilePartWithItsDigestAndRecordsEveryPart) {
    const QByteArray token = signIn().toUtf8();
    const QByteArray bytes(300'000, 'w');
    // The plain field comes first, so the endpoint has to pick the part by its name and not by its
    // position. The filename tries to climb out of the upload folder.
    const HttpResult answer = post(part("note", "", "hi") + part("file", "../../evil name.wav", bytes) + "--B--\r\n", token);
    ASSERT_EQ(answer.status, 200) << answer.body.toStdString();
    EXPECT_TRUE(answer.json()["id"].toString().startsWith("rec_"));

    const QJsonArray uploads = server().call("GET", "/_control/upload/list").json()["uploads"].toArray();
    ASSERT_EQ(uploads.size(), 1);
    const QJsonObject upload = uploads[0].toObject();
    EXPECT_EQ(upload["parts"].toArray().size(), 2);
    // The name is reported exactly as sent, while the path checks below show that it does not
    // steer where the file is stored.
    EXPECT_EQ(upload["filename"].toString(), "../../evil name.wav");
    EXPECT_EQ(upload["sha256"].toString(),
              QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    // The added slash keeps a sibling folder whose name merely begins the same from matching.
    EXPECT_TRUE(upload["path"].toString().startsWith(server().uploadDir() + "/"));
    EXPECT_FALSE(upload["path"].toString().contains(".."));
    const HttpResult stored = server().call("GET", "/_control/upload/file?id=" + upload["id"].toString());
    EXPECT_EQ(stored.body, bytes);
}

// Each request differs from a good one in a single respect, so each status has one cause. The size
// limit is lowered last because it stays in force and would otherwise affect the earlier requests
// too.
TEST_F(UploadEndpoint, RefusesWhatTheBackendRefuses) {
    const QByteArray token = signIn().toUtf8();
    const QByteArray body = part("file", "a.wav", QByteArray(1000, 'x')) + "--B--\r\n";
    EXPECT_EQ(post(body, "").status, 401);
    EXPECT_EQ(post(body, "not-a-session").status, 401);
    EXPECT_EQ(post(body, token, "application/octet-stream").status, 400);
    EXPECT_EQ(post(part("other", "a.wav", "x") + "--B--\r\n", token).status, 422);
    // One byte below the 1000 bytes of the file part.
    server().call("POST", "/_control/upload/options", QJsonDocument(QJsonObject{{"max_bytes", 999}}));
    const HttpResult tooLarge = post(body, token);
    EXPECT_EQ(tooLarge.status, 413);
    EXPECT_EQ(tooLarge.json()["detail"].toString(), "File too large");
    // Covers all five refusals at once: none of them left a stored upload.
    EXPECT_TRUE(server().call("GET", "/_control/upload/list").json()["uploads"].toArray().isEmpty());
}

// The recordings list shows an upload at once, still being transcribed; a refused one not at all.
TEST_F(UploadEndpoint, AStoredUploadHeadsTheRecordingsListAsProcessing) {
    const QByteArray token = signIn().toUtf8();
    // Asks the server anew on each call. The "before + 1" check below needs fewer than 50 items
    // beforehand, as the request is limited to 50.
    const auto listed = [&] {
        HttpCall call;
        call.url = server().url("/api/transcriptions?limit=50");
        call.headers = {{"Authorization", "Bearer " + token}};
        return sendSync(nam, call).json()["items"].toArray();
    };
    const qsizetype before = listed().size();
    server().call("POST", "/_control/upload/options", QJsonDocument(QJsonObject{{"max_bytes", 999}}));
    ASSERT_EQ(post(part("file", "big.wav", QByteArray(1000, 'x')) + "--B--\r\n", token).status, 413);
    EXPECT_EQ(listed().size(), before);

    // Lifts the limit set above, so that size plays no part in the second upload.
    server().call("POST", "/_control/upload/options", QJsonDocument(QJsonObject{{"max_bytes", 1'000'000}}));
    const HttpResult answer = post(part("file", "mirelvandost_1800000000.wav", "RIFF") + "--B--\r\n", token);
    ASSERT_EQ(answer.status, 200) << answer.body.toStdString();
    const QJsonArray items = listed();
    ASSERT_EQ(items.size(), before + 1);
    // Index 0 is the point here: the new upload has to come first, under the same id that the
    // upload's answer gave.
    const QJsonObject first = items[0].toObject();
    EXPECT_EQ(first["id"].toString(), answer.json()["id"].toString());
    EXPECT_EQ(first["original_filename"].toString(), "mirelvandost_1800000000.wav");
    EXPECT_EQ(first["status"].toString(), "processing");
    EXPECT_FALSE(first["created_at"].toString().isEmpty());
}

}  // namespace
}  // namespace mr::test
