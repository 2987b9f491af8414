/*
 * Turns proxy variables into a choice of proxy for each URL. fromVariables() parses them once into
 * two proxies and a list of exempt hosts, and proxyFor() then tests the host against loopback and
 * that list before it looks at the scheme. Once installed, the factory answers Qt's queries from
 * its own copy of the settings, and networkProxyFor() asks through Qt so that both routes give the
 * same answer. Settings that cannot be parsed are logged and leave requests going direct.
 */
#include "platform/ProxySettings.h"

#include "platform/Log.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QProcessEnvironment>

using namespace Qt::StringLiterals;

namespace mr {

namespace {

// What a proxy address without a port means (as curl reads it).
constexpr int kDefaultProxyPort = 1080;

// The first of the lower- and upper-case variable that is set and not blank.
std::optional<QString> variable(const ProxySettings::Lookup& lookup, const QString& lowerName) {
    // A blank lower-case variable does not hide the upper-case one: with http_proxy="" and
    // HTTP_PROXY="proxy:3128" the result is "proxy:3128".
    for (const QString& name : {lowerName, lowerName.toUpper()}) {
        const std::optional<QString> value = lookup(name);
        if (value && !value->trimmed().isEmpty()) return value->trimmed();
    }
    return std::nullopt;
}

// "host:port", "http://[user:password@]host[:port][/]" or "socks5[h]://…".
QNetworkProxy parseProxy(const QString& name, const QString& value) {
    const QString kIgnored = u"⚠️ Proxy setting ignored: %1 is not an http:// or socks5:// proxy address"_s;
    // Without the added scheme, "proxy:3128" would be read as scheme "proxy" and not as a host
    // with a port.
    QUrl url(value.contains(u"://"_s) ? value : u"http://"_s + value, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    QNetworkProxy::ProxyType type = QNetworkProxy::HttpProxy;
    if (scheme == u"socks5" || scheme == u"socks5h") {
        type = QNetworkProxy::Socks5Proxy;
    } else if (scheme != u"http") {
        // The value may carry a password: only the variable's name is logged.
        logLine(kIgnored.arg(name));
        return QNetworkProxy(QNetworkProxy::NoProxy);
    }
    if (!url.isValid() || url.host().isEmpty()) {
        logLine(kIgnored.arg(name));
        return QNetworkProxy(QNetworkProxy::NoProxy);
    }
    // Credentials are decoded because they are percent-encoded in the URL: "p%40ss" must reach the
    // proxy as "p@ss".
    QNetworkProxy proxy(type, url.host(), quint16(url.port(kDefaultProxyPort)),
                        url.userName(QUrl::FullyDecoded), url.password(QUrl::FullyDecoded));
    return proxy;
}

// Brings hosts and no_proxy entries to one form so that plain string comparison works:
// "Example.COM." becomes "example.com" and "[::1]" becomes "::1".
QString bareHost(QString host) {
    host = host.trimmed().toLower();
    if (host.startsWith(u'[') && host.endsWith(u']')) host = host.mid(1, host.size() - 2);
    while (host.endsWith(u'.')) host.chop(1);
    return host;
}

}  // namespace

ProxySettings ProxySettings::fromEnvironment() {
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    return fromVariables([&](const QString& name) -> std::optional<QString> {
        if (!environment.contains(name)) return std::nullopt;
        return environment.value(name);
    });
}

ProxySettings ProxySettings::fromVariables(const Lookup& lookup) {
    ProxySettings settings;
    if (const auto http = variable(lookup, u"http_proxy"_s)) settings.http_ = parseProxy(u"http_proxy"_s, *http);
    if (const auto https = variable(lookup, u"https_proxy"_s)) settings.https_ = parseProxy(u"https_proxy"_s, *https);
    if (const auto noProxy = variable(lookup, u"no_proxy"_s)) {
        for (const QString& item : noProxy->split(QRegularExpression(u"[,\\s]+"_s), Qt::SkipEmptyParts)) {
            QString entry = bareHost(item);
            // "*.corp.lan" and ".corp.lan" are both stored as "corp.lan", which also covers the
            // bare domain; a lone "*" is kept for bypasses().
            if (entry.startsWith(u"*.")) entry.remove(0, 2);
            else if (entry.startsWith(u'.')) entry.remove(0, 1);
            if (!entry.isEmpty()) settings.noProxy_ << entry;
        }
    }
    return settings;
}

bool ProxySettings::isLoopbackHost(const QString& host) {
    const QString name = bareHost(host);
    if (name == u"localhost" || name.endsWith(u".localhost")) return true;
    // A host name gives a null address, since nothing is resolved here; only literal addresses can
    // pass this test.
    const QHostAddress address(name);
    return !address.isNull() && address.isLoopback();
}

bool ProxySettings::bypasses(const QString& host) const {
    const QString name = bareHost(host);
    const QHostAddress address(name);
    for (const QString& entry : noProxy_) {
        if (entry == u"*") return true;
        if (!address.isNull()) {
            // An address is covered by the same address or by a block "a.b.c.d/n".
            if (entry.contains(u'/')) {
                const auto subnet = QHostAddress::parseSubnet(entry);
                // parseSubnet reports a malformed block with a negative prefix length; such an
                // entry is passed over.
                if (subnet.second >= 0 && address.isInSubnet(subnet)) return true;
            } else if (QHostAddress(entry) == address) {
                return true;
            }
            continue;
        }
        // A name is covered by itself and by every domain it sits in.
        if (name == entry || name.endsWith(u'.' + entry)) return true;
    }
    return false;
}

QNetworkProxy ProxySettings::proxyFor(const QUrl& url) const {
    const QString scheme = url.scheme().toLower();
    const QString host = url.host();
    // Exemptions come before the scheme, so a loopback host stays direct even when both proxies
    // are set.
    if (host.isEmpty() || isLoopbackHost(host) || bypasses(host)) return QNetworkProxy(QNetworkProxy::NoProxy);
    if (scheme == u"http" || scheme == u"ws") return http_;
    if (scheme == u"https" || scheme == u"wss") return https_;
    return QNetworkProxy(QNetworkProxy::NoProxy);
}

QList<QNetworkProxy> ProxySettingsFactory::queryProxy(const QNetworkProxyQuery& query) {
    QUrl url = query.url();
    if (url.isEmpty()) {
        // A plain socket names its peer and, at most, a protocol.
        url.setScheme(query.protocolTag().isEmpty() ? u"tcp"_s : query.protocolTag());
        url.setHost(query.peerHostName());
        url.setPort(query.peerPort());
    }
    return {settings_.proxyFor(url)};
}

void installProxySettings(ProxySettings settings) {
    // Qt takes ownership of the factory and deletes it when another one is installed.
    QNetworkProxyFactory::setApplicationProxyFactory(new ProxySettingsFactory(std::move(settings)));
}

QNetworkProxy networkProxyFor(const QUrl& url) {
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    return proxies.isEmpty() ? QNetworkProxy(QNetworkProxy::NoProxy) : proxies.first();
}

}  // namespace mr
