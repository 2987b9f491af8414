// Which proxy a request takes under the desktop's proxy variables.

#include "platform/Log.h"
#include "platform/ProxySettings.h"

#include "support/QtPrinters.h"

#include <QMap>

#include <gtest/gtest.h>

namespace mr {
namespace {

ProxySettings settingsFrom(const QMap<QString, QString>& variables) {
    return ProxySettings::fromVariables([&](const QString& name) -> std::optional<QString> {
        if (!variables.contains(name)) return std::nullopt;
        return variables.value(name);
    });
}

// "host:port" of the proxy for url, or "direct".
QString route(const ProxySettings& settings, const char* url) {
    const QNetworkProxy proxy = settings.proxyFor(QUrl(QString::fromLatin1(url)));
    if (proxy.type() == QNetworkProxy::NoProxy) return QStringLiteral("direct");
    const QString kind = proxy.type() == QNetworkProxy::Socks5Proxy ? QStringLiteral("socks5 ") : QString();
    return kind + proxy.hostName() + u':' + QString::number(proxy.port());
}

TEST(ProxySettingsTest, EachSchemeTakesItsVariableAndLowerCaseWins) {
    const ProxySettings settings = settingsFrom({{"http_proxy", "http://lower:3128"},
                                                 {"HTTP_PROXY", "http://upper:3128"},
                                                 {"HTTPS_PROXY", "secure.example:8443"}});
    const std::pair<const char*, const char*> cases[] = {
        {"http://api.example.com/api/auth/login", "lower:3128"},
        {"ws://api.example.com/api/live/stream", "lower:3128"},
        {"https://api.example.com/api/upload", "secure.example:8443"},
        {"wss://api.example.com/api/live/stream", "secure.example:8443"},
        {"ftp://api.example.com/x", "direct"},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(route(settings, url), expected) << url;
    // https never falls back to http_proxy.
    EXPECT_EQ(route(settingsFrom({{"http_proxy", "p:1"}}), "https://a.example/"), "direct");
    EXPECT_EQ(route(settingsFrom({{"HTTP_PROXY", "p:2"}}), "http://a.example/"), "p:2");
    EXPECT_EQ(route(settingsFrom({{"http_proxy", " "}, {"HTTP_PROXY", "p:3"}}), "http://a.example/"), "p:3");
}

TEST(ProxySettingsTest, AddressFormsPortsAndCredentials) {
    EXPECT_EQ(route(settingsFrom({{"http_proxy", "proxy.lan"}}), "http://a.example/"), "proxy.lan:1080");
    EXPECT_EQ(route(settingsFrom({{"http_proxy", "socks5h://proxy.lan:9050"}}), "http://a.example/"),
              "socks5 proxy.lan:9050");
    const QNetworkProxy withUser =
        settingsFrom({{"http_proxy", "http://al%40ice:p%3Ass@proxy.lan:8080/"}}).proxyFor(QUrl("http://a.example/"));
    EXPECT_EQ(withUser.user(), "al@ice");
    EXPECT_EQ(withUser.password(), "p:ss");

    // An address we cannot use is ignored and named by its variable only (it may hold a password).
    QStringList logged;
    const LogTap previous = setLogTap([&](const QString& line) { logged << line; });
    const ProxySettings unusable = settingsFrom({{"https_proxy", "https://user:secret@proxy.lan:443"}});
    setLogTap(previous);
    EXPECT_EQ(route(unusable, "https://a.example/"), "direct");
    ASSERT_EQ(logged.size(), 1);
    EXPECT_TRUE(logged[0].contains("https_proxy"));
    EXPECT_FALSE(logged[0].contains("secret"));
}

TEST(ProxySettingsTest, NoProxyAndLoopbackGoDirect) {
    const ProxySettings settings =
        settingsFrom({{"http_proxy", "p:1"}, {"no_proxy", "example.com, .corp.lan  10.0.0.0/8,192.168.1.7,[fd00::1]"}});
    const std::pair<const char*, const char*> cases[] = {
        {"http://example.com/", "direct"},
        {"http://API.Example.com./", "direct"},
        {"http://badexample.com/", "p:1"},
        {"http://corp.lan/", "direct"},
        {"http://git.corp.lan/", "direct"},
        {"http://10.20.30.40/", "direct"},
        {"http://11.0.0.1/", "p:1"},
        {"http://192.168.1.7:8000/", "direct"},
        {"http://192.168.1.8/", "p:1"},
        {"http://[fd00::1]:80/", "direct"},
        // Loopback, whatever no_proxy says.
        {"http://localhost:8765/", "direct"},
        {"http://app.localhost/", "direct"},
        {"http://127.0.0.1:8765/", "direct"},
        {"http://127.1.2.3/", "direct"},
        {"http://[::1]:8765/", "direct"},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(route(settings, url), expected) << url;
    EXPECT_EQ(route(settingsFrom({{"http_proxy", "p:1"}, {"NO_PROXY", "*"}}), "http://anything.example/"), "direct");
}

TEST(ProxySettingsTest, FactoryAnswersForUrlsAndPlainSockets) {
    ProxySettingsFactory factory(settingsFrom({{"http_proxy", "p:1"}, {"https_proxy", "s:2"}}));
    EXPECT_EQ(factory.queryProxy(QNetworkProxyQuery(QUrl("https://a.example/x"))).value(0).hostName(), "s");
    // A socket that names only its peer goes direct: the caller asks with its URL instead.
    const QNetworkProxyQuery socket(QStringLiteral("a.example"), 443, QString(), QNetworkProxyQuery::TcpSocket);
    EXPECT_EQ(factory.queryProxy(socket).value(0).type(), QNetworkProxy::NoProxy);
    const QNetworkProxyQuery tagged(QStringLiteral("a.example"), 80, QStringLiteral("http"), QNetworkProxyQuery::TcpSocket);
    EXPECT_EQ(factory.queryProxy(tagged).value(0).hostName(), "p");
}

}  // namespace
}  // namespace mr
