// The Recordings tab as a signed-in user reaches it: the shell's tab on the
// app's screens, against the local backend.

#include "recording/RecorderFakes.h"
#include "support/RestoredAuthManager.h"

#include "ShellTestSupport.h"

#include "account/AuthManager.h"
#include "account/KeychainStore.h"
#include "app/AudioRecorderStatus.h"
#include "app/ContentView.h"
#include "app/LoginView.h"
#include "app/MainTabView.h"
#include "account/HttpClient.h"
#include "app/MirelvandostRecorderApp.h"
#include "platform/PrivateFiles.h"
#include "platform/UserDefaults.h"
#include "platform/X11ScreenContentSource.h"
#include "screens/BrowserLink.h"
#include "screens/FloatingPanelController.h"
#include "screens/RecordingRow.h"
#include "screens/RecordingsListView.h"
#include "screens/Theme.h"
#include "support/DevServer.h"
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

// The app's own secret-store accounts are used, hence "Serial".
class RecordingsTabSerial : public DevServerTest {
protected:
    // Order matters here: the server must be running before its address is stored as the base, and
    // the tokens must be gone before the session manager is made, so the test begins at the
    // sign-in screen. The temporary folder is asserted valid before its path becomes the private
    // folder's parent.
    void SetUp() override {
        MR_REQUIRE_ENV(Keyring);
        DevServerTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        theme::apply(*qApp);
        startSignedOutAgainst(server());
        usePrivateTempFolderForTesting(dir.path() + u"/private"_s);
        auth = std::make_unique<mr::test::RestoredAuthManager>();
        recorder = std::make_unique<AudioRecorder>(fakes.services(clock));
        recorder->setSession(fakes.session);
        status = std::make_unique<AudioRecorderStatus>(recorder.get());
        // The opener is process-wide. This one notes each address in its fully encoded form and
        // answers true, so a click opens no real browser and the test can compare plain strings.
        oldOpener = setBrowserOpenerForTesting([this](const QUrl& url) {
            opened << url.toString(QUrl::FullyEncoded);
            return true;
        });
    }

    // The panel and the window go first, since they can own requests and use the session manager
    // and recorder. The wait for requests comes while the server still runs, so the replies can
    // arrive. The status wraps a plain pointer to the recorder and is therefore reset before it;
    // the opener captures this fixture and must be put back before it goes.
    void TearDown() override {
        panel.close();
        root.reset();
        waitForNoOutstandingRequests();
        setBrowserOpenerForTesting(oldOpener);
        DevServerTest::TearDown();
        fakes.releaseAll();
        status.reset();
        recorder.reset();
        auth.reset();
        usePrivateTempFolderForTesting({});
        clearStoredSession();
    }

    QTemporaryDir dir;
    ManualClock clock;
    X11ScreenContentSource content;
    RecorderFakes fakes;
    FakeSpeechService speech;
    std::unique_ptr<AuthManager> auth;
    std::unique_ptr<AudioRecorder> recorder;
    std::unique_ptr<AudioRecorderStatus> status;
    std::unique_ptr<ContentView> root;
    // The process's floating panel, as the app makes it.
    FloatingPanelController panel{clock, http::network()};
    BrowserOpener oldOpener;
    QStringList opened;
};

TEST_F(RecordingsTabSerial, SignedInUserSeesRecordingsAndALiveBot) {
    // The bot is added before anyone signs in, so the tab's first load already contains it and no
    // refresh is needed to see it.
    const HttpResult bot = server().call(
        "POST", u"/_control/meetings/add"_s,
        QJsonDocument(QJsonObject{{u"meeting_code"_s, u"abc-defg-hij"_s}, {u"platform"_s, u"google_meet"_s},
                                  {u"status"_s, u"in_meeting"_s}}));
    ASSERT_EQ(bot.status, 200);
    root = std::make_unique<ContentView>(*auth, status.get(),
                                         MirelvandostRecorderApp::defaultScreens(*recorder, content, clock, speech));
    root->resize(480, 680);
    root->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(root.get()));
    ASSERT_NE(root->loginView(), nullptr);
    typeInto(root->loginView()->emailField(), server().demoEmail());
    typeInto(root->loginView()->passwordField(), server().demoPassword());
    QTest::keyClick(root->loginView()->passwordField(), Qt::Key_Return);
    // Signing in is a round trip to the server, so the shell is polled for instead of expected
    // right after the Return key.
    ASSERT_TRUE(QTest::qWaitFor([&] { return root->mainTabView() != nullptr; }, kShellDeadlineMs));

    QTest::mouseClick(root->mainTabView()->tabButton(AppTab::recordings), Qt::LeftButton);
    QPointer<RecordingsListView> tab;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // The content is looked up again at each poll because the tab may put up another
            // widget. Not loading is too weak alone: it also holds for a list that has not
            // started, so at least one recording row is required as well.
            tab = qobject_cast<RecordingsListView*>(root->mainTabView()->tabContent());
            return tab && !tab->loading() && !tab->recordingRows().isEmpty();
        },
        kShellDeadlineMs));
    ASSERT_EQ(tab->meetingRows().size(), 1);
    EXPECT_EQ(tab->meetingRows()[0]->meeting().meeting_code, u"abc-defg-hij"_s);
    EXPECT_TRUE(tab->meetingRows()[0]->isVisible());
    // The demo account's list: its batch shown once, then the older single.
    const QList<RecordingRow*> rows = tab->recordingRows();
    // A fatal check, because the two rows are indexed below.
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0]->recording().original_filename, u"part1.mp4"_s);
    EXPECT_EQ(rows[1]->titleText(), u"Weekly planning"_s);
    QDir().mkpath(QStringLiteral(MR_SCREENSHOT_DIR));
    QCoreApplication::processEvents();
    EXPECT_TRUE(root->grab().save(QStringLiteral(MR_SCREENSHOT_DIR "/recordings-tab-in-shell.png")));

    QTest::mouseClick(rows[1], Qt::LeftButton);
    // The whole list is compared, so the click must have opened exactly one address: the server
    // base, then /recording/, then the clicked row's id.
    EXPECT_EQ(opened, QStringList{server().baseUrl() + u"/recording/"_s + rows[1]->recording().id});

    // "Live" opens the floating panel on the bot's stream; "Live" on a second
    // bot brings that panel to the front, still on the first.
    const QString first = tab->meetingRows()[0]->meeting().id;
    QTest::mouseClick(tab->meetingRows()[0]->liveButton(), Qt::LeftButton);
    ASSERT_NE(panel.panel(), nullptr);
    // A QPointer turns null when its widget is destroyed, so the comparison further down fails if
    // the panel was closed and built anew instead of reused.
    QPointer<QWidget> window = panel.panel();
    const QString firstStream = u"/api/meetings/"_s + first + u"/live"_s;
    // The first stream must have been requested before the second bot appears; only then does the
    // later count of one show that it was not opened again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server().requests(u"GET"_s, firstStream).size() == 1; },
                                kShellDeadlineMs));
    const HttpResult second = server().call(
        "POST", u"/_control/meetings/add"_s,
        QJsonDocument(QJsonObject{{u"meeting_code"_s, u"second-bot"_s}, {u"platform"_s, u"zoom"_s},
                                  {u"status"_s, u"joining"_s}}));
    ASSERT_EQ(second.status, 200);
    tab->load();
    // Reloading is asynchronous, and the old single row may still be listed meanwhile, so both the
    // end of loading and the second row are awaited.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tab->loading() && tab->meetingRows().size() == 2; }, kShellDeadlineMs));
    ActiveMeetingRow* other = nullptr;
    // The second bot is found by id and not by position, so the test does not depend on the order
    // of the rows. The id was copied before the reload and outlives the old row widgets.
    for (ActiveMeetingRow* row : tab->meetingRows())
        if (row->meeting().id != first) other = row;
    ASSERT_NE(other, nullptr);
    QTest::mouseClick(other->liveButton(), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(panel.panel(), window.data());
    EXPECT_TRUE(panel.panel()->isVisible());
    // No request for the second bot and still one for the first: the click neither switched the
    // panel's stream nor restarted it.
    EXPECT_EQ(server().requests(u"GET"_s, u"/api/meetings/"_s + other->meeting().id + u"/live"_s).size(), 0);
    EXPECT_EQ(server().requests(u"GET"_s, firstStream).size(), 1);
}

}  // namespace
}  // namespace mr::test
