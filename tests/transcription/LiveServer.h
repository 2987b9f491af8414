#pragma once

#include <QByteArray>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <memory>

// The devserver's live stream route and its control API, for the live transcription
// tests. Starts devserver/routes_live.py in its own aiohttp app on a free loopback port.
class LiveServer {
public:
    LiveServer() {
        static const char* kRunner = R"(
import asyncio, sys
sys.path.insert(0, sys.argv[1])
from aiohttp import web
import routes_live
async def main():
    app = web.Application()
    routes_live.setup(app, None)
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    print("PORT", site._server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Event().wait()
asyncio.run(main())
)";
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start("/usr/bin/python3", {"-c", kRunner, QStringLiteral(MR_SOURCE_DIR "/devserver")});
        if (!process_.waitForStarted(10'000)) return;
        QByteArray out;
        while (!out.contains('\n') && process_.waitForReadyRead(10'000)) out += process_.readAllStandardOutput();
        const QList<QByteArray> parts = out.trimmed().split(' ');
        if (parts.size() == 2 && parts[0] == "PORT") port_ = parts[1].toInt();
    }
    ~LiveServer() {
        process_.kill();
        process_.waitForFinished(5'000);
    }

    bool isRunning() const { return port_ > 0; }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

    QJsonObject status() { return QJsonDocument::fromJson(request("GET", "/_control/live")).object(); }
    QJsonArray sessions() { return status().value("sessions").toArray(); }
    QJsonObject session(int index) { return sessions().at(index).toObject(); }
    QByteArray pcm(int index) { return request("GET", QStringLiteral("/_control/live/sessions/%1/pcm").arg(index)); }
    int openCount() { return status().value("open").toInt(-1); }

    QJsonObject post(const QString& path, const QJsonObject& body = {}) {
        return QJsonDocument::fromJson(request("POST", path, QJsonDocument(body).toJson())).object();
    }
    void addToken(const QString& token) { post("/_control/live/tokens", {{"token", token}}); }
    // A quiet script: only what the test sends.
    void script(const QJsonArray& onOpen = {}, const QJsonArray& onEnd = {}) {
        post("/_control/live/script", {{"on_open", onOpen}, {"on_end", onEnd}});
    }
    void send(const QJsonArray& messages) { post("/_control/live/send", {{"messages", messages}}); }

private:
    QByteArray request(const QByteArray& verb, const QString& path, const QByteArray& body = {}) {
        QNetworkRequest req(QUrl(base() + path));
        req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        std::unique_ptr<QNetworkReply> reply(nam_.sendCustomRequest(req, verb, body));
        QEventLoop loop;
        QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(10'000, &loop, &QEventLoop::quit);
        loop.exec();
        EXPECT_TRUE(reply->isFinished()) << "control call timed out: " << path.toStdString();
        EXPECT_EQ(reply->error(), QNetworkReply::NoError) << path.toStdString() << ": " << reply->errorString().toStdString();
        return reply->readAll();
    }

    QProcess process_;
    QNetworkAccessManager nam_;
    int port_ = 0;
};
