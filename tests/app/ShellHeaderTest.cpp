// The shell's header: initials, the recording pill and video badge, the
// profile popover under the avatar, and signing out while a recording runs.

#include "FakeRecorder.h"
#include "ShellTestSupport.h"
#include "support/RestoredAuthManager.h"

#include "account/AuthManager.h"
#include "account/KeychainStore.h"
#include "app/AppDelegate.h"
#include "app/ContentView.h"
#include "app/LoginView.h"
#include "app/MainTabView.h"
#include "platform/UserDefaults.h"
#include "screens/Kit.h"
#include "screens/PulseModifier.h"
#include "screens/Theme.h"
#include "support/DevServer.h"
#include "support/TestEnv.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QSequentialAnimationGroup>
#include <QTest>

#include <gtest/gtest.h>

namespace mr {
namespace {

using namespace Qt::StringLiterals;
using test::FakeRecorder;

TEST(UserInitialsTest, FromNamesAndAddresses) {
    // Spaces and tabs part words, in runs and at the ends too, but a line break does not:
    // "line\nbreak" is one word and gives LI. A letter is what the reader sees as one character,
    // so the joined family emoji counts once. Upper-casing can lengthen the result: ß becomes SS,
    // and with the Y of "yz" that makes SSY.
    const std::pair<QString, QString> cases[] = {
        {u"river stone"_s, u"RS"_s},
        {u"alpha beta gamma"_s, u"AG"_s},
        {u"  river   stone  "_s, u"RS"_s},
        {u"alpha"_s, u"AL"_s},
        {u"a"_s, u"A"_s},
        {u"  alpha"_s, u"AL"_s},
        {u"river\tstone"_s, u"RS"_s},
        {u"\t river \t\t stone"_s, u"RS"_s},
        {u"jo@x.io"_s, u"JO"_s},
        {u""_s, u""_s},
        {u"   "_s, u""_s},
        {u"élan vital"_s, u"ÉV"_s},
        // A decomposed accent stays with its letter.
        {u"e\u0301lan vital"_s, u"E\u0301V"_s},
        {u"ßx yz"_s, u"SSY"_s},
        {u"👨‍👩‍👧"_s, u"👨‍👩‍👧"_s},
        {u"👨‍👩‍👧 river"_s, u"👨‍👩‍👧R"_s},
        {u"line\nbreak"_s, u"LI"_s},
    };
    for (const auto& [name, initials] : cases) {
        EXPECT_EQ(userInitials(name), initials) << name.toStdString();
    }
}

// The session manager reads the app's own secret-store account: "Serial".
class ShellHeaderSerial : public test::DevServerTest {
protected:
    // The server has to be up before its address can be stored as the base, and the stored tokens
    // are removed so that each test decides for itself who is signed in.
    void SetUp() override {
        MR_REQUIRE_ENV(Keyring);
        DevServerTest::SetUp();
        theme::apply(*qApp);
        test::startSignedOutAgainst(server());
    }
    // Requests are waited for while the server can still answer them. The tokens that signedInAs
    // saved are removed last, so the next test does not start with them.
    void TearDown() override {
        test::waitForNoOutstandingRequests();
        DevServerTest::TearDown();
        test::clearStoredSession();
    }

    // Signed in as the app starts when a session is stored.
    std::unique_ptr<AuthManager> signedInAs(const QString& name, const QString& email) {
        // Tokens and profile are written before the session manager is made, because it takes them
        // up as it restores; written afterwards they would come too late for the check below.
        KeychainStore::save(AuthManager::tokenKey, u"token"_s);
        KeychainStore::save(AuthManager::refreshKey, u"refresh"_s);
        UserDefaults::set(AuthManager::nameKey, name);
        UserDefaults::set(AuthManager::emailKey, email);
        auto auth = std::make_unique<mr::test::RestoredAuthManager>();
        EXPECT_TRUE(auth->isLoggedIn());
        return auth;
    }

    // Through the window, as the user clicks: press, the events it causes, then release.
    static void clickAt(QWidget* widget, QPoint pos) {
        // The events go to the native window and not to the widget, so Qt decides who receives
        // them, and an open popup can take a press meant for the avatar. The widget's window must
        // have been shown, or there is no window handle.
        QWindow* window = widget->window()->windowHandle();
        const QPoint at = widget->mapTo(widget->window(), pos);
        QTest::mousePress(window, Qt::LeftButton, {}, at);
        // The popup can close here, between press and release, as it does for a real click.
        QCoreApplication::processEvents();
        QTest::mouseRelease(window, Qt::LeftButton, {}, at);
        QCoreApplication::processEvents();
    }
    static void clickOn(QWidget* widget) { clickAt(widget, widget->rect().center()); }

    // The shell of a signed-in user, on screen at the window's size.
    MainTabView& showShell(const QString& name, const QString& email) {
        auth = signedInAs(name, email);
        shell = std::make_unique<MainTabView>(*auth, &recorder);
        shell->resize(480, 680);
        shell->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(shell.get()));
        return *shell;
    }

    // A fatal assertion needs a function returning void, and it leaves only this helper: the
    // calling test goes on after a failed save.
    static void saveScreenshot(const QPixmap& shot, const QString& name) {
        QDir().mkpath(QStringLiteral(MR_SCREENSHOT_DIR));
        ASSERT_TRUE(shot.save(QStringLiteral(MR_SCREENSHOT_DIR) + u'/' + name + u".png"_s));
    }

    // Members are destroyed in reverse order, so the shell goes before the session manager and the
    // recorder that it was built with.
    FakeRecorder recorder;
    std::unique_ptr<AuthManager> auth;
    std::unique_ptr<MainTabView> shell;
};

TEST_F(ShellHeaderSerial, PillAndBadgeFollowTheRecorderAtOnce) {
    MainTabView& shell = showShell(u"River Stone"_s, u"river@mirelvandost.test"_s);

    struct Case {
        const char* name;
        bool recording;
        bool video;
        bool pill;
        bool badge;
    };
    // The rows run in order on one recorder, so each starts from the state the last one left. The
    // pill follows the recording flag alone, while the badge needs both flags: a video flag
    // without a recording shows nothing.
    const Case cases[] = {
        {"idle", false, false, false, false},
        {"video flag without a recording", false, true, false, false},
        {"recording audio", true, false, true, false},
        {"recording video", true, true, true, true},
        {"video stopped", true, false, true, false},
        {"stopped", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.setVideoMode(c.video);
        recorder.setRecording(c.recording);
        // Read straight after the setters with no event loop turn between, so the header has to
        // change within the setter's own call.
        EXPECT_EQ(shell.recordingPill()->isVisible(), c.pill);
        EXPECT_EQ(shell.videoBadge()->isVisible(), c.badge);
    }

    recorder.setRecording(true);
    recorder.setVideoMode(true);
    // Lets the layout place the newly shown pill and badge; their x positions mean nothing before
    // that.
    QCoreApplication::processEvents();
    // Pill, then badge, then the avatar.
    EXPECT_LT(shell.recordingPill()->x(), shell.videoBadge()->x());
    EXPECT_LT(shell.videoBadge()->x(), shell.avatarButton()->x());
    EXPECT_EQ(shell.videoBadge()->accessibleName(), u"Recording screen video"_s);
    bool recText = false;
    for (QLabel* label : shell.recordingPill()->findChildren<QLabel*>()) recText |= label->text() == u"REC"_s;
    EXPECT_TRUE(recText);
    QPixmap shot = shell.grab();
    saveScreenshot(shot, u"header-recording-video"_s);

    // The dot pulses while the pill shows; shown again it starts over from full opacity.
    PulseModifier* pulse = shell.recordingPulse();
    ASSERT_NE(pulse, nullptr);
    EXPECT_EQ(pulse->animation()->state(), QAbstractAnimation::Running);
    // Moving to 700 ms puts the dot in its dim part. This makes the restart visible: an animation
    // that merely resumed would carry on from 700 and fail the check for less than 100 below.
    pulse->animation()->setCurrentTime(700);
    EXPECT_LT(pulse->opacity(), 0.5);
    recorder.setRecording(false);
    // Hiding the pill must stop the animation at once, so it does not run on unseen.
    EXPECT_NE(pulse->animation()->state(), QAbstractAnimation::Running);
    recorder.setRecording(true);
    EXPECT_EQ(pulse->animation()->state(), QAbstractAnimation::Running);
    EXPECT_LT(pulse->animation()->currentTime(), 100);
    // The tolerance allows for the few milliseconds that may pass between the restart and this
    // reading.
    EXPECT_NEAR(pulse->opacity(), 1.0, 0.02);
}

TEST_F(ShellHeaderSerial, AvatarOpensThePopoverAndASecondClickClosesIt) {
    MainTabView& shell = showShell(u"river stone"_s, u"river@mirelvandost.test"_s);
    AvatarButton* avatar = shell.avatarButton();
    EXPECT_EQ(avatar->text(), u"RS"_s);
    EXPECT_EQ(avatar->accessibleName(), u"User menu"_s);
    EXPECT_FALSE(shell.showLogout());

    clickOn(avatar);
    UserMenu* menu = shell.userMenu();
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, 5000));
    EXPECT_TRUE(shell.showLogout());
    EXPECT_EQ(menu->width(), 200);
    // Under the avatar.
    EXPECT_GE(menu->geometry().top(), avatar->mapToGlobal(QPoint(0, avatar->height())).y());
    EXPECT_TRUE(menu->nameLabel()->isVisible());
    EXPECT_EQ(menu->nameLabel()->text(), u"river stone"_s);
    EXPECT_EQ(menu->emailLabel()->text(), u"river@mirelvandost.test"_s);
    EXPECT_TRUE(menu->signOutButton()->isVisible());
    // The entry stays hidden until a sheet factory is set, which this test does not do.
    EXPECT_FALSE(menu->managePasskeysButton()->isVisible()) << "no passkey management yet";

    // The picture: the shell with the popover where it stands.
    QPixmap shot = shell.grab();
    {
        // Grabbing the shell leaves out the popover, as it is a separate window, so it is painted
        // in at its place. The inner block ends the painter before the picture is saved.
        QPainter p(&shot);
        p.drawPixmap(shell.mapFromGlobal(menu->geometry().topLeft()), menu->grab());
    }
    saveScreenshot(shot, u"header-popover"_s);

    // A second click on the avatar closes it and does not open it again.
    clickOn(avatar);
    // The press that closes the popup also lands on the avatar, whose own action is to open it.
    // That one click must count as closing only.
    EXPECT_FALSE(menu->isVisible());
    EXPECT_FALSE(shell.showLogout());
    // Gives a delayed reopening time to show itself.
    QTest::qWait(50);
    EXPECT_FALSE(menu->isVisible());

    // Opened again, a click outside closes it too.
    clickOn(avatar);
    ASSERT_TRUE(menu->isVisible());
    clickOn(shell.tabButton(AppTab::recordings));
    EXPECT_FALSE(menu->isVisible());
    EXPECT_FALSE(shell.showLogout());
    // Once it is closed the avatar opens it again.
    clickOn(avatar);
    EXPECT_TRUE(menu->isVisible());
    clickOn(avatar);
    EXPECT_FALSE(menu->isVisible());
}

TEST_F(ShellHeaderSerial, PopoverLinesWithoutANameAndPasskeySheet) {
    MainTabView& shell = showShell(QString(), u"jo@x.io"_s);
    // With no name stored, the initials come from the address.
    EXPECT_EQ(shell.avatarButton()->text(), u"JO"_s);
    shell.setShowLogout(true);
    UserMenu* menu = shell.userMenu();
    ASSERT_TRUE(menu->isVisible());
    EXPECT_FALSE(menu->nameLabel()->isVisible()) << "starts with the e-mail line";
    EXPECT_TRUE(menu->emailLabel()->isVisible());
    shell.setShowLogout(false);

    // With passkey management: the popover closes and the sheet opens, in one step.
    int built = 0;
    // The factory counts its calls and checks that it is handed this very session manager, not a
    // copy. The new dialog belongs to the parent it is given.
    shell.setPasskeysSheet([&](QWidget* parent, AuthManager& sheetAuth) {
        ++built;
        EXPECT_EQ(&sheetAuth, auth.get());
        return new QDialog(parent);
    });
    // The popover is opened anew after the factory is set, and now offers the entry.
    shell.setShowLogout(true);
    ASSERT_TRUE(menu->managePasskeysButton()->isVisible());
    EXPECT_EQ(menu->managePasskeysButton()->accessibleName(), u"Manage Passkeys"_s);
    QTest::mouseClick(menu->managePasskeysButton(), Qt::LeftButton);
    EXPECT_FALSE(menu->isVisible());
    EXPECT_FALSE(shell.showLogout());
    EXPECT_TRUE(shell.showPasskeys());
    QPointer<QDialog> sheet = shell.passkeysSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(built, 1);
    // Rejecting is what Escape does in a dialog. The shell's flag must fall at once, while the
    // sheet itself is destroyed a little later, hence the wait on the QPointer.
    sheet->reject();
    EXPECT_FALSE(shell.showPasskeys());
    EXPECT_TRUE(QTest::qWaitFor([&] { return sheet.isNull(); }, 5000));
    EXPECT_FALSE(menu->isVisible());
    // Opened again: a new sheet.
    shell.openPasskeys();
    // The count of two shows that a sheet is built for each opening and not kept for reuse.
    EXPECT_EQ(built, 2);
    // Closing through the shell's own property this time, not through the dialog.
    shell.setShowPasskeys(false);
    EXPECT_FALSE(shell.showPasskeys());
}

// Sign Out with the backend gone: the sign-in screen comes at once, without a
// stale error or code step, and the recording with its status item goes on.
TEST_F(ShellHeaderSerial, SignOutLeavesTheRecordingAndClearsTheSignInState) {
    auth = signedInAs(u"River Stone"_s, server().demoEmail());
    // Left over while signed in: a failed sign-in and a pending second factor.
    test::DevServer gone;
    // This second server serves only to supply an address that stops answering later. The sign-ins
    // below still go to the fixture's server, which is the stored base until then.
    ASSERT_TRUE(gone.isRunning()) << gone.startError().toStdString();
    auth->login(server().demoEmail(), u"wrong"_s);
    // An error alone could be read while a sign-in is still going on, so its end is awaited too.
    ASSERT_TRUE(QTest::qWaitFor([&] { return auth->loginError().has_value() && !auth->isLoggingIn(); }, 10'000));
    auth->login(test::kMfaEmail, server().demoPassword());
    ASSERT_TRUE(QTest::qWaitFor([&] { return auth->pendingMfaChallengeId().has_value(); }, 10'000));
    // The failure is repeated after the second factor was asked for, so signing out has an error
    // to clear as well.
    auth->login(server().demoEmail(), u"wrong"_s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return auth->loginError().has_value() && !auth->isLoggingIn(); }, 10'000));
    // None of these attempts may have ended the session itself, or there would be nothing to sign
    // out of.
    ASSERT_TRUE(auth->isLoggedIn());
    ASSERT_TRUE(gone.stop());
    // From here on the stored base is an address where the server has stopped.
    UserDefaults::set(AuthManager::serverKey, gone.baseUrl());

    ManualClock clock;
    AppDelegate delegate(AppDelegate::Options{&clock, false});
    delegate.applicationDidFinishLaunching();
    delegate.attach(&recorder);
    recorder.setRecording(true);
    recorder.setElapsed(61);
    // The elapsed time may be held back until the redraw interval ends, so the clock moves one
    // interval before the look is taken.
    clock.advance(AppDelegate::redrawInterval);
    // A copy, not a reference: the button changes later, and a reference would compare it with
    // itself.
    const StatusButton trayBefore = delegate.statusBarItem()->button();
    ASSERT_EQ(trayBefore.paletteColor, theme::red()) << "the recording look";

    ContentView root(*auth, &recorder);
    root.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
    MainTabView* shell = root.mainTabView();
    ASSERT_NE(shell, nullptr);
    ASSERT_TRUE(shell->recordingPill()->isVisible());
    shell->setShowLogout(true);
    QTest::mouseClick(shell->userMenu()->signOutButton(), Qt::LeftButton);

    // At once: no waiting for the unreachable server.
    LoginView* login = root.loginView();
    // No waiting between the click and this check. A sign-out that needed the server's answer
    // would leave the shell up and fail here.
    ASSERT_NE(login, nullptr);
    EXPECT_FALSE(auth->isLoggedIn());
    EXPECT_FALSE(login->isShowingCodeStep());
    EXPECT_FALSE(login->errorRow()->isVisible());
    EXPECT_FALSE(auth->loginError().has_value());
    EXPECT_FALSE(auth->pendingMfaChallengeId().has_value());
    EXPECT_FALSE(auth->pendingMfaMaskedEmail().has_value());
    EXPECT_FALSE(auth->pendingMfaEmail().has_value());
    EXPECT_TRUE(auth->userName().isEmpty());

    EXPECT_TRUE(recorder.isRecording());
    clock.advance(AppDelegate::redrawInterval);
    // After another interval with the same elapsed time the whole look is equal to the copy, so
    // signing out touched neither text nor colour.
    EXPECT_EQ(delegate.statusBarItem()->button(), trayBefore);
    // The status item still follows the recording.
    recorder.setElapsed(62);
    clock.advance(AppDelegate::redrawInterval);
    // Going from 61 to 62 seconds moves the title from 01:01 to 01:02, which shows that the status
    // item is still subscribed and not just frozen in its last look.
    EXPECT_NE(delegate.statusBarItem()->button().titleText(), trayBefore.titleText());
    EXPECT_EQ(delegate.statusBarItem()->button().paletteColor, theme::red());
}

}  // namespace
}  // namespace mr
