/*
 * Turns a picked target into a capture filter with a video size, and fetches the content that
 * targets are looked up in. makeFilter() branches on the kind of target, finds it in the given
 * content and sizes the result with fitVideoSize(). Displays and applications take their size from
 * a display, a window from its own frame. Nothing is kept between calls, so a target that has
 * vanished since it was picked shows up as noDisplay.
 */
#include "capture/ShareableContent.h"

#include "capture/ScreenCaptureTargetOption.h"
#include "platform/Background.h"

#include <algorithm>
#include <cmath>

namespace mr {

namespace {

constexpr int64_t kBoxWidth = 1920;
constexpr int64_t kBoxHeight = 1080;
constexpr int64_t kMinSide = 2;
constexpr int kMaxFetchAttempts = 3;
constexpr Millis kFetchRetryStep{1500};

// Joins several lambdas into one visitor. Since std::visit needs a match for each alternative, a
// new Kind without a branch in makeFilter() does not compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// Clearing the lowest bit rounds down to even: 1079 becomes 1078, and 1 becomes 0, which the lower
// bound lifts to 2.
int64_t evenAtLeastTwo(int64_t v) { return std::max<int64_t>(v & ~int64_t{1}, kMinSide); }

// The pointer refers into the caller's vector and is valid only while that vector is alive and
// unchanged.
const ShareableDisplay* findDisplay(const std::vector<ShareableDisplay>& displays, uint32_t id) {
    auto it = std::find_if(displays.begin(), displays.end(), [id](const ShareableDisplay& d) { return d.displayID == id; });
    return it == displays.end() ? nullptr : &*it;
}

FilterResult displayFilter(const ShareableDisplay& d) {
    const VideoSize size = fitVideoSize(d.width, d.height);
    return {ContentFilter{ContentFilter::DisplayCapture{d}}, size.width, size.height};
}

}  // namespace

VideoSize fitVideoSize(int64_t width, int64_t height) {
    if (width < 1 || height < 1) return {kBoxWidth, kBoxHeight};
    // One factor for both sides keeps the aspect ratio, and the 1.0 stops small sizes from
    // growing. For 2560×1600 the candidates are 0.75 and 0.675, so the result is 1728×1080.
    const double scale = std::min({double(kBoxWidth) / double(width), double(kBoxHeight) / double(height), 1.0});
    // llround rounds halves away from zero.
    return {evenAtLeastTwo(std::llround(double(width) * scale)), evenAtLeastTwo(std::llround(double(height) * scale))};
}

std::optional<uint32_t> displayID(const ShareableWindow& window, const std::vector<ShareableDisplay>& screens) {
    // Halving in double keeps the half pixel of odd sizes.
    const double midX = window.frame.x() + window.frame.width() / 2.0;
    const double midY = window.frame.y() + window.frame.height() / 2.0;
    for (const ShareableDisplay& s : screens) {
        const QRect& f = s.frame;
        // Right and bottom edges are exclusive, so with displays spanning 0–1920 and 1920–3840 a
        // centre at x = 1920 belongs to the second one only.
        if (midX >= f.x() && midX < f.x() + f.width() && midY >= f.y() && midY < f.y() + f.height()) return s.displayID;
    }
    return std::nullopt;
}

std::optional<ShareableDisplay> display(const std::vector<ShareableWindow>& windows,
                                        const std::vector<ShareableDisplay>& displays) {
    if (windows.empty()) return std::nullopt;
    if (std::optional<uint32_t> id = displayID(windows.front(), displays)) {
        if (const ShareableDisplay* d = findDisplay(displays, *id)) return *d;
    }
    if (displays.empty()) return std::nullopt;
    return displays.front();
}

std::expected<FilterResult, RecorderError> ScreenCaptureTargetOption::makeFilter(const ShareableContent& content) const {
    using Result = std::expected<FilterResult, RecorderError>;
    const auto noDisplay = std::unexpected(RecorderError::noDisplay());
    return std::visit(
        Overloaded{
            [&](const Kind::MainDisplay&) -> Result {
                if (content.displays.empty()) return noDisplay;
                return displayFilter(content.displays.front());
            },
            [&](const Kind::Display& k) -> Result {
                const ShareableDisplay* d = findDisplay(content.displays, k.displayID);
                if (!d) return noDisplay;
                return displayFilter(*d);
            },
            [&](const Kind::Application& k) -> Result {
                const auto owned = [&](const ShareableWindow& w) {
                    return w.owningApplication && w.owningApplication->bundleIdentifier == k.bundleID;
                };
                // The application has to be listed, but it needs no windows: without them the
                // filter carries an empty id list.
                const bool running = std::any_of(content.applications.begin(), content.applications.end(),
                                                 [&](const ShareableApplication& a) { return a.bundleIdentifier == k.bundleID; });
                if (!running) return noDisplay;
                std::vector<ShareableWindow> shown;
                std::vector<uint32_t> ids;
                for (const ShareableWindow& w : content.windows) {
                    if (!owned(w)) continue;
                    // Off-screen windows are included in the filter's ids, while only on-screen
                    // ones decide which display is used.
                    ids.push_back(w.windowID);
                    if (w.isOnScreen) shown.push_back(w);
                }
                std::optional<ShareableDisplay> chosen = display(shown, content.displays);
                // display() gives nothing for an empty window list, so an application with no
                // window on screen lands on the first display.
                if (!chosen && !content.displays.empty()) chosen = content.displays.front();
                if (!chosen) return noDisplay;
                const VideoSize size = fitVideoSize(chosen->width, chosen->height);
                return FilterResult{ContentFilter{ContentFilter::ApplicationCapture{*chosen, k.bundleID, std::move(ids)}},
                                    size.width, size.height};
            },
            [&](const Kind::Window& k) -> Result {
                auto it = std::find_if(content.windows.begin(), content.windows.end(),
                                       [&](const ShareableWindow& w) { return w.windowID == k.windowID; });
                if (it == content.windows.end()) return noDisplay;
                // Raising each side to 2 first keeps a zero-sized window away from the 1920×1080
                // fallback of fitVideoSize(); a 0×0 frame gives 2×2.
                const VideoSize size = fitVideoSize(std::max<int64_t>(it->frame.width(), kMinSide),
                                                    std::max<int64_t>(it->frame.height(), kMinSide));
                return FilterResult{ContentFilter{ContentFilter::WindowCapture{*it}}, size.width, size.height};
            },
        },
        kind.value);
}

QCoro::Task<ShareableContentResult> fetchShareableContent(ScreenContentSource& source, Clock& clock) {
    for (int attempt = 1;; ++attempt) {
        ShareableContentResult result = co_await runInBackground([&source] { return source.shareableContent(); });
        // Success, any error other than a denied permission, and the third answer all end the loop
        // here, so no wait follows the last attempt.
        if (result || !result.error().isPermissionDenied() || attempt >= kMaxFetchAttempts) co_return result;
        co_await clock.sleep(kFetchRetryStep * attempt);
    }
}

}  // namespace mr
