#pragma once

// The local backend (devserver/server.py) for tests: started on a free
// loopback port, scripted and inspected through its control API.
//
// Usage: derive the test fixture from mr::test::DevServerTest (one server per
// test program, reset before each test), or call sharedDevServer() directly.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

class QNetworkAccessManager;

namespace mr::test {

// The outcome of one HTTP call made synchronously from test code.
struct HttpResult {
    int status = 0;  // 0: no HTTP answer at all (connection refused, dropped, timed out)
    QNetworkReply::NetworkError error = QNetworkReply::NoError;  // Qt also sets this for 4xx/5xx
    bool timedOut = false;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;

    QByteArray header(const QByteArray& name) const;  // case-insensitive; empty when absent
    QJsonDocument json() const { return QJsonDocument::fromJson(body); }
};

struct HttpCall {
    QByteArray method = "GET";
    QUrl url;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    std::chrono::milliseconds timeout{10'000};
};

// Sends one request on `nam` and spins a local event loop until the answer,
// an error or the timeout (the reply is then aborted).
HttpResult sendSync(QNetworkAccessManager& nam, const HttpCall& call);

class DevServer {
public:
    static constexpr std::chrono::seconds startDeadline{15};
    static constexpr std::chrono::seconds stopGrace{3};

    // Starts the server; check isRunning() / startError().
    explicit DevServer(const QStringList& extraArgs = {});
    ~DevServer();
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    bool isRunning() const { return startError_.isEmpty() && process_.state() == QProcess::Running; }
    QString startError() const { return startError_; }

    // SIGTERM, then SIGKILL after stopGrace. True when it exited by itself with code 0.
    bool stop();

    quint16 port() const { return port_; }
    // "http://127.0.0.1:<port>", no trailing "/".
    QString baseUrl() const;
    // "http://[::1]:<port>": the same server on the IPv6 loopback.
    QString ipv6BaseUrl() const;
    QUrl url(const QString& pathAndQuery) const;
    QString demoEmail() const { return demoEmail_; }
    QString demoPassword() const { return demoPassword_; }
    // Where uploads are stored; removed with the server.
    QString uploadDir() const { return uploadDir_.path(); }

    // Any call to the server (feature control endpoints under "/_control/<feature>/").
    HttpResult call(const QByteArray& method, const QString& pathAndQuery, const QJsonDocument& body = {},
                    std::chrono::milliseconds timeout = std::chrono::milliseconds{10'000});

    // Control API. Rejections are reported with ADD_FAILURE and the server's "detail".
    // One script object, or an array of them queued in order.
    void script(const QJsonObject& script);
    void script(const QJsonArray& scripts);
    QJsonArray pendingScripts();
    void clearScripts();
    // Every logged request; `method` and `path` filter ("*" suffix: path prefix).
    QJsonArray requests(const QString& method = {}, const QString& path = {});
    void clearRequests();
    void reset();

private:
    QJsonDocument control(const QByteArray& method, const QString& pathAndQuery, const QJsonDocument& body = {});
    void forwardOutput();

    QProcess process_;
    QTemporaryDir uploadDir_;
    std::unique_ptr<QNetworkAccessManager> nam_;
    QString startError_;
    quint16 port_ = 0;
    QString demoEmail_;
    QString demoPassword_;
};

// One server per test program, started on first use and stopped when the
// application object is destroyed.
DevServer& sharedDevServer();

// Waits until no reply of the application's network managers is still running.
// A reply left running when the program ends leaves the coroutine awaiting it
// unfinished, which LeakSanitizer reports.
bool waitForNoOutstandingRequests(int timeoutMs = 15'000);

// Fixture base: fails the test when the server is not running, resets it first.
// Fixtures that override TearDown call this one before destroying what they made.
class DevServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    static DevServer& server() { return sharedDevServer(); }
};

}  // namespace mr::test
