/*
 * Writes EWMH hints directly into a window's properties, for the window manager to read when the
 * window is mapped. Both requests look up their atoms with blocking round trips, queue the
 * property changes and flush, since the changes would otherwise wait in the connection's buffer.
 * Nothing is reported back: a null connection, no window or a failed lookup of a needed atom ends
 * the call quietly.
 */
#include "platform/X11WindowState.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace mr::x11 {

namespace {

constexpr uint32_t kAllDesktops = 0xFFFFFFFF;

// Creates the atom if the server does not know it yet, so None means that the request failed.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr),
        &std::free);
    return reply ? reply->atom : XCB_ATOM_NONE;
}

// Appended: the toolkit adds its own states to these when it maps the window.
void appendState(xcb_connection_t* c, uint32_t window, xcb_atom_t state, xcb_atom_t value) {
    xcb_change_property(c, XCB_PROP_MODE_APPEND, window, state, XCB_ATOM_ATOM, 32, 1, &value);
}

}  // namespace

void requestStickyOnAllDesktops(xcb_connection_t* c, uint32_t window) {
    if (c == nullptr || window == XCB_WINDOW_NONE) return;
    const xcb_atom_t state = atom(c, "_NET_WM_STATE");
    const xcb_atom_t sticky = atom(c, "_NET_WM_STATE_STICKY");
    const xcb_atom_t desktop = atom(c, "_NET_WM_DESKTOP");
    // Tested before the first write, so a failed lookup does not leave the window with one half of
    // the pair.
    if (state == XCB_ATOM_NONE || sticky == XCB_ATOM_NONE || desktop == XCB_ATOM_NONE) return;
    appendState(c, window, state, sticky);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, desktop, XCB_ATOM_CARDINAL, 32, 1, &kAllDesktops);
    xcb_flush(c);
}

void requestSkipTaskbarAndPager(xcb_connection_t* c, uint32_t window) {
    if (c == nullptr || window == XCB_WINDOW_NONE) return;
    const xcb_atom_t state = atom(c, "_NET_WM_STATE");
    if (state == XCB_ATOM_NONE) return;
    for (const char* name : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
        // The two states are independent: if one lookup fails, the other state is still set.
        if (const xcb_atom_t skip = atom(c, name); skip != XCB_ATOM_NONE) appendState(c, window, state, skip);
    }
    xcb_flush(c);
}

}  // namespace mr::x11
