/*
 * Gates update checks on the build's public-key entry, a decision made in the constructor and kept
 * for the object's life. checkForUpdates then either passes the request to the controller or shows
 * the explanatory alert, whose presenter is one replaceable function for the whole process.
 * Constructing an instance also writes the update switches to the user defaults.
 */
#include "app/VorpaneUpdater.h"

#include "platform/BundleInfo.h"
#include "platform/Log.h"

#include <QMessageBox>
#include <QUrl>

namespace mr {

namespace {

using namespace Qt::StringLiterals;

const QString kLogSubsystem = u"com.mirelvandost.recorder"_s;
const QString kLogCategory = u"updates"_s;
const QString kAbortedPrefix = u"Vorpane update check aborted: "_s;
const QString kPlaceholderMarker = u"REPLACE"_s;

const QString kUnavailableTitle = u"Updates not available in this build"_s;
const QString kUnavailableLead = u"In-app updates only work in the signed release from "_s;
const QString kUnavailableTail =
    u"This copy was built for local testing. To get automatic updates, install the release build once it is published."_s;
const QString kOkButton = u"OK"_s;

VorpaneUpdaterDelegate* sharedDelegate() {
    // One per process, created by the first enabled updater, kept to the end.
    static VorpaneUpdaterDelegate delegate;
    return &delegate;
}

VorpaneUpdater::AlertPresenter& alertPresenter() {
    static VorpaneUpdater::AlertPresenter presenter = [](const QString& title, const QString& text) {
        QMessageBox box(QMessageBox::Information, title, title);
        box.setInformativeText(text);
        box.addButton(kOkButton, QMessageBox::AcceptRole);
        box.exec();
    };
    return presenter;
}

}  // namespace

void VorpaneUpdaterDelegate::updaterDidAbort(const UpdateError& error) {
    systemLog(kLogSubsystem, kLogCategory, kAbortedPrefix + error.description);
}

VorpaneUpdater::BundleEntries VorpaneUpdater::bundleEntries() {
    // The build always carries both entries: the key as text (possibly empty)
    // and automatic checks as a Boolean.
    return BundleEntries{BundleInfo::updatePublicKey(), BundleInfo::automaticChecks(), BundleInfo::updateFeedUrl(),
                         BundleInfo::shortVersion()};
}

VorpaneUpdater& VorpaneUpdater::shared() {
    static VorpaneUpdater instance(bundleEntries());
    return instance;
}

// The initialisers rely on declaration order: entries_ comes before vorpaneRuntimeEnabled_, which
// reads the key from the moved-in entries.
VorpaneUpdater::VorpaneUpdater(BundleEntries entries, UpdaterUserDriver* userDriver, QObject* parent)
    : QObject(parent), entries_(std::move(entries)), vorpaneRuntimeEnabled_(isRuntimeEnabled(entries_.publicKey)) {
    UpdaterController::Setup setup;
    // Without a usable key no delegate is set, so an aborted check started directly on the
    // controller is not logged.
    setup.delegate = vorpaneRuntimeEnabled_ ? sharedDelegate() : nullptr;
    setup.userDriver = userDriver;
    setup.feedUrl = entries_.feedUrl;
    setup.currentVersion = entries_.currentVersion;
    controller_ = std::make_unique<UpdaterController>(std::move(setup));
    configure();
}

VorpaneUpdater::~VorpaneUpdater() = default;

// Reads the bundle directly, so asking neither creates the shared instance nor writes the
// switches.
bool VorpaneUpdater::isRuntimeEnabled() { return isRuntimeEnabled(bundleEntries().publicKey); }

bool VorpaneUpdater::isRuntimeEnabled(const std::optional<QString>& publicKey) {
    if (!publicKey) return false;
    const QString key = publicKey->trimmed();
    if (key.isEmpty()) return false;
    // The marker counts anywhere in the key but only in capitals: REPLACE_ME gives false, as an
    // absent or blank key does above.
    return !key.contains(kPlaceholderMarker, Qt::CaseSensitive);
}

void VorpaneUpdater::configure() {
    Updater& updater = controller_->updater();
    // The switches persist between runs, so both are first turned off and a value stored earlier
    // can't survive. Automatic checks come back on only with a usable key and an entry that is
    // true; a missing entry counts as false.
    updater.setAutomaticallyChecksForUpdates(false);
    updater.setAutomaticallyDownloadsUpdates(false);
    if (vorpaneRuntimeEnabled_ && entries_.automaticChecks.value_or(false)) {
        updater.setAutomaticallyChecksForUpdates(true);
    }
}

void VorpaneUpdater::checkForUpdates() { checkForUpdates(nullptr); }

void VorpaneUpdater::checkForUpdates(QObject* sender) {
    if (!vorpaneRuntimeEnabled_) {
        showUpdatesUnavailableAlert();
        return;
    }
    controller_->checkForUpdates(sender);
}

QString VorpaneUpdater::updatesUnavailableInformativeText() {
    // Only the host is shown, without scheme or path.
    const QString domain = QUrl(BundleInfo::webAddress()).host();
    return kUnavailableLead + domain + u"."_s + u"\n\n"_s + kUnavailableTail;
}

void VorpaneUpdater::showUpdatesUnavailableAlert() {
    alertPresenter()(kUnavailableTitle, updatesUnavailableInformativeText());
}

VorpaneUpdater::AlertPresenter VorpaneUpdater::setAlertPresenterForTesting(AlertPresenter presenter) {
    // The old presenter is moved out before its place is refilled, so a test can put it back
    // later. The new one must be callable, since the alert invokes it without testing for empty.
    AlertPresenter old = std::move(alertPresenter());
    alertPresenter() = std::move(presenter);
    return old;
}

}  // namespace mr
