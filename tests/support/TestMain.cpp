// Shared main for every test program: a QApplication (offscreen unless the
// environment chooses a platform) and user defaults isolated per program.
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/UserDefaults.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir settingsDir(QDir::tempPath() + "/mr-test-settings-XXXXXX");
    mr::UserDefaults::useLocationForTesting(settingsDir.path());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
