/*
 * Holds the selectable capture targets, the chosen id and the state of the latest load, and
 * signals changes to the UI. refresh() fetches the shareable content, turns it into a new list
 * through buildOptions() and then checks the chosen id against that list. Overlapping refreshes
 * are told apart by refreshGeneration_, so an older one that resumes late leaves without touching
 * anything. A failed load sets the error and keeps the previous list and selection.
 */
#include "capture/ScreenCaptureTargetStore.h"

#include "capture/ShareableContent.h"

#include <QCollator>
#include <QCoreApplication>
#include <QPointer>

#include <algorithm>

namespace mr {

using namespace Qt::StringLiterals;

namespace {

const QString kApplicationSubtitle = u"Application"_s;

ScreenCaptureTargetOption applicationOption(const ShareableApplication& app) {
    const auto kind = ScreenCaptureTargetOption::Kind::application(app.bundleIdentifier);
    return {ScreenCaptureTargetOption::idFor(kind), app.applicationName, kApplicationSubtitle, kind};
}

// The class of this process's own windows, found by their _NET_WM_PID.
std::optional<QString> ownBundleIdentifier(const ShareableContent& content, uint32_t ownPid) {
    // A window of this process without an owning application is passed over, so the result can be
    // empty even though such a window is listed.
    for (const ShareableWindow& w : content.windows) {
        if (w.processID == ownPid && w.owningApplication) return w.owningApplication->bundleIdentifier;
    }
    return std::nullopt;
}

template <typename T, typename Key>
void sortByName(std::vector<T>& items, Key key) {
    // QCollator compares by locale rules, and the stable sort keeps items with equal names in
    // content order, such as several windows without a title.
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(items.begin(), items.end(),
                     [&](const T& a, const T& b) { return collator.compare(key(a), key(b)) < 0; });
}

}  // namespace

ScreenCaptureTargetStore::ScreenCaptureTargetStore(ScreenContentSource& source, Clock& clock, QObject* parent)
    : QObject(parent), source_(&source), clock_(&clock) {}

void ScreenCaptureTargetStore::setSelectedID(const QString& id) {
    if (id == selectedID_) return;
    selectedID_ = id;
    Q_EMIT selectedIDChanged();
}

ScreenCaptureTargetOption ScreenCaptureTargetStore::selectedOption() const {
    for (const ScreenCaptureTargetOption& o : options_)
        if (o.id == selectedID_) return o;
    return ScreenCaptureTargetOption::mainDisplay();
}

QList<ScreenCaptureTargetOption> ScreenCaptureTargetStore::buildOptions(const ShareableContent& content) const {
    const auto ownPid = static_cast<uint32_t>(QCoreApplication::applicationPid());
    const std::optional<QString> own = ownBundleIdentifier(content, ownPid);
    const auto ownedBy = [](const ShareableWindow& w) {
        return w.owningApplication ? std::optional<QString>(w.owningApplication->bundleIdentifier) : std::nullopt;
    };

    // The list order is fixed: main display, displays in content order, then applications and
    // windows, each sorted by name.
    QList<ScreenCaptureTargetOption> list{ScreenCaptureTargetOption::mainDisplay()};
    for (const ShareableDisplay& d : content.displays)
        list.push_back(ScreenCaptureTargetOption::fromDisplay(d, content.displays));

    std::vector<ShareableApplication> apps;
    for (const ShareableApplication& a : content.applications)
        if (!own || a.bundleIdentifier != *own) apps.push_back(a);
    sortByName(apps, [](const ShareableApplication& a) { return a.applicationName; });
    for (const ShareableApplication& a : apps) list.push_back(applicationOption(a));

    // Without an own class, windows without one count as ours, like windows of our process.
    std::vector<ShareableWindow> windows;
    for (const ShareableWindow& w : content.windows)
        if (w.isOnScreen && w.processID != ownPid && ownedBy(w) != own) windows.push_back(w);
    // A missing title sorts as an empty string, so these windows come ahead of titled ones
    // whatever text fromWindow() shows for them.
    sortByName(windows, [](const ShareableWindow& w) { return w.title.value_or(QString()); });
    for (const ShareableWindow& w : windows) list.push_back(ScreenCaptureTargetOption::fromWindow(w));
    return list;
}

QCoro::Task<> ScreenCaptureTargetStore::refresh() {
    // With two overlapping calls numbered 1 and 2, the first one resumes, finds the counter at 2
    // and returns; loading then ends with the second.
    const uint64_t generation = ++refreshGeneration_;
    setIsLoading(true);
    setLoadError(std::nullopt);

    // The store can be destroyed while the coroutine is suspended, so self has to be tested before
    // any member, including refreshGeneration_, is read.
    QPointer<ScreenCaptureTargetStore> self(this);
    ShareableContentResult content = co_await fetchShareableContent(*source_, *clock_);
    // Gone, or overtaken by a newer refresh that will publish its own outcome.
    if (!self || generation != refreshGeneration_) co_return;

    if (!content) {
        setLoadError(content.error().message());
        setIsLoading(false);
        co_return;
    }
    setOptions(buildOptions(*content));
    // This runs after setOptions(), as it searches the new list. If the chosen window has closed,
    // its id is gone and the selection moves to the main display; until then selectedOption()
    // already falls back to the same target.
    const bool selectionListed = std::any_of(options_.begin(), options_.end(),
                                             [this](const ScreenCaptureTargetOption& o) { return o.id == selectedID_; });
    if (!selectionListed) setSelectedID(ScreenCaptureTargetOption::mainDisplay().id);
    // Loading ends last, so a listener to this signal finds the list and selection already
    // settled.
    setIsLoading(false);
}

void ScreenCaptureTargetStore::setOptions(QList<ScreenCaptureTargetOption> options) {
    options_ = std::move(options);
    Q_EMIT optionsChanged();
}

void ScreenCaptureTargetStore::setIsLoading(bool loading) {
    if (loading == isLoading_) return;
    isLoading_ = loading;
    Q_EMIT isLoadingChanged();
}

void ScreenCaptureTargetStore::setLoadError(std::optional<QString> error) {
    if (error == loadError_) return;
    loadError_ = std::move(error);
    Q_EMIT loadErrorChanged();
}

}  // namespace mr
