// The X11 suite's own main: the real X server when DISPLAY names one (tests
// then require it), else offscreen so the suite can report the missing part.
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/UserDefaults.h"

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb");
    QApplication app(argc, argv);
    QTemporaryDir settingsDir(QDir::tempPath() + "/mr-test-settings-XXXXXX");
    mr::UserDefaults::useLocationForTesting(settingsDir.path());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
