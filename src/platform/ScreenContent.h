#pragma once

#include <QRect>
#include <QString>

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

namespace mr {

// What the screen can offer for capture right now: displays, applications and
// windows, in the order the window system reports them.

// One monitor. Pixel geometry in root-window coordinates.
struct ShareableDisplay {
    uint32_t displayID = 0;  // RandR output id (the monitor's name atom when it has no output)
    QString name;            // RandR monitor name, e.g. "HDMI-1"; may be empty
    int64_t width = 0;
    int64_t height = 0;
    QRect frame;
    bool isPrimary = false;

    bool operator==(const ShareableDisplay&) const = default;
};

// An application is the set of windows sharing one WM_CLASS class.
struct ShareableApplication {
    QString bundleIdentifier;  // the WM_CLASS class
    QString applicationName;   // the desktop entry's Name, else the class

    bool operator==(const ShareableApplication&) const = default;
};

struct ShareableWindow {
    uint32_t windowID = 0;                  // X window id of the client window
    QRect frame;                            // root-window coordinates
    std::optional<QString> title;           // _NET_WM_NAME, else WM_NAME; absent when neither is set
    bool isOnScreen = false;                // viewable and neither iconic nor hidden
    std::optional<ShareableApplication> owningApplication;  // absent without WM_CLASS
    std::optional<uint32_t> processID;      // _NET_WM_PID

    bool operator==(const ShareableWindow&) const = default;
};

struct ShareableContent {
    std::vector<ShareableDisplay> displays;  // the primary display first
    std::vector<ShareableApplication> applications;
    std::vector<ShareableWindow> windows;
};

// Why a content request failed. X11 grants screen capture to every client, so
// the X11 source never reports permissionDenied; it stays for other sources
// (and test doubles) so that the retry paths keep working.
struct ScreenContentError {
    enum class Code { permissionDenied, noConnection, requestFailed };

    Code code = Code::requestFailed;
    QString detail;

    bool isPermissionDenied() const { return code == Code::permissionDenied; }
    QString message() const;

    bool operator==(const ScreenContentError&) const = default;
};

using ShareableContentResult = std::expected<ShareableContent, ScreenContentError>;

// The window system's view of what can be captured.
class ScreenContentSource {
public:
    virtual ~ScreenContentSource() = default;

    // One request. Blocks while the window system answers: call it off the main
    // thread. Safe to call from several threads at once.
    virtual ShareableContentResult shareableContent() = 0;
};

}  // namespace mr
