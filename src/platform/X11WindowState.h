#pragma once

#include <cstdint>

struct xcb_connection_t;

namespace mr::x11 {

// Asks the window manager to keep a top-level window on every desktop: the
// EWMH sticky state and the "all desktops" desktop number go into the window's
// properties, which the window manager reads when it takes the window (window
// managers differ in which of the two they honour). Call before the window is
// first mapped, on the thread that owns the connection.
void requestStickyOnAllDesktops(xcb_connection_t* connection, uint32_t window);

// Asks the window manager to leave a top-level window out of taskbars and
// pagers (the EWMH skip states), as a floating panel that belongs to the app's
// main window. Same rules as above.
void requestSkipTaskbarAndPager(xcb_connection_t* connection, uint32_t window);

}  // namespace mr::x11
