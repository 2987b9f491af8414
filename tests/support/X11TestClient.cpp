/*
 * Acts as an X client that makes windows with chosen properties, publishes a client list on the
 * root window and adds RandR monitors. Window and property requests go over one xcb connection,
 * monitor changes through the xrandr program on the same display. The public calls that change
 * windows or the client list end with a round trip, so other clients see the result once they
 * return. Windows, monitors and the client list are remembered and undone by the destructor. If
 * connecting fails, connection_ and screen_ stay null, and the calls that send requests must not
 * be used.
 */
#include "support/X11TestClient.h"

#include <QProcess>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace mr::test {

X11TestClient::X11TestClient(const QString& display) : display_(display) {
    const QByteArray name = display.toLocal8Bit();
    // An empty name becomes null, which makes xcb use DISPLAY.
    xcb_connection_t* c = xcb_connect(name.isEmpty() ? nullptr : name.constData(), nullptr);
    if ((connectionError_ = xcb_connection_has_error(c)) != 0) {
        xcb_disconnect(c);
        return;
    }
    connection_ = c;
    // Takes the first screen, whatever screen number the display name carries.
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
}

X11TestClient::~X11TestClient() {
    if (!connection_) return;
    for (xcb_window_t w : windows_) xcb_destroy_window(connection_, w);
    // A copy, because deleteMonitor erases from monitors_ while this loop runs.
    const std::vector<QString> monitors = monitors_;
    for (const QString& m : monitors) deleteMonitor(m);
    // Unlike windows, root properties and monitors outlive the connection, so they have to be
    // removed explicitly.
    if (setClientList_) removeClientList();
    sync();
    xcb_disconnect(connection_);
}

xcb_window_t X11TestClient::root() const { return screen_ ? screen_->root : xcb_window_t{XCB_WINDOW_NONE}; }

QRect X11TestClient::rootGeometry() const {
    return screen_ ? QRect(0, 0, screen_->width_in_pixels, screen_->height_in_pixels) : QRect();
}

// Creates the atom if the server does not know it yet (only_if_exists is 0). Each call costs a
// round trip, and the reply is the caller's to free.
xcb_atom_t X11TestClient::atom(const char* name) {
    auto* r = xcb_intern_atom_reply(connection_,
                                    xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
}

// count is in units of format, not bytes: one 32-bit value is count 1. The request is only queued,
// so callers sync afterwards.
void X11TestClient::setProperty(xcb_window_t w, xcb_atom_t property, xcb_atom_t type, int format, const void* data,
                                uint32_t count) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, w, property, type, static_cast<uint8_t>(format), count, data);
}

xcb_window_t X11TestClient::createWindow(const TestWindowOptions& window) {
    const xcb_window_t w = xcb_generate_id(connection_);
    // The value pointer may be null because the server reads a value only for a bit set in the
    // mask, and the mask is 0 without a background.
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, w, screen_->root, static_cast<int16_t>(window.geometry.x()),
                      static_cast<int16_t>(window.geometry.y()), static_cast<uint16_t>(window.geometry.width()),
                      static_cast<uint16_t>(window.geometry.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, window.background ? uint32_t(XCB_CW_BACK_PIXEL) : 0u,
                      window.background ? &*window.background : nullptr);
    windows_.push_back(w);
    // The properties are set before the window is mapped, so a client that reacts to the mapping
    // already finds them.
    if (window.netWmName) setNetWmName(w, *window.netWmName);
    if (window.wmName) {
        const QByteArray b = window.wmName->toLatin1();
        setProperty(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, b.constData(), static_cast<uint32_t>(b.size()));
    }
    if (window.wmInstance || window.wmClass) {
        // WM_CLASS holds two zero-terminated strings, instance then class: "term" and "Term" make
        // 10 bytes. If only one is given, the other is sent as an empty string to keep the
        // positions.
        QByteArray b = window.wmInstance.value_or(QString()).toLatin1();
        b.append('\0');
        b.append(window.wmClass.value_or(QString()).toLatin1());
        b.append('\0');
        setProperty(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, b.constData(), static_cast<uint32_t>(b.size()));
    }
    if (window.pid) setProperty(w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, &*window.pid, 1);
    if (window.withWmState) {
        const uint32_t state[2] = {1 /* NormalState */, XCB_WINDOW_NONE};
        const xcb_atom_t wmState = atom("WM_STATE");
        setProperty(w, wmState, wmState, 32, state, 2);
    }
    if (window.mapped) xcb_map_window(connection_, w);
    sync();
    return w;
}

void X11TestClient::setNetWmName(xcb_window_t window, const QString& title) {
    const QByteArray b = title.toUtf8();
    setProperty(window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, b.constData(), static_cast<uint32_t>(b.size()));
    sync();
}

void X11TestClient::setGeometry(xcb_window_t window, const QRect& geometry) {
    // The values must follow the order of the mask bits: x, y, width, height. A negative position
    // survives the cast, since the server reads the same 32 bits as signed.
    const uint32_t values[] = {uint32_t(geometry.x()), uint32_t(geometry.y()), uint32_t(geometry.width()),
                               uint32_t(geometry.height())};
    xcb_configure_window(connection_, window,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                         values);
    sync();
}

void X11TestClient::fill(xcb_window_t window, uint32_t rgb) {
    xcb_change_window_attributes(connection_, window, XCB_CW_BACK_PIXEL, &rgb);
    // A new background pixel does not repaint what is shown; clearing does. Zero width and height
    // reach to the window's edges, so all of it is filled.
    xcb_clear_area(connection_, 0, window, 0, 0, 0, 0);
    sync();
}

void X11TestClient::destroyWindow(xcb_window_t window) {
    xcb_destroy_window(connection_, window);
    // Forgotten here so that the destructor does not destroy the same id again.
    std::erase(windows_, window);
    sync();
}

// Replaces the whole list and accepts ids from other clients. An empty vector leaves an empty
// property, which differs from removing it.
void X11TestClient::setClientList(const std::vector<xcb_window_t>& windows) {
    setProperty(screen_->root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 32, windows.data(),
                static_cast<uint32_t>(windows.size()));
    setClientList_ = true;
    sync();
}

void X11TestClient::removeClientList() {
    xcb_delete_property(connection_, screen_->root, atom("_NET_CLIENT_LIST"));
    setClientList_ = false;
    sync();
}

// Builds xrandr's geometry of pixels/millimetres: 1920x1080 at 0,0 becomes 1920/480x1080/270+0+0,
// about 102 dpi. "none" attaches no output. The star marks the primary monitor for xrandr only;
// the name is remembered without it, so that deleting finds it.
bool X11TestClient::addMonitor(const QString& name, const QRect& geometry, bool primary) {
    // libxcb's SetMonitor request is mis-sized; the xrandr tool sends it correctly.
    const QString monitor = QStringLiteral("%1/%2x%3/%4+%5+%6")
                             .arg(geometry.width()).arg(geometry.width() / 4)
                             .arg(geometry.height()).arg(geometry.height() / 4)
                             .arg(geometry.x()).arg(geometry.y());
    if (!runXrandr({QStringLiteral("--setmonitor"), (primary ? QStringLiteral("*") : QString()) + name, monitor,
                    QStringLiteral("none")}))
        return false;
    monitors_.push_back(name);
    return true;
}

void X11TestClient::deleteMonitor(const QString& name) {
    runXrandr({QStringLiteral("--delmonitor"), name});
    std::erase(monitors_, name);
}

bool X11TestClient::runXrandr(const QStringList& args) {
    QProcess xrandr;
    QStringList all = args;
    if (!display_.isEmpty()) all = QStringList{QStringLiteral("--display"), display_} + args;
    xrandr.start(QStringLiteral("xrandr"), all);
    // False as well when xrandr is not installed or takes longer than 20 seconds.
    return xrandr.waitForFinished(20000) && xrandr.exitStatus() == QProcess::NormalExit && xrandr.exitCode() == 0;
}

// The server handles a connection's requests in order, so a reply to this one shows that the
// earlier ones are done. The focus itself is of no interest and is thrown away.
void X11TestClient::sync() {
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

}  // namespace mr::test
