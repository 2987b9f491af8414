/*
 * Wraps the test server's HTTP control endpoints so that tests can script, disturb and inspect
 * live audio sessions. The session queries pick their values from one status document that is
 * fetched anew on every call, so polling them sees progress. Commands go through post(). A status
 * other than 200 is recorded as a test failure, but the call still returns.
 */
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "support/DevServer.h"

// The devserver's live stream as the tests drive and inspect it (/_control/live/...).
class LiveServer {
public:
    explicit LiveServer(mr::test::DevServer& server) : server_(server) {}

    QString base() const { return server_.baseUrl(); }

    QJsonObject status() { return get("/_control/live").object(); }
    QJsonArray sessions() { return status().value("sessions").toArray(); }
    // An index past the end gives an empty object, whose values read as 0, false or an empty
    // string, so a session can be polled before it exists.
    QJsonObject session(int index) { return sessions().at(index).toObject(); }
    // A missing field reads as -1, so it cannot pass for zero open connections.
    int openCount() { return status().value("open").toInt(-1); }
    QByteArray pcm(int index) {
        const auto result = server_.call("GET", QStringLiteral("/_control/live/sessions/%1/pcm").arg(index));
        EXPECT_EQ(result.status, 200) << result.body.toStdString();
        return result.body;
    }

    QJsonObject post(const QString& path, const QJsonObject& body = {}) {
        const auto result = server_.call("POST", path, QJsonDocument(body));
        EXPECT_EQ(result.status, 200) << path.toStdString() << ": " << result.body.toStdString();
        return result.json().object();
    }
    void addToken(const QString& token) { post("/_control/live/tokens", {{"token", token}}); }
    // Only what the test asks for: messages after the opening frame and after the end of stream.
    void script(const QJsonArray& onOpen = {}, const QJsonArray& onEnd = {}) {
        // Both lists are sent on every call; an omitted one goes out as an empty list.
        post("/_control/live/script", {{"on_open", onOpen}, {"on_end", onEnd}});
    }
    void send(const QJsonArray& messages) { post("/_control/live/send", {{"messages", messages}}); }
    void drop() { post("/_control/live/drop"); }
    void close(int code, const QString& reason) { post("/_control/live/close", {{"code", code}, {"reason", reason}}); }
    void refuseNextHandshake(int status) {
        server_.script(QJsonObject{{"method", "GET"}, {"path", "/api/live/stream"}, {"status", status}});
    }
    // Counts requests, so refused handshakes are included.
    int handshakes() { return static_cast<int>(server_.requests("GET", "/api/live/stream").size()); }

private:
    QJsonDocument get(const QString& path) {
        const auto result = server_.call("GET", path);
        EXPECT_EQ(result.status, 200) << path.toStdString() << ": " << result.body.toStdString();
        return result.json();
    }

    mr::test::DevServer& server_;
};
