/*
 * Runs the permission probe against a fake source with scripted answers and a manual clock, so the
 * result and the time of each request can be checked without waiting. The probe then runs against
 * the real X server on the system clock, once with a reachable display and once without. The last
 * test catches the log line that takes the place of a settings page.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include "support/QtPrinters.h"
#include "capture/ScreenCapturePermission.h"
#include "platform/Log.h"
#include "platform/X11ScreenContentSource.h"
#include "support/CoroutineTest.h"
#include "support/FakeScreenContentSource.h"
#include "support/TestEnv.h"
#include "support/X11TestClient.h"

using namespace std::chrono_literals;
using mr::Millis;
using mr::ShareableContent;
using mr::ShareableContentResult;
using mr::test::FakeScreenContentSource;

namespace {

const ShareableContentResult kDenied = std::unexpected(FakeScreenContentSource::permissionDenied());

}  // namespace

TEST(ScreenCapturePermissionTest, ProbeAsksAgainOnlyWhileCaptureIsNotAllowed) {
    const struct Case {
        const char* name;
        // Used in request order. The single denial of "never allowed" serves four requests, so the
        // last answer has to repeat.
        std::vector<ShareableContentResult> answers;
        bool granted;
        // Times on the manual clock, which starts at 0. The pauses grow by a second: 1000, then
        // 2000, then 3000 ms.
        std::vector<Millis> requests;
    } cases[] = {
        {"granted at once", {ShareableContent{}}, true, {0ms}},
        {"allowed on the third request", {kDenied, kDenied, ShareableContent{}}, true, {0ms, 1000ms, 3000ms}},
        {"never allowed", {kDenied}, false, {0ms, 1000ms, 3000ms, 6000ms}},
        {"another failure", {std::unexpected(FakeScreenContentSource::requestFailed("gone")), ShareableContent{}}, false, {0ms}},
        {"no X server", {std::unexpected(mr::ScreenContentError{mr::ScreenContentError::Code::noConnection, {}})}, false, {0ms}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mr::ManualClock clock;
        FakeScreenContentSource source(&clock);
        source.setAnswers(c.answers);
        auto granted = mr::test::startTask(mr::hasScreenCapturePermission(source, clock));
        // Must be an ASSERT: the next line dereferences the optional, which is empty until the
        // probe finishes.
        ASSERT_TRUE(mr::test::runWithClock(clock, [&] { return granted->has_value(); }));
        EXPECT_EQ(**granted, c.granted);
        EXPECT_EQ(source.requestTimes(), c.requests);
    }
}

TEST(ScreenCapturePermissionTest, ProbeOnTheRealServerIsGrantedWhenItAnswers) {
    MR_REQUIRE_ENV(X11);
    mr::X11ScreenContentSource server;
    auto answer = mr::test::startTask(mr::hasScreenCapturePermission(server, mr::Clock::system()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer->has_value(); }, 20000));
    EXPECT_TRUE(**answer);

    mr::X11ScreenContentSource unreachable("no-such-host-name:not-a-display");
    auto refused = mr::test::startTask(mr::hasScreenCapturePermission(unreachable, mr::Clock::system()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return refused->has_value(); }, 20000));
    EXPECT_FALSE(**refused);
}

TEST(ScreenCapturePermissionTest, SettingsOpenerOnlySaysThereIsNothingToOpen) {
    QStringList lines;
    // The tap holds a reference to the local list, so it is put back before the test returns.
    auto previous = mr::setLogTap([&](const QString& line) { lines << line; });
    mr::openScreenRecordingSettings();
    mr::setLogTap(previous);
    EXPECT_EQ(lines, QStringList{"⚠️ No screen-recording settings to open: X11 lets every application capture the screen"});
}
