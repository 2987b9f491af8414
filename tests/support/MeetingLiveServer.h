#pragma once

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "support/DevServer.h"

namespace mr::test {

// The devserver's meeting transcript stream (GET /api/meetings/<id>/live) as tests
// drive and inspect it through /_control/meeting_live/....
class MeetingLiveServer {
public:
    explicit MeetingLiveServer(DevServer& server) : server_(server) {}

    QString base() const { return server_.baseUrl(); }
    QString path(const QString& meetingId) const { return "/api/meetings/" + meetingId + "/live"; }

    // A live access token of the demo account.
    QString sessionToken() { return post("/_control/auth/session").value("token").toString(); }
    // A quiet meeting of the demo account: it carries only what the test sends.
    void addMeeting(const QString& id) { post("/_control/meeting_live/meetings", {{"id", id}}); }

    // Items: an object goes out as one "data: " line and a blank line, a text as is.
    void send(const QJsonArray& items) { post("/_control/meeting_live/send", {{"events", items}}); }
    void drop() { post("/_control/meeting_live/drop"); }
    void end() { post("/_control/meeting_live/end"); }
    void setReplay(bool replay) { post("/_control/meeting_live/script", {{"replay", replay}}); }

    QJsonArray streams() { return status().value("streams").toArray(); }
    int openStreams() { return status().value("open").toInt(-1); }
    QJsonArray requests(const QString& meetingId) { return server_.requests("GET", path(meetingId)); }
    // The next stream requests of that meeting get this status instead of a stream.
    void refuse(const QString& meetingId, int status, int times = 1) {
        server_.script(QJsonObject{{"method", "GET"}, {"path", path(meetingId)}, {"status", status}, {"times", times}});
    }

    // One transcript event of one segment.
    static QJsonObject transcript(const QJsonObject& segment) {
        return {{"type", "transcript"}, {"segments", QJsonArray{segment}}};
    }

private:
    QJsonObject status() {
        const HttpResult result = server_.call("GET", "/_control/meeting_live");
        EXPECT_EQ(result.status, 200) << result.body.toStdString();
        return result.json().object();
    }
    QJsonObject post(const QString& path, const QJsonObject& body = {}) {
        const HttpResult result = server_.call("POST", path, QJsonDocument(body));
        EXPECT_EQ(result.status, 200) << path.toStdString() << ": " << result.body.toStdString();
        return result.json().object();
    }

    DevServer& server_;
};

}  // namespace mr::test
