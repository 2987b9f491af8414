#pragma once

#include "platform/ScreenContent.h"

#include <QString>

namespace mr {

// The shareable content of an X server, read over XCB:
// - displays: the active RandR monitors, the primary one first (a screen
//   without RandR monitors counts as one display);
// - windows: the window manager's _NET_CLIENT_LIST, or without a window
//   manager the top-level windows that carry WM_STATE (also one level below
//   the root's children, for a window manager that reparents without EWMH);
// - applications: the distinct WM_CLASS classes of those windows, named by
//   the matching desktop entry when one is installed.
// Each request opens its own connection, so requests may run in parallel.
class X11ScreenContentSource final : public ScreenContentSource {
public:
    // displayName: the X display to connect to; empty means $DISPLAY.
    explicit X11ScreenContentSource(QString displayName = {});

    ShareableContentResult shareableContent() override;

private:
    QString displayName_;
};

// The Name of the desktop entry <wmClass>.desktop (or its lower-case form) in
// the XDG application folders; absent when there is none.
std::optional<QString> desktopEntryName(const QString& wmClass);

}  // namespace mr
