/*
 * Runs one update check at a time: it fetches the feed, parses it into releases, picks the newest
 * one above the current version and lets the user driver show the outcome. parseAppcast and
 * newestUpdate keep no state; the coroutine runCheck joins them to the network and the dialogs. A
 * check without an answer goes to the delegate as text, and checkFinished follows if the
 * controller still exists. The automatic-update switches stand apart: no check here reads them.
 */
#include "app/UpdaterController.h"

#include "account/HttpClient.h"
#include "platform/BundleInfo.h"
#include "platform/UserDefaults.h"
#include "screens/BrowserLink.h"

#include <QMessageBox>
#include <QPushButton>
#include <QPointer>
#include <QXmlStreamReader>

namespace mr {

namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

constexpr auto kFeedTimeout = 30s;

const QString kNoFeedText = u"No update feed is configured for this build"_s;
const QString kInvalidFeedText = u"The update feed address is not a web address"_s;
const QString kFeedHttpText = u"The update feed answered HTTP %1"_s;
const QString kNoAnswerText = u"The update feed sent no answer"_s;
const QString kUnreadableFeedText = u"The update feed could not be read: %1"_s;
const QString kNoDownloadPageText = u"The update feed names no download page for version %1"_s;

const QString kUpdateTitle = u"A new version of Mirelvandost is available"_s;
const QString kUpdateText = u"Mirelvandost %1 is available — you have %2. Open its download page?"_s;
const QString kOpenPageButton = u"Open Download Page"_s;
const QString kLaterButton = u"Later"_s;
const QString kUpToDateTitle = u"You’re up to date"_s;
const QString kUpToDateText = u"Mirelvandost %1 is the newest version available."_s;

const QString kSparkleNs = u"http://www.andymatuschak.org/xml-namespaces/sparkle"_s;

// Dialogs of the desktop, modal.
class StandardUserDriver final : public UpdaterUserDriver {
public:
    bool offerUpdate(const AppcastItem& item, const QString& currentVersion) override {
        QMessageBox box(QMessageBox::Information, kUpdateTitle, kUpdateTitle);
        // The two-argument arg fills both places in one pass, so a percent sign and digit in the
        // feed's version text are not taken for another placeholder.
        box.setInformativeText(kUpdateText.arg(item.version, currentVersion));
        QPushButton* open = box.addButton(kOpenPageButton, QMessageBox::AcceptRole);
        box.addButton(kLaterButton, QMessageBox::RejectRole);
        box.setDefaultButton(open);
        box.exec();
        return box.clickedButton() == open;
    }
    void showUpToDate(const QString& currentVersion) override {
        QMessageBox box(QMessageBox::Information, kUpToDateTitle, kUpToDateTitle);
        box.setInformativeText(kUpToDateText.arg(currentVersion));
        box.addButton(QMessageBox::Ok);
        box.exec();
    }
};

std::optional<QUrl> pageUrl(const QString& text) { return browserUrl(text.trimmed()); }

}  // namespace

// Appcast ----------------------------------------------------------------------------

std::expected<std::vector<AppcastItem>, UpdateError> parseAppcast(const QByteArray& xml) {
    QXmlStreamReader reader(xml);
    std::vector<AppcastItem> items;
    std::optional<QUrl> channelLink;
    struct Pending {
        AppcastItem item;
        std::optional<QUrl> link;
    };
    // Items wait here until the document ends, because the channel's link may come after them.
    std::vector<Pending> pending;
    bool sawChannel = false;
    // 0 outside an item, 1 directly inside it, one more for each open child. readElementText
    // consumes the child's end tag, so branches that call it must count down themselves: item 1,
    // title 2, back to 1, the item's end 0. An enclosure is only looked at, and its end tag counts
    // down in the loop.
    int depthInItem = 0;
    Pending current;

    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            const QStringView name = reader.name();
            const bool sparkle = reader.namespaceUri() == kSparkleNs;
            if (name == u"channel"_s && !sparkle) {
                sawChannel = true;
            } else if (name == u"item"_s && !sparkle) {
                depthInItem = 1;
                current = Pending{};
                continue;
            } else if (depthInItem > 0) {
                ++depthInItem;
                if (name == u"title"_s && !sparkle) {
                    current.item.title = reader.readElementText().trimmed();
                    --depthInItem;
                } else if (name == u"link"_s && !sparkle) {
                    current.link = pageUrl(reader.readElementText());
                    --depthInItem;
                } else if (sparkle && name == u"shortVersionString"_s) {
                    // Overwrites a version read earlier, so the short version string wins in
                    // either order: a version of 120 and a short one of 1.4 give 1.4.
                    current.item.version = reader.readElementText().trimmed();
                    --depthInItem;
                } else if (sparkle && name == u"version"_s && current.item.version.isEmpty()) {
                    current.item.version = reader.readElementText().trimmed();
                    --depthInItem;
                } else if (name == u"enclosure"_s && !sparkle) {
                    const auto attrs = reader.attributes();
                    const QString shortVersion = attrs.value(kSparkleNs, u"shortVersionString"_s).toString();
                    const QString version = attrs.value(kSparkleNs, u"version"_s).toString();
                    if (!shortVersion.isEmpty()) current.item.version = shortVersion.trimmed();
                    else if (current.item.version.isEmpty() && !version.isEmpty()) current.item.version = version.trimmed();
                }
            } else if (name == u"link"_s && !sparkle && sawChannel) {
                channelLink = pageUrl(reader.readElementText());
            }
        } else if (reader.isEndElement() && depthInItem > 0) {
            --depthInItem;
            // Depth 0 means the item itself has closed; one without a version can't be compared
            // and is dropped.
            if (depthInItem == 0 && !current.item.version.isEmpty()) pending.push_back(current);
        }
    }
    // An XML error also ends the loop, so it is checked before the items are used: a feed cut off
    // halfway gives an error, not a partial list.
    if (reader.hasError()) return std::unexpected(UpdateError{kUnreadableFeedText.arg(reader.errorString())});
    if (!sawChannel) return std::unexpected(UpdateError{kUnreadableFeedText.arg(u"no channel"_s)});
    for (Pending& p : pending) {
        // With neither link the page stays empty, which runCheck reports if that release is
        // chosen.
        if (p.link) p.item.downloadPage = *p.link;
        else if (channelLink) p.item.downloadPage = *channelLink;
        items.push_back(std::move(p.item));
    }
    return items;
}

std::optional<AppcastItem> newestUpdate(const std::vector<AppcastItem>& items, const QString& currentVersion) {
    const QVersionNumber current = QVersionNumber::fromString(currentVersion);
    std::optional<AppcastItem> best;
    // Starting at the current version lets one comparison do both jobs: beat the running version
    // and the best so far. With 1.9 current and items 1.8, 1.10 and 1.10, the first 1.10 is
    // returned, since segments compare as numbers and a tie keeps the earlier item.
    QVersionNumber bestVersion = current;
    for (const AppcastItem& item : items) {
        const QVersionNumber v = QVersionNumber::fromString(item.version);
        if (v.isNull()) continue;
        if (QVersionNumber::compare(v, bestVersion) > 0) {
            best = item;
            bestVersion = v;
        }
    }
    return best;
}

// Updater switches ----------------------------------------------------------------------

const QString Updater::automaticChecksKey = u"mirelvandost_update_automatic_checks"_s;
const QString Updater::automaticDownloadsKey = u"mirelvandost_update_automatic_downloads"_s;

// The switches live in UserDefaults alone, so all Updater objects share them; a missing entry
// reads as off.
bool Updater::automaticallyChecksForUpdates() const { return UserDefaults::boolValue(automaticChecksKey, false); }
void Updater::setAutomaticallyChecksForUpdates(bool on) { UserDefaults::set(automaticChecksKey, on); }
bool Updater::automaticallyDownloadsUpdates() const { return UserDefaults::boolValue(automaticDownloadsKey, false); }
void Updater::setAutomaticallyDownloadsUpdates(bool on) { UserDefaults::set(automaticDownloadsKey, on); }

// Controller ---------------------------------------------------------------------------------

UpdaterController::UpdaterController(Setup setup, QObject* parent) : QObject(parent), setup_(std::move(setup)) {
    if (setup_.feedUrl.isEmpty()) setup_.feedUrl = BundleInfo::updateFeedUrl();
    if (setup_.currentVersion.isEmpty()) setup_.currentVersion = BundleInfo::shortVersion();
    if (!setup_.userDriver) {
        standardDriver_ = std::make_unique<StandardUserDriver>();
        setup_.userDriver = standardDriver_.get();
    }
}

UpdaterController::~UpdaterController() = default;

void UpdaterController::checkForUpdates(QObject*) {
    if (checking_) return;
    // Set before runCheck, which can finish and clear the flag before it returns, as when no feed
    // is configured; setting it afterwards would then block later checks.
    checking_ = true;
    runCheck();
}

void UpdaterController::abort(const QString& description) {
    if (setup_.delegate) setup_.delegate->updaterDidAbort(UpdateError{description});
}

QCoro::Task<> UpdaterController::runCheck() {
    // The controller can be destroyed while the request is in flight, so self is tested before
    // members are touched again.
    QPointer<UpdaterController> self(this);
    auto finish = [self] {
        if (!self) return;
        // Cleared before the signal, so a slot on checkFinished can start the next check at once.
        self->checking_ = false;
        emit self->checkFinished();
    };

    if (setup_.feedUrl.trimmed().isEmpty()) {
        abort(kNoFeedText);
        finish();
        co_return;
    }
    const std::optional<QUrl> feed = browserUrl(setup_.feedUrl.trimmed());
    if (!feed) {
        abort(kInvalidFeedText);
        finish();
        co_return;
    }
    http::Request request;
    request.url = *feed;
    request.timeout = kFeedTimeout;
    const http::Result result = co_await http::send(std::move(request));
    if (!self) co_return;

    // The order matters, as each branch relies on those above it: the status is dereferenced only
    // when present and the body parsed only for HTTP 200. items and update stay in scope for the
    // later branches.
    if (!result) {
        abort(result.error().description);
    } else if (!result->status) {
        abort(kNoAnswerText);
    } else if (*result->status != 200) {
        abort(kFeedHttpText.arg(*result->status));
    } else if (auto items = parseAppcast(result->body); !items) {
        abort(items.error().description);
    } else if (const std::optional<AppcastItem> update = newestUpdate(*items, setup_.currentVersion); !update) {
        setup_.userDriver->showUpToDate(setup_.currentVersion);
    } else if (update->downloadPage.isEmpty()) {
        abort(kNoDownloadPageText.arg(update->version));
    } else if (setup_.userDriver->offerUpdate(*update, setup_.currentVersion)) {
        openBrowserLinkOrTell(update->downloadPage.toString());
    }
    finish();
}

}  // namespace mr
