#pragma once

#include <QString>

#include <cstdint>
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

    // "display:main", "display:" + id, "app:" + WM_CLASS class, "window:" + X window id.
    static QString idFor(const Kind& kind);
};

size_t qHash(const ScreenCaptureTargetOption::Kind& kind, size_t seed = 0);
size_t qHash(const ScreenCaptureTargetOption& option, size_t seed = 0);

}  // namespace mr
