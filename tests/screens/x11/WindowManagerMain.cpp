// The main of the screens that need a window manager: a private X server with
// openbox on it, so stacking, focus and desktop switches of these tests touch
// no other test, then the application on that display (xcb platform).
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "WindowManagerSession.h"
#include "platform/UserDefaults.h"
#include "support/PrivateWindowManager.h"
#include "support/PrivateXServer.h"

namespace mr::test {

namespace {
QString sessionProblem = QStringLiteral("not started");
}

std::optional<QString> windowManagerSessionProblem() {
    if (sessionProblem.isEmpty()) return std::nullopt;
    return sessionProblem;
}

}  // namespace mr::test

int main(int argc, char** argv) {
    // Listing the tests needs no session.
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::string_view(argv[i]) == "--gtest_list_tests";
    std::unique_ptr<mr::test::PrivateXServer> xserver;
    std::unique_ptr<mr::test::PrivateWindowManager> windowManager;
    if (!listing) xserver = std::make_unique<mr::test::PrivateXServer>();
    if (listing) {
        mr::test::sessionProblem = QStringLiteral("only listing");
    } else if (!xserver->running()) {
        mr::test::sessionProblem = xserver->error();
    } else {
        windowManager = std::make_unique<mr::test::PrivateWindowManager>(xserver->display());
        mr::test::sessionProblem = windowManager->error();
    }
    const bool onX11 = mr::test::sessionProblem.isEmpty();
    if (onX11) qputenv("DISPLAY", xserver->display().toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", onX11 ? "xcb" : "offscreen");
    int status = 0;
    {
        QApplication app(argc, argv);
        QTemporaryDir settingsDir(QDir::tempPath() + "/mr-test-settings-XXXXXX");
        mr::UserDefaults::useLocationForTesting(settingsDir.path());
        ::testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    return status;
}
