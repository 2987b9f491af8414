#pragma once

#include "capture/RecorderError.h"
#include "capture/ShareableContent.h"
#include "platform/ScreenContent.h"

#include <QString>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <variant>

namespace mr {

// One capture target as the user picks it: the main display, one display,
// one application's windows, or one window.
struct ScreenCaptureTargetOption {
    struct Kind {
        struct MainDisplay {
            bool operator==(const MainDisplay&) const = default;
        };
        struct Display {
            uint32_t displayID = 0;  // RandR output or monitor id
            bool operator==(const Display&) const = default;
        };
        struct Application {
            QString bundleID;  // the WM_CLASS class
            bool operator==(const Application&) const = default;
        };
        struct Window {
            uint32_t windowID = 0;  // X window id
            bool operator==(const Window&) const = default;
        };

        std::variant<MainDisplay, Display, Application, Window> value;

        static Kind mainDisplay() { return {MainDisplay{}}; }
        static Kind display(uint32_t id) { return {Display{id}}; }
        static Kind application(const QString& bundleID) { return {Application{bundleID}}; }
        static Kind window(uint32_t id) { return {Window{id}}; }

        bool operator==(const Kind&) const = default;
    };

    QString id;
    QString title;
    std::optional<QString> subtitle;
    Kind kind;

    bool operator==(const ScreenCaptureTargetOption&) const = default;

    static ScreenCaptureTargetOption mainDisplay();

    // One display, titled by displayName() over the screen list, subtitled with its size.
    static ScreenCaptureTargetOption fromDisplay(const ShareableDisplay& display,
                                                 const std::vector<ShareableDisplay>& screens);
    // One window, titled by its title ("Untitled window"), subtitled by its application ("Window").
    static ScreenCaptureTargetOption fromWindow(const ShareableWindow& window);

    // The filter and output size of this target in the given content; noDisplay
    // when the target is not found there.
    std::expected<FilterResult, RecorderError> makeFilter(const ShareableContent& content) const;

    // "display:main", "display:" + id, "app:" + WM_CLASS class, "window:" + X window id.
    static QString idFor(const Kind& kind);
};

// The name of the screen with that id ("Display " + id when none has a name).
QString displayName(uint32_t displayID, const std::vector<ShareableDisplay>& screens);

size_t qHash(const ScreenCaptureTargetOption::Kind& kind, size_t seed = 0);
size_t qHash(const ScreenCaptureTargetOption& option, size_t seed = 0);

}  // namespace mr
