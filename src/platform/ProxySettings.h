#pragma once

// The desktop's proxy settings, read from the environment as the desktop hands
// them to its programs: http_proxy, https_proxy and no_proxy, each in lower or
// upper case (the lower-case one wins when both are set). Requests to http and
// ws addresses take http_proxy, https and wss take https_proxy; a host covered
// by no_proxy, and a loopback host (localhost, 127.0.0.0/8, ::1), always goes
// direct.
//
// Threads: a ProxySettings is an immutable value, readable from any thread.
// installProxySettings() runs on the main thread before the first request; the
// installed factory is then consulted by Qt from any thread.

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

namespace mr {

class ProxySettings {
public:
    // A variable's value, or absent when it is not set.
    using Lookup = std::function<std::optional<QString>(const QString& name)>;

    // No proxy for anything.
    ProxySettings() = default;
    static ProxySettings fromEnvironment();
    static ProxySettings fromVariables(const Lookup& lookup);

    // The proxy a request to `url` goes through; NoProxy when it goes direct.
    QNetworkProxy proxyFor(const QUrl& url) const;

    // Loopback names and addresses, never proxied.
    static bool isLoopbackHost(const QString& host);

private:
    bool bypasses(const QString& host) const;

    QNetworkProxy http_{QNetworkProxy::NoProxy};
    QNetworkProxy https_{QNetworkProxy::NoProxy};
    QStringList noProxy_;  // lower case, without a leading "."; "*" covers every host
};

// Qt's network classes ask this factory for the proxy of each request.
class ProxySettingsFactory final : public QNetworkProxyFactory {
public:
    explicit ProxySettingsFactory(ProxySettings settings) : settings_(std::move(settings)) {}
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override;

private:
    const ProxySettings settings_;
};

// Every request of the process follows `settings` from now on: Qt's network
// classes through the application proxy factory, and the transports of our
// own through networkProxyFor().
void installProxySettings(ProxySettings settings);

// The proxy the application's proxy resolution chooses for `url` (NoProxy for direct).
QNetworkProxy networkProxyFor(const QUrl& url);

}  // namespace mr
