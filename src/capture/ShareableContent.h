#pragma once

#include "platform/Clock.h"
#include "platform/ScreenContent.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace mr {

// What a capture stream takes in: a whole display, one application's windows
// on a display, or one window on its own.
struct ContentFilter {
    // Everything shown on the display, nothing excluded.
    struct DisplayCapture {
        ShareableDisplay display;
        bool operator==(const DisplayCapture&) const = default;
    };
    // Only the application's windows, within the display's rectangle.
    struct ApplicationCapture {
        ShareableDisplay display;
        QString bundleID;
        std::vector<uint32_t> windowIDs;  // every window of the application, in content order
        bool operator==(const ApplicationCapture&) const = default;
    };
    // The window alone, whatever lies on top of it.
    struct WindowCapture {
        ShareableWindow window;
        bool operator==(const WindowCapture&) const = default;
    };

    std::variant<DisplayCapture, ApplicationCapture, WindowCapture> value;
    bool operator==(const ContentFilter&) const = default;
};

// A filter with the pixel size of the video made from it.
struct FilterResult {
    ContentFilter filter;
    int64_t width = 0;
    int64_t height = 0;
};

struct VideoSize {
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const VideoSize&) const = default;
};

// Fits a size into 1920×1080 without enlarging it; both sides even and at
// least 2. A non-positive side gives 1920×1080.
VideoSize fitVideoSize(int64_t width, int64_t height);

// The display whose rectangle holds the window's centre, from the screen list in order.
std::optional<uint32_t> displayID(const ShareableWindow& window, const std::vector<ShareableDisplay>& screens);

// The display showing the first of the windows; else the first display.
std::optional<ShareableDisplay> display(const std::vector<ShareableWindow>& windows,
                                        const std::vector<ShareableDisplay>& displays);

// One content request, off the calling thread, repeated (after 1.5 s, then
// 3 s) while the source answers that screen capture is not allowed; at most
// three requests. The last error comes back unchanged. The awaiting thread
// needs an event loop; the source must outlive the request.
QCoro::Task<ShareableContentResult> fetchShareableContent(ScreenContentSource& source, Clock& clock);

}  // namespace mr
