/*
 * Forks openbox onto the given display and then, over its own short-lived X connection, polls the
 * root window until a window manager has announced itself. Every failure ends up as an error text,
 * which is also what running() goes by. The child's pid is kept even when the connection fails, so
 * the destructor still stops it.
 */
#include "support/PrivateWindowManager.h"

#include <QStandardPaths>

#include <xcb/xcb.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace mr::test {

namespace {

// True once a window manager announces itself on the root (EWMH supporting-WM check).
bool windowManagerAnnounced(xcb_connection_t* c, xcb_window_t root) {
    static const char kName[] = "_NET_SUPPORTING_WM_CHECK";
    // The zero asks the server to create the atom if needed, so the lookup also works before any
    // window manager has used the name.
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof kName - 1, kName), nullptr);
    if (atom == nullptr) return false;
    xcb_get_property_reply_t* prop =
        xcb_get_property_reply(c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
    // The length is in bytes: one 32-bit window id makes 4. A property that is absent or of
    // another type gives 0.
    const bool present = prop != nullptr && xcb_get_property_value_length(prop) == 4;
    std::free(prop);
    std::free(atom);
    return present;
}

}  // namespace

PrivateWindowManager::PrivateWindowManager(const QString& display) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("openbox"));
    if (program.isEmpty()) {
        error_ = QStringLiteral("openbox is not installed");
        return;
    }
    const std::string path = program.toStdString();
    const std::string displayArg = display.toStdString();
    pid_ = fork();
    if (pid_ == 0) {
        // The kernel kills openbox when the thread that forked it ends, so this object should be
        // created on a thread that outlives its use.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, STDIN_FILENO);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        setenv("DISPLAY", displayArg.c_str(), 1);
        execl(path.c_str(), path.c_str(), "--sm-disable", static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers inherited from the test, and
        // the parent then sees an exited child.
        _exit(127);
    }
    if (pid_ < 0) {
        error_ = QStringLiteral("openbox could not be started");
        return;
    }
    xcb_connection_t* c = xcb_connect(displayArg.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        // xcb_connect returns an object even on failure, and it has to be released too.
        xcb_disconnect(c);
        error_ = QStringLiteral("cannot connect to ") + display;
        return;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!windowManagerAnnounced(c, root)) {
        int status = 0;
        // Returns 0 while openbox runs. Once it has been reaped, the pid may be reused, so it is
        // cleared to keep the destructor from signalling a stranger.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = QStringLiteral("openbox exited");
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            error_ = QStringLiteral("openbox did not take the screen within 20 s");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    xcb_disconnect(c);
}

PrivateWindowManager::~PrivateWindowManager() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
}

}  // namespace mr::test
