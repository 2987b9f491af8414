// The shell's Record tab on the app's screens: the Record screen, built afresh
// at each selection while the recorder's recording goes on.

#include "recording/RecorderFakes.h"
#include "support/RestoredAuthManager.h"

#include "account/AuthManager.h"
#include "account/KeychainStore.h"
#include "app/AudioRecorderStatus.h"
#include "app/MainTabView.h"
#include "app/MirelvandostRecorderApp.h"
#include "platform/PrivateFiles.h"
#include "platform/X11ScreenContentSource.h"
#include "platform/UserDefaults.h"
#include "screens/Kit.h"
#include "screens/MicrophoneCard.h"
#include "screens/RecordControl.h"
#include "screens/RecorderScreenModel.h"
#include "screens/RecorderView.h"
#include "screens/RecordingConsentModel.h"
#include "screens/Theme.h"
#include "support/FakeSpeechRecognizer.h"
#include "support/TestEnv.h"

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace mr::test {
namespace {

using namespace Qt::StringLiterals;

// The session manager reads the app's own secret-store account: "Serial".
class RecordTabSerial : public ::testing::Test {
protected:
    void SetUp() override {
        MR_REQUIRE_ENV(Keyring);
        ASSERT_TRUE(dir.isValid());
        theme::apply(*qApp);
        UserDefaults::clearForTesting();
        // Marks the consent as given, so the click on the record button can start a recording
        // directly. It has to follow the clearing, which would wipe it.
        UserDefaults::set(RecordingConsentModel::acknowledgedKey, true);
        // Removed before the auth manager is built, so it finds no token to restore.
        KeychainStore::remove(AuthManager::tokenKey);
        usePrivateTempFolderForTesting(dir.path() + u"/private"_s);
        auth = std::make_unique<mr::test::RestoredAuthManager>();
        // The recorder works on the fakes and the manual clock. Both are members declared before
        // it, so they outlive it.
        recorder = std::make_unique<AudioRecorder>(fakes.services(clock));
        recorder->setSession(fakes.session);
        status = std::make_unique<AudioRecorderStatus>(recorder.get());
    }

    void TearDown() override {
        // Whatever the fakes still hold back is let go while the recorder is alive, and the
        // recorder goes before the private folder setting is reset.
        fakes.releaseAll();
        recorder.reset();
        usePrivateTempFolderForTesting({});
    }

    QTemporaryDir dir;
    ManualClock clock;
    X11ScreenContentSource content;
    RecorderFakes fakes;
    FakeSpeechService speech;
    std::unique_ptr<AuthManager> auth;
    std::unique_ptr<AudioRecorder> recorder;
    std::unique_ptr<AudioRecorderStatus> status;
};

TEST_F(RecordTabSerial, ShowsTheRecordScreenAndLeavingItKeepsTheRecording) {
    // The screens get the system clock, while the recorder keeps the manual one. As a local the
    // shell is destroyed before TearDown takes the recorder away.
    MainTabView shell(*auth, status.get(), MirelvandostRecorderApp::defaultScreens(*recorder, content, Clock::system(), speech));
    shell.resize(480, 680);
    shell.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&shell));
    // A QPointer, so the test can see this screen being destroyed when its tab is left.
    QPointer<RecorderView> screen = qobject_cast<RecorderView*>(shell.tabContent());
    ASSERT_NE(screen, nullptr);

    // Collects the flag at each change signal. Leaving the tab and coming back must add no entry,
    // so the list ends as true, false.
    std::vector<bool> recordingFlags;
    QObject::connect(status.get(), &RecorderStatusSource::isRecordingChanged,
                     [&] { recordingFlags.push_back(status->isRecording()); });
    QTest::mouseClick(screen->recordControl()->button(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder->state().isRecording(); }, 5000));
    EXPECT_EQ(recordingFlags, std::vector<bool>{true});

    QTest::mouseClick(shell.tabButton(AppTab::recordings), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return screen.isNull(); }, 5000));
    // The screen is gone by now, so the recording cannot depend on it.
    EXPECT_TRUE(recorder->state().isRecording());
    QTest::mouseClick(shell.tabButton(AppTab::record), Qt::LeftButton);
    screen = qobject_cast<RecorderView*>(shell.tabContent());
    ASSERT_NE(screen, nullptr);
    // The shell shows a new screen on the next turn of the event loop.
    ASSERT_TRUE(QTest::qWaitFor([&] { return screen->microphoneCard()->isVisible(); }, 5000));
    // The new screen has to pick up the running recording: its button offers to stop, not to
    // start.
    EXPECT_EQ(screen->recordControl()->button()->accessibleName(), u"Stop recording"_s);

    QDir().mkpath(QStringLiteral(MR_SCREENSHOT_DIR));
    QCoreApplication::processEvents();
    EXPECT_TRUE(shell.grab().save(QStringLiteral(MR_SCREENSHOT_DIR "/record-tab-in-shell.png")));

    // Stopped from the new screen.
    QTest::mouseClick(screen->recordControl()->button(), Qt::LeftButton);
    // Stopping leaves the recording waiting to be saved, and that state already counts as not
    // recording, hence the final false below.
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder->state().is<RecordingState::PendingSave>(); }, 5000));
    EXPECT_EQ(recordingFlags, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace mr::test
