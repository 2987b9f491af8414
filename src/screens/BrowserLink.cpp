/*
 * Builds links on the server base, checks that a text is a web address and hands it to the
 * desktop's browser. The opener and the failure message sit behind replaceable functions, which
 * the setters at the end swap. Opening goes through browserUrl first, so a rejected text never
 * reaches the opener.
 */
#include "screens/BrowserLink.h"

#include "account/AuthManager.h"
#include "platform/BundleInfo.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>

namespace mr {

namespace {

using namespace Qt::StringLiterals;

const QString kLinkFailedTitle = u"Could not open the link"_s;
const QString kLinkFailedText = u"No web browser opened this address. Copy it into your browser:\n\n"_s;

// Returned by reference, so that an assignment through it replaces the function for later calls.
BrowserOpener& opener() {
    static BrowserOpener o = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    return o;
}

LinkFailurePresenter& failurePresenter() {
    static LinkFailurePresenter p = [](const QString& title, const QString& text) {
        QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, QApplication::activeWindow());
        box.setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Blocks until the user closes the box, so openBrowserLinkOrTell returns after that.
        box.exec();
    };
    return p;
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
    // A text such as "https:/page" has the right scheme but no host.
    if (url.host().isEmpty()) return std::nullopt;
    return url;
}

bool openBrowserLink(const QString& text) {
    const std::optional<QUrl> url = browserUrl(text);
    if (!url) return false;
    return opener()(*url);
}

bool openBrowserLinkOrTell(const QString& text) {
    if (openBrowserLink(text)) return true;
    // Only addresses the app built reach here; one that is no browser URL is told as well.
    failurePresenter()(kLinkFailedTitle, kLinkFailedText + text);
    return false;
}

LinkFailurePresenter setLinkFailurePresenterForTesting(LinkFailurePresenter replacement) {
    // The moved-from function is unusable until the next line assigns the replacement.
    LinkFailurePresenter old = std::move(failurePresenter());
    failurePresenter() = std::move(replacement);
    return old;
}

BrowserOpener setBrowserOpenerForTesting(BrowserOpener replacement) {
    BrowserOpener old = std::move(opener());
    opener() = std::move(replacement);
    return old;
}

}  // namespace mr
