// Every request of the app through the desktop's proxy: the sign-in, the
// upload and the live WebSocket go through a real HTTP proxy (tinyproxy) when
// http_proxy names it, and straight to the server when no_proxy covers the
// host or the host is loopback. The server is reached under a name that does
// not look like loopback: this program maps it to 127.0.0.1 in a private
// /etc/hosts (a user and mount namespace of its own), which the proxy, a child
// of this program, sees too.

#include "account/AuthManager.h"
#include "account/KeychainStore.h"
#include "platform/Clock.h"
#include "platform/ProxySettings.h"
#include "platform/UserDefaults.h"
#include "recording/CurlUploadTransport.h"
#include "recording/MultipartUpload.h"
#include "transcription/LiveAudioStreamer.h"
#include "support/RestoredAuthManager.h"

#include "support/CoroutineTest.h"
#include "support/DevServer.h"
#include "support/QtPrinters.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QNetworkProxyFactory>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace mr::test {
namespace {

// Ends in .mirelvandost.test, so the no_proxy suffix in the second test covers it, and it has no
// other address than the one in the mapped hosts file.
constexpr const char* kServerHost = "api.mirelvandost.test";
// Upper bound in milliseconds for one wait; qWaitFor returns as soon as its condition holds, so
// the full time is spent on failures alone.
constexpr int kWaitMs = 30'000;

// Why the host could not be mapped; empty once it is.
std::string gHostsError = "not attempted";

// Opens without O_CREAT, so a missing path is a failure rather than a new file. The text goes out
// in a single write because the kernel accepts an id map in one write only; a short write counts
// as failure.
bool writeText(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return ok;
}

// Runs before main, while the process has a single thread (unshare needs that).
[[gnu::constructor]] void mapServerHostToLoopback() {
    // Reads errno, so it has to be called directly after the step that failed, before another call
    // can overwrite the cause.
    auto fail = [](const char* step) { gHostsError = std::string(step) + ": " + std::strerror(errno); };
    // Both ids are read before unshare: inside the new user namespace they show up as the overflow
    // id until the maps are written.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    // The new user namespace gives an ordinary user the right to mount, and the new mount
    // namespace confines those mounts to this process and its children.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return fail("unshare");
    // Without this an unprivileged process may not write gid_map, so it has to come before that
    // step.
    if (!writeText("/proc/self/setgroups", "deny")) return fail("setgroups");
    // Maps one id onto itself, for example "1000 1000 1", so the process keeps its own user id and
    // still owns its files.
    if (!writeText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1")) return fail("uid_map");
    if (!writeText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) return fail("gid_map");
    // Private propagation, set recursively, keeps the bind mount below from spreading to mount
    // namespaces that share these mounts.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("private mounts");

    char path[] = "/tmp/mr-test-hosts-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return fail("hosts file");
    std::string hosts;
    // The existing entries are copied so that localhost and other local names still resolve; if
    // the file can't be opened, the new entry stands alone.
    if (FILE* in = std::fopen("/etc/hosts", "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) hosts.append(buffer, n);
        std::fclose(in);
    }
    // The leading newline keeps the entry on its own line when the copied file doesn't end with
    // one.
    hosts += std::string("\n127.0.0.1 ") + kServerHost + "\n";
    const bool written = ::write(fd, hosts.data(), hosts.size()) == ssize_t(hosts.size());
    ::fchmod(fd, 0644);
    ::close(fd);
    // A failed or short write skips the mount, so a truncated hosts file is never put in place.
    // errno is saved next because unlink may change it before fail reads it.
    const bool mounted = written && ::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    const int mountErrno = errno;
    ::unlink(path);  // the bind mount keeps the file
    if (!mounted) {
        errno = mountErrno;
        return fail("bind /etc/hosts");
    }
    gHostsError.clear();
}

// A loopback tinyproxy that logs every request it relays.
class LoggingProxy {
public:
    // Every early return leaves ready_ false, which SetUp turns into a test failure.
    LoggingProxy() {
        QTcpServer probe;  // a free port for the proxy
        if (!probe.listen(QHostAddress::LocalHost, 0)) return;
        port_ = probe.serverPort();
        // The port must be released before tinyproxy can bind it.
        probe.close();
        QFile conf(dir_.path() + "/tinyproxy.conf");
        if (!conf.open(QIODevice::WriteOnly)) return;
        // The log file is this class's only view of the proxy: both the readiness check and
        // relayed() parse it.
        conf.write(QStringLiteral("Port %1\nListen 127.0.0.1\nTimeout 600\nLogFile \"%2\"\nLogLevel Info\n"
                                  "MaxClients 50\nAllow 127.0.0.1\nDisableViaHeader Yes\n")
                       .arg(port_)
                       .arg(logPath())
                       .toUtf8());
        conf.close();
        process_.setProcessChannelMode(QProcess::MergedChannels);
        // With -d tinyproxy stays in the foreground, so process_ is the proxy itself and
        // terminate() reaches it.
        process_.start(QStringLiteral("tinyproxy"), {QStringLiteral("-d"), QStringLiteral("-c"), conf.fileName()});
        if (!process_.waitForStarted(5000)) return;
        // A started process isn't listening yet, so the log is polled for up to 10 seconds until
        // the proxy says it accepts connections.
        ready_ = QTest::qWaitFor([this] { return readLog().contains("Accepting connections"); }, 10'000);
    }
    // Asks for an orderly exit first and kills after 3 seconds; the last wait reaps the process
    // before the QProcess is destroyed.
    ~LoggingProxy() {
        process_.terminate();
        if (!process_.waitForFinished(3000)) process_.kill();
        process_.waitForFinished(3000);
    }

    bool ready() const { return ready_; }
    QString address() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
    // "METHOD target" of every request relayed so far.
    QStringList relayed() const {
        static const QRegularExpression request(QStringLiteral(R"(Request \(file descriptor \d+\): (\S+ \S+))"));
        QStringList lines;
        for (const QString& line : QString::fromUtf8(readLog()).split(u'\n')) {
            const auto match = request.match(line);
            if (match.hasMatch()) lines << match.captured(1);
        }
        return lines;
    }

private:
    QString logPath() const { return dir_.path() + "/tinyproxy.log"; }
    // Reads the whole log anew on each call. A log that doesn't exist yet reads as empty, which
    // the readiness poll takes as "not yet".
    QByteArray readLog() const {
        QFile log(logPath());
        return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    }

    // Declared before process_, so the directory with the configuration and log is removed after
    // the process object is gone.
    QTemporaryDir dir_;
    QProcess process_;
    quint16 port_ = 0;
    bool ready_ = false;
};

class ProxySerial : public DevServerTest {
protected:
    void SetUp() override {
        MR_REQUIRE_ENV(Keyring);
        DevServerTest::SetUp();
        ASSERT_TRUE(gHostsError.empty()) << "could not map " << kServerHost << " to 127.0.0.1: " << gHostsError;
        ASSERT_TRUE(proxy.ready()) << "tinyproxy did not start";
        ASSERT_TRUE(dir.isValid());
        // Clears tokens left by earlier runs, so the token useTheServer reads back comes from its
        // own sign-in.
        KeychainStore::remove(AuthManager::tokenKey);
        KeychainStore::remove(AuthManager::refreshKey);
    }
    // The stream is closed while the server fixture is still up. The proxy factory, keyring
    // entries and server setting outlive the fixture object, so they are undone here to keep them
    // from the next test.
    void TearDown() override {
        streamer.reset();
        DevServerTest::TearDown();
        auth.reset();
        QNetworkProxyFactory::setApplicationProxyFactory(nullptr);
        KeychainStore::remove(AuthManager::tokenKey);
        KeychainStore::remove(AuthManager::refreshKey);
        UserDefaults::remove(AuthManager::serverKey);
    }

    // Stands in for the environment: an empty argument reads as an unset variable, and other names
    // are unset too. The lambda captures copies, so it may be kept after this call returns.
    static void useProxySettings(const QString& httpProxy, const QString& noProxy) {
        installProxySettings(ProxySettings::fromVariables([=](const QString& name) -> std::optional<QString> {
            if (name == u"http_proxy" && !httpProxy.isEmpty()) return httpProxy;
            if (name == u"no_proxy" && !noProxy.isEmpty()) return noProxy;
            return std::nullopt;
        }));
    }

    // Signs in, uploads a small recording and opens the live stream, all against `base`.
    void useTheServer(const QString& base) {
        // login() takes no address, so the base reaches the sign-in through this setting, which is
        // stored before the manager exists.
        UserDefaults::set(AuthManager::serverKey, base);
        auth = std::make_unique<mr::test::RestoredAuthManager>();
        startTask(auth->login(server().demoEmail(), server().demoPassword()));
        ASSERT_TRUE(QTest::qWaitFor([&] { return auth->isLoggedIn(); }, kWaitMs)) << auth->loginErrorText().toStdString();
        mr::test::RestoredAuthManager::flushAll();  // the keyring has what the session saved
        // Upload and stream use the token from the keyring; if none was saved it is empty and the
        // requests go out without a valid one.
        const QString token = KeychainStore::read(AuthManager::tokenKey).value_or(QString());

        const QString recording = dir.path() + "/mirelvandost_1700000000.wav";
        QFile file(recording);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // 200,000 filler bytes without a WAV header; the upload is tested as a transfer, not as
        // audio.
        file.write(QByteArray(200'000, 'r'));
        file.close();
        // The same boundary must go into the staged body and the request, or the server can't
        // split the parts.
        const QString boundary = newUploadBoundary();
        const auto body = stageMultipartBody(recording, "file", "mirelvandost_1700000000.wav", "audio/wav", boundary,
                                             dir.path());
        ASSERT_TRUE(body);
        // Empty until the callback runs, then 0 if the attempt ended without a response, so
        // neither case can pass for a 200.
        std::optional<int> status;
        auto delegate = std::make_shared<UploadProgressDelegate>(
            nullptr, [&](QByteArray, std::optional<UploadResponse> response, std::optional<UploadTransportError> error) {
                status = response ? response->statusCode : 0;
                if (error) ADD_FAILURE() << error->message().toStdString();
            });
        transport.startAttempt(buildUploadRequest(QUrl(base + "/api/upload"), {boundary, token, true}), *body, delegate);
        ASSERT_TRUE(QTest::qWaitFor([&] { return delegate->hasCompleted(); }, kWaitMs));
        EXPECT_EQ(status, 200);

        streamer = LiveAudioStreamer::create(clock);
        streamer->start(base, token, {"af"});
        // Waits for a session on the server's side, which shows that the WebSocket got through and
        // not merely that the client started.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !live().isEmpty(); }, kWaitMs)) << "the live stream never opened";
    }

    QJsonArray live() { return server().call("GET", "/_control/live").json()["sessions"].toArray(); }
    QString nameBase() const { return QStringLiteral("http://%1:%2").arg(kServerHost).arg(server().port()); }

    LoggingProxy proxy;
    QTemporaryDir dir;
    // Declared before streamer, which is created with it, so the clock is destroyed later.
    ManualClock clock;
    CurlUploadTransport transport;
    std::unique_ptr<AuthManager> auth;
    std::shared_ptr<LiveAudioStreamer> streamer;
};

TEST_F(ProxySerial, SignInUploadAndLiveStreamGoThroughTheProxy) {
    useProxySettings(proxy.address(), {});
    useTheServer(nameBase());
    // Host and port appear in the proxy's log lines and in the Host header, so one string serves
    // all the checks.
    const QString authority = QStringLiteral("%1:%2").arg(kServerHost).arg(server().port());
    const QStringList relayed = proxy.relayed();
    // A client sends plain HTTP to a proxy with the full URL as target, so the log holds scheme,
    // host and path; a tunnel names just host and port.
    EXPECT_TRUE(relayed.contains("POST http://" + authority + "/api/auth/login")) << relayed.join(u' ').toStdString();
    EXPECT_TRUE(relayed.contains("POST http://" + authority + "/api/upload")) << relayed.join(u' ').toStdString();
    // The WebSocket is tunnelled.
    EXPECT_TRUE(relayed.contains("CONNECT " + authority)) << relayed.join(u' ').toStdString();
    const QJsonArray uploads = server().requests("POST", "/api/upload");
    ASSERT_EQ(uploads.size(), 1);
    // The Host header must still name the server and not the proxy's address.
    EXPECT_EQ(uploads[0]["headers"]["host"].toString(), authority);
}

TEST_F(ProxySerial, NoProxyAndLoopbackGoStraightToTheServer) {
    // The first case uses the mapped name and relies on the suffix entry, with a space after the
    // comma to be parsed. The second has http_proxy alone, so being loopback is the sole reason to
    // bypass the proxy.
    const std::pair<const char*, QString> cases[] = {
        {"no_proxy covers the domain", QStringLiteral("localhost, .mirelvandost.test")},
        {"loopback address, no no_proxy", QString()},
    };
    for (const auto& [name, noProxy] : cases) {
        SCOPED_TRACE(name);
        useProxySettings(proxy.address(), noProxy);
        useTheServer(noProxy.isEmpty() ? server().baseUrl() : nameBase());
        // Both cases share one proxy and its log, so a single relayed request in either case
        // breaks this.
        EXPECT_EQ(proxy.relayed(), QStringList());
        EXPECT_EQ(server().requests("POST", "/api/upload").size(), 1);
        streamer.reset();
        // The old session must be gone before the next case, whose wait for a live session it
        // would satisfy at once. The default of -1 keeps a missing "open" field from passing as 0.
        ASSERT_TRUE(QTest::qWaitFor([&] { return server().call("GET", "/_control/live").json()["open"].toInt(-1) == 0; },
                                    kWaitMs));
        auth.reset();
        KeychainStore::remove(AuthManager::tokenKey);
        KeychainStore::remove(AuthManager::refreshKey);
        // The next case again expects exactly one upload, so the recorded requests have to be
        // cleared.
        server().reset();
    }
}

}  // namespace
}  // namespace mr::test
