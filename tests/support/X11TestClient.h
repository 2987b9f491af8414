#pragma once

#include <QRect>
#include <QString>
#include <QStringList>

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace mr::test {

// What a test window carries. Absent fields are not set on the window.
struct TestWindowOptions {
    std::optional<QString> netWmName;   // _NET_WM_NAME (UTF-8)
    std::optional<QString> wmName;      // WM_NAME (Latin-1)
    std::optional<QString> wmInstance;  // WM_CLASS instance
    std::optional<QString> wmClass;     // WM_CLASS class
    std::optional<uint32_t> pid;        // _NET_WM_PID
    std::optional<uint32_t> background; // 0xRRGGBB the server fills the window with on every exposure
    bool withWmState = true;            // WM_STATE (normal), as a window manager would set it
    bool mapped = true;
    QRect geometry{10, 20, 300, 200};

    TestWindowOptions& title(const QString& v) { netWmName = v; return *this; }
    TestWindowOptions& plainTitle(const QString& v) { wmName = v; return *this; }
    TestWindowOptions& instance(const QString& v) { wmInstance = v; return *this; }
    TestWindowOptions& cls(const QString& v) { wmClass = v; return *this; }
    TestWindowOptions& processID(uint32_t v) { pid = v; return *this; }
    TestWindowOptions& filled(uint32_t rgb) { background = rgb; return *this; }
    TestWindowOptions& noWmState() { withWmState = false; return *this; }
    TestWindowOptions& unmapped() { mapped = false; return *this; }
    TestWindowOptions& at(const QRect& v) { geometry = v; return *this; }
};

// A plain XCB client that makes top-level windows the way applications and a
// window manager would, and removes them again when it is destroyed.
class X11TestClient {
public:
    // display: ":N"; empty means $DISPLAY.
    explicit X11TestClient(const QString& display = {});
    ~X11TestClient();

    X11TestClient(const X11TestClient&) = delete;
    X11TestClient& operator=(const X11TestClient&) = delete;

    bool connected() const { return connection_ != nullptr; }
    int connectionError() const { return connectionError_; }  // xcb's code when not connected
    xcb_window_t root() const;
    QRect rootGeometry() const;

    xcb_window_t createWindow(const TestWindowOptions& window);
    void destroyWindow(xcb_window_t window);
    void setGeometry(xcb_window_t window, const QRect& geometry);
    // Repaints the whole window in one colour.
    void fill(xcb_window_t window, uint32_t rgb);
    void setNetWmName(xcb_window_t window, const QString& title);

    // The window manager's client list on the root; removed again by the destructor.
    void setClientList(const std::vector<xcb_window_t>& windows);
    void removeClientList();

    // Adds a RandR monitor without outputs and deletes it again (also when destroyed).
    bool addMonitor(const QString& name, const QRect& geometry, bool primary);
    void deleteMonitor(const QString& name);

    // Waits until the server has handled every request sent so far.
    void sync();

private:
    xcb_atom_t atom(const char* name);
    void setProperty(xcb_window_t w, xcb_atom_t property, xcb_atom_t type, int format, const void* data, uint32_t count);

    bool runXrandr(const QStringList& args);

    QString display_;
    int connectionError_ = 0;
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    std::vector<xcb_window_t> windows_;
    std::vector<QString> monitors_;
    bool setClientList_ = false;
};

}  // namespace mr::test
