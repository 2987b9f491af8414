// Shared main for every test program: a QApplication (offscreen unless the
// environment chooses a platform) and user defaults isolated per program.
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/UserDefaults.h"
#include "support/DevServer.h"

namespace {

// For tests without the server fixture: no reply may outlive its test.
class NetworkDrain : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override { (void)mr::test::waitForNoOutstandingRequests(); }
};

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir settingsDir(QDir::tempPath() + "/mr-test-settings-XXXXXX");
    mr::UserDefaults::useLocationForTesting(settingsDir.path());
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new NetworkDrain);
    return RUN_ALL_TESTS();
}
