#include "screens/BrowserLink.h"

#include "account/AuthManager.h"
#include "platform/BundleInfo.h"
#include "platform/UserDefaults.h"

#include <QDesktopServices>

namespace mr {

namespace {
BrowserOpener& opener() {
    static BrowserOpener o = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    return o;
}
}  // namespace

QString linkServerBase() {
    return UserDefaults::string(AuthManager::serverKey).value_or(BundleInfo::serverBase());
}

QString joinLink(const QString& base, const QString& path) {
    qsizetype end = base.size();
    while (end > 0 && base.at(end - 1) == u'/') --end;
    return base.left(end) + path;
}

std::optional<QUrl> browserUrl(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QStringLiteral("http") && scheme != QStringLiteral("https")) return std::nullopt;
    if (url.host().isEmpty()) return std::nullopt;
    return url;
}

bool openBrowserLink(const QString& text) {
    const std::optional<QUrl> url = browserUrl(text);
    if (!url) return false;
    return opener()(*url);
}

BrowserOpener setBrowserOpenerForTesting(BrowserOpener replacement) {
    BrowserOpener old = std::move(opener());
    opener() = std::move(replacement);
    return old;
}

}  // namespace mr
