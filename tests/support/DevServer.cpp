/*
 * Runs the Python backend as a child process for the tests and talks to it over blocking HTTP
 * calls. The constructor starts the process, takes the port and the demo login from its first two
 * output lines, and records a failure as text instead of throwing. Requests then go through call()
 * to sendSync(), and the control methods add a check for a 2xx answer. One lazily created server
 * is shared by the fixtures, which reset it before a test and wait for the application's open
 * replies after it.
 */
#include "support/DevServer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <sys/prctl.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

namespace mr::test {

namespace {

constexpr auto pythonProgram = "/usr/bin/python3";
constexpr auto serverScript = MR_SOURCE_DIR "/devserver/server.py";
constexpr auto demoPrefix = "demo account: ";
const QRegularExpression listeningLine(QStringLiteral(R"(^devserver listening on http://127\.0\.0\.1:(\d+)$)"));

}  // namespace

QByteArray HttpResult::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        // When a header occurs more than once, the first match wins.
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return {};
}

HttpResult sendSync(QNetworkAccessManager& nam, const HttpCall& call) {
    QNetworkRequest request(call.url);
    // Redirects are not followed, so a test sees the 3xx status and its Location header itself.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto& [name, value] : call.headers) request.setRawHeader(name, value);

    std::unique_ptr<QNetworkReply> reply(nam.sendCustomRequest(request, call.method, call.body));
    HttpResult result;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        // The flag is set before abort(), because abort() emits finished, which ends the loop. The
        // error code alone would only say that the request was cancelled.
        result.timedOut = true;
        reply->abort();
    });
    timer.start(call.timeout);
    // A reply that has already finished will not emit finished again, so entering the loop then
    // would block until the timer fires.
    if (!reply->isFinished()) loop.exec();

    result.error = reply->error();
    // Without an HTTP answer the attribute is an invalid variant, which toInt() turns into 0.
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.headers = reply->rawHeaderPairs();
    // An aborted reply is closed and reading it would only give a warning, so the body stays empty
    // after a timeout.
    if (reply->isOpen()) result.body = reply->readAll();
    return result;
}

DevServer::DevServer(const QStringList& extraArgs)
    : uploadDir_(QDir::tempPath() + QStringLiteral("/mr-devserver-uploads-XXXXXX")),
      nam_(std::make_unique<QNetworkAccessManager>()) {
    // Keeps a proxy configured on the machine from getting between the tests and the loopback
    // address.
    nam_->setProxy(QNetworkProxy::NoProxy);

    // Port 0 lets the system pick a free port, so parallel test programs don't collide; the real
    // number comes back in the first output line. -B stops Python from writing bytecode files into
    // the source tree.
    QStringList args{QStringLiteral("-B"), QString::fromUtf8(serverScript), QStringLiteral("--port"),
                     QStringLiteral("0"), QStringLiteral("--upload-dir"), uploadDir_.path()};
    args += extraArgs;
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    // The server must not outlive a test program that crashes.
    process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process_.start(QString::fromUtf8(pythonProgram), args);

    // One deadline covers both launching the process and reading its two lines, so a slow launch
    // leaves less time for the output.
    const QDeadlineTimer deadline(startDeadline);
    QStringList lines;
    // Kills the process before reading stderr, so that everything it wrote is there to read. A
    // non-empty startError_ is what makes isRunning() false from then on.
    auto fail = [&](const QString& why) {
        startError_ = why;
        process_.kill();
        process_.waitForFinished(1000);
        const QString err = QString::fromUtf8(process_.readAllStandardError()).trimmed();
        if (!lines.isEmpty()) startError_ += QStringLiteral("\nstdout: ") + lines.join(QStringLiteral(" | "));
        if (!err.isEmpty()) startError_ += QStringLiteral("\nstderr: ") + err;
    };
    if (!process_.waitForStarted(int(deadline.remainingTime()))) {
        fail(QStringLiteral("devserver: could not start %1: %2").arg(pythonProgram, process_.errorString()));
        return;
    }
    while (lines.size() < 2) {
        // Buffered lines are taken before the process state is checked, so output from a process
        // that has just exited still counts and shows up in the error text.
        if (process_.canReadLine()) {
            lines << QString::fromUtf8(process_.readLine()).trimmed();
            continue;
        }
        if (process_.state() != QProcess::Running) {
            fail(QStringLiteral("devserver exited during start (code %1)").arg(process_.exitCode()));
            return;
        }
        if (deadline.hasExpired()) {
            fail(QStringLiteral("devserver did not print its address within %1 s").arg(startDeadline.count()));
            return;
        }
        // Waits at most 200 ms at a time, then checks the process state and the deadline again.
        process_.waitForReadyRead(int(std::min<qint64>(deadline.remainingTime(), 200)));
    }

    const auto match = listeningLine.match(lines[0]);
    if (!match.hasMatch()) {
        fail(QStringLiteral("devserver: unexpected first line \"%1\"").arg(lines[0]));
        return;
    }
    port_ = quint16(match.captured(1).toUInt());
    if (!lines[1].startsWith(QLatin1String(demoPrefix))) {
        // fail() appends the collected lines to the error text, so this placeholder appears there
        // instead of the raw line.
        lines[1] = QStringLiteral("<not the demo account line>");
        fail(QStringLiteral("devserver: no demo account line"));
        return;
    }
    // The prefix is 14 characters long; what follows must be exactly two words with one space
    // between them. A double space yields an empty third part and is rejected below.
    const QStringList demo = lines[1].mid(int(qstrlen(demoPrefix))).split(QLatin1Char(' '));
    if (demo.size() != 2) {
        fail(QStringLiteral("devserver: malformed demo account line"));
        return;
    }
    demoEmail_ = demo[0];
    demoPassword_ = demo[1];

    // Connected only after the two start lines are parsed, since forwardOutput() would otherwise
    // consume them.
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { forwardOutput(); });
    QObject::connect(&process_, &QProcess::readyReadStandardError, [this] { forwardOutput(); });
    // Output that arrived during the start has already been signalled, so it is drained by hand.
    forwardOutput();
}

// Members are destroyed in reverse order, uploadDir_ before process_, so the server has to be
// stopped here, before its upload directory is removed.
DevServer::~DevServer() { stop(); }

// May be called again: once the process has ended, it only reports how that exit went.
bool DevServer::stop() {
    if (process_.state() != QProcess::NotRunning) {
        process_.terminate();
        if (!process_.waitForFinished(int(std::chrono::milliseconds(stopGrace).count()))) {
            process_.kill();
            process_.waitForFinished(1000);
            return false;
        }
    }
    forwardOutput();
    return process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0;
}

void DevServer::forwardOutput() {
    // Server diagnostics go to the test's stderr, so they show in the test output.
    for (auto channel : {QProcess::StandardOutput, QProcess::StandardError}) {
        // bytesAvailable(), canReadLine() and readLine() work on the current read channel only,
        // hence the switch here and the return to stdout at the end.
        process_.setReadChannel(channel);
        while (process_.bytesAvailable() > 0) {
            // Text without a newline is printed at once, so a line arriving in two pieces comes
            // out as two prefixed lines.
            const QByteArray line = process_.canReadLine() ? process_.readLine() : process_.readAll();
            std::fprintf(stderr, "devserver: %s%s", line.constData(), line.endsWith('\n') ? "" : "\n");
        }
    }
    process_.setReadChannel(QProcess::StandardOutput);
}

QString DevServer::baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

QString DevServer::ipv6BaseUrl() const { return QStringLiteral("http://[::1]:%1").arg(port_); }

QUrl DevServer::url(const QString& pathAndQuery) const { return QUrl(baseUrl() + pathAndQuery); }

HttpResult DevServer::call(const QByteArray& method, const QString& pathAndQuery, const QJsonDocument& body,
                           std::chrono::milliseconds timeout) {
    HttpCall httpCall{.method = method, .url = url(pathAndQuery), .body = {}, .headers = {}, .timeout = timeout};
    // A null document means no body and no Content-Type; an empty object is not null and is sent
    // as {}.
    if (!body.isNull()) {
        httpCall.body = body.toJson(QJsonDocument::Compact);
        httpCall.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    }
    return sendSync(*nam_, httpCall);
}

QJsonDocument DevServer::control(const QByteArray& method, const QString& pathAndQuery, const QJsonDocument& body) {
    const HttpResult result = call(method, pathAndQuery, body);
    // Integer division keeps the first digit: 204 gives 2 and passes, 404 gives 4, and 0 for no
    // answer also fails.
    if (result.status / 100 != 2) {
        ADD_FAILURE() << "devserver control " << method.constData() << " " << pathAndQuery.toStdString()
                      << " answered " << result.status << " (" << int(result.error) << "): "
                      << result.body.toStdString();
        return {};
    }
    return result.json();
}

void DevServer::script(const QJsonObject& script) { control("POST", QStringLiteral("/_control/script"), QJsonDocument(script)); }

void DevServer::script(const QJsonArray& scripts) { control("POST", QStringLiteral("/_control/script"), QJsonDocument(scripts)); }

QJsonArray DevServer::pendingScripts() { return control("GET", QStringLiteral("/_control/script")).array(); }

QJsonArray DevServer::requests(const QString& method, const QString& path) {
    QStringList filters;
    if (!method.isEmpty()) filters << QStringLiteral("method=") + QString::fromUtf8(QUrl::toPercentEncoding(method));
    if (!path.isEmpty()) filters << QStringLiteral("path=") + QString::fromUtf8(QUrl::toPercentEncoding(path, "/*"));
    const QString query = filters.isEmpty() ? QString() : QStringLiteral("?") + filters.join(QLatin1Char('&'));
    return control("GET", QStringLiteral("/_control/requests") + query).array();
}

void DevServer::clearScripts() { control("DELETE", QStringLiteral("/_control/script")); }

void DevServer::clearRequests() { control("DELETE", QStringLiteral("/_control/requests")); }

void DevServer::reset() { control("POST", QStringLiteral("/_control/reset")); }

namespace {
DevServer* shared = nullptr;
}

DevServer& sharedDevServer() {
    if (shared == nullptr) {
        shared = new DevServer();
        // Runs while the application object is being destroyed, rather than at static destruction
        // when Qt is already gone. Clearing the pointer lets a later call start a fresh server.
        qAddPostRoutine([] {
            delete shared;
            shared = nullptr;
        });
    }
    return *shared;
}

void DevServerTest::SetUp() {
    // A failed assertion leaves SetUp at once, so reset() is not sent to a server that isn't
    // there, and the test body is skipped.
    ASSERT_TRUE(server().isRunning()) << server().startError().toStdString();
    server().reset();
}

// The result is dropped on purpose: a reply still open after the wait does not fail the test.
void DevServerTest::TearDown() { (void)waitForNoOutstandingRequests(); }

// Needs a live application object. Replies of a manager without a parent, such as the one
// DevServer owns, are not found by this search.
bool waitForNoOutstandingRequests(int timeoutMs) {
    // The managers are children of the application; their replies are theirs.
    // qWaitFor also delivers the deferred deletes that take finished replies away.
    return QTest::qWaitFor([] { return QCoreApplication::instance()->findChildren<QNetworkReply*>().isEmpty(); },
                           timeoutMs);
}

}  // namespace mr::test
