#pragma once

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

// Links the app opens in the user's browser. Only addresses the app built
// itself are opened, and only when they parse as http or https with a host.
namespace mr {

// The base of browser links: the user-defaults text under the session
// manager's server key when one is stored, else the built-in server base; as stored.
QString linkServerBase();

// `base` without the "/" at its end, then `path` (which starts with "/").
QString joinLink(const QString& base, const QString& path);

// The text parsed strictly; absent unless it is http or https with a host.
std::optional<QUrl> browserUrl(const QString& text);

// Opens the text in the default browser when it is a browser URL; false (and
// nothing shown) otherwise.
bool openBrowserLink(const QString& text);

// Opens the link; when no browser takes it, tells the user so, with the
// address to copy. False when it was not opened.
bool openBrowserLinkOrTell(const QString& text);

// Tests: replaces the message shown when a link could not be opened; returns the old one.
using LinkFailurePresenter = std::function<void(const QString& title, const QString& text)>;
LinkFailurePresenter setLinkFailurePresenterForTesting(LinkFailurePresenter presenter);

// Tests: replaces what opens a URL (the desktop's default handler); returns the old one.
using BrowserOpener = std::function<bool(const QUrl&)>;
BrowserOpener setBrowserOpenerForTesting(BrowserOpener opener);

}  // namespace mr
