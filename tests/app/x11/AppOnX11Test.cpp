#include "account/AuthManager.h"
#include "account/KeychainStore.h"
#include "app/ContentView.h"
#include "app/LoginView.h"
#include "app/MainTabView.h"
#include "app/AppDelegate.h"
#include "app/MirelvandostRecorderApp.h"
#include "app/PasskeysView.h"
#include "recording/AudioRecorder.h"
#include "app/StatusItem.h"
#include "platform/UserDefaults.h"
#include "screens/JoinMeetingView.h"
#include "screens/RecordingConsentModel.h"
#include "screens/Kit.h"
#include "support/DevServer.h"
#include "support/TestEnv.h"
#include "../ShellTestSupport.h"

#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace mr {
namespace {

using namespace Qt::StringLiterals;
using test::DevServerTest;

constexpr int kUiDeadlineMs = test::kShellDeadlineMs;
using test::typeInto;

QString screenshotPath(const QString& name) {
    QDir().mkpath(QStringLiteral(MR_SCREENSHOT_DIR));
    return QStringLiteral(MR_SCREENSHOT_DIR) + u"/"_s + name + u".png"_s;
}

void saveScreenshot(QWidget* window, const QString& name) {
    QCoreApplication::processEvents();
    const QPixmap shot = window->grab();
    ASSERT_FALSE(shot.isNull());
    ASSERT_TRUE(shot.save(screenshotPath(name))) << screenshotPath(name).toStdString();
}

// The app's own secret-store accounts are used: "Serial" (one at a time).
class AppOnX11Serial : public DevServerTest {
protected:
    void SetUp() override {
        MR_REQUIRE_ENV(X11);
        MR_REQUIRE_ENV(Keyring);
        DevServerTest::SetUp();
        test::startSignedOutAgainst(server());
    }
    void TearDown() override {
        DevServerTest::TearDown();
        test::clearStoredSession();
    }

    QString mfaCode() { return test::pendingMfaCode(server()); }

    // The app's window, signed in with the demo account's password through the sign-in screen.
    AppWindow* startSignedInWithPassword(MirelvandostRecorderApp& app) {
        app.body();
        AppWindow* window = app.window();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window, kUiDeadlineMs));
        LoginView* login = window->content()->loginView();
        if (!login) {
            ADD_FAILURE() << "no sign-in screen";
            return window;
        }
        typeInto(login->emailField(), server().demoEmail());
        typeInto(login->passwordField(), server().demoPassword());
        QTest::keyClick(login->passwordField(), Qt::Key_Return);
        EXPECT_TRUE(QTest::qWaitFor([&] { return window->content()->mainTabView() != nullptr; }, kUiDeadlineMs));
        return window;
    }
};

// The app as the user starts it, in-process: its window on the X server, the
// sign-in screen, the code step, and the shell after signing in with the
// second-factor account and then with the demo account the server printed.
TEST_F(AppOnX11Serial, SignsInThroughTheWindowAndSavesScreenshots) {
    MirelvandostRecorderApp app;
    app.body();
    AppWindow* window = app.window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, kUiDeadlineMs));
    EXPECT_EQ(window->size(), QSize(ContentView::fixedWidth, ContentView::fixedHeight));

    LoginView* login = window->content()->loginView();
    ASSERT_NE(login, nullptr);
    saveScreenshot(window, u"sign-in"_s);

    // Second factor.
    typeInto(login->emailField(), test::kMfaEmail);
    typeInto(login->passwordField(), server().demoPassword());
    QTest::keyClick(login->passwordField(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return login->isShowingCodeStep(); }, kUiDeadlineMs));
    EXPECT_EQ(window->focusWidget(), login->codeField());
    typeInto(login->codeField(), u"000000"_s);
    QTest::keyClick(login->codeField(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return login->codeErrorLabel()->isVisible(); }, kUiDeadlineMs));
    saveScreenshot(window, u"code-step-error"_s);
    login->codeField()->clear();
    saveScreenshot(window, u"code-step"_s);
    typeInto(login->codeField(), mfaCode());
    QTest::mouseClick(login->verifyButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->content()->mainTabView() != nullptr; }, kUiDeadlineMs));
    EXPECT_EQ(window->content()->mainTabView()->selectedTab(), AppTab::record);
    // The app's own recorder is the one the status item follows, and the window
    // root has handed it the session manager.
    EXPECT_EQ(app.audioRecorder().authManager(), &app.auth());
    EXPECT_FALSE(app.recorder()->isRecording());
    saveScreenshot(window, u"shell"_s);

    // Signed out, then the demo account.
    app.auth().logout();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->content()->loginView() != nullptr; }, kUiDeadlineMs));
    login = window->content()->loginView();
    EXPECT_TRUE(login->email().isEmpty());
    typeInto(login->emailField(), server().demoEmail());
    typeInto(login->passwordField(), u"wrong"_s);
    QTest::mouseClick(login->signInButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return login->errorRow()->isVisible(); }, kUiDeadlineMs));
    saveScreenshot(window, u"sign-in-error"_s);
    login->passwordField()->clear();
    typeInto(login->passwordField(), server().demoPassword());
    QTest::mouseClick(login->signInButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->content()->mainTabView() != nullptr; }, kUiDeadlineMs));
    EXPECT_EQ(app.auth().userEmail(), server().demoEmail());
}

// The whole road to a meeting bot: signed in, the Join Meeting tab sends a bot
// and the shell moves on to the Recordings tab; then Sign Out from the profile popup.
TEST_F(AppOnX11Serial, SendsAMeetingBotFromTheJoinTabThenSignsOut) {
    MirelvandostRecorderApp app;
    AppWindow* window = startSignedInWithPassword(app);
    MainTabView* shell = window->content()->mainTabView();
    ASSERT_NE(shell, nullptr);

    QTest::mouseClick(shell->tabButton(AppTab::join), Qt::LeftButton);
    auto* join = qobject_cast<JoinMeetingView*>(shell->tabContent());
    ASSERT_NE(join, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return join->linkField()->isVisible(); }, kUiDeadlineMs));
    saveScreenshot(window, u"join-tab"_s);
    typeInto(join->linkField(), u"https://meet.google.com/abc-defg-hij"_s);
    QTest::mouseClick(join->joinButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return join->success(); }, kUiDeadlineMs));
    saveScreenshot(window, u"join-tab-sent"_s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->selectedTab() == AppTab::recordings; }, kUiDeadlineMs));
    EXPECT_TRUE(shell->tabButton(AppTab::recordings)->isChecked());
    const QJsonArray bots = server().call("GET", u"/_control/meetings"_s).json().array();
    ASSERT_EQ(bots.size(), 1);
    EXPECT_EQ(bots[0].toObject()[u"bot_name"_s].toString(), u"Mirelvandost Recorder"_s);
    EXPECT_EQ(bots[0].toObject()[u"owner"_s].toString(), server().demoEmail());

    QTest::mouseClick(shell->avatarButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->userMenu()->isVisible(); }, kUiDeadlineMs));
    EXPECT_EQ(shell->userMenu()->emailLabel()->text(), server().demoEmail());
    QTest::mouseClick(shell->userMenu()->signOutButton(), Qt::LeftButton);
    ASSERT_NE(window->content()->loginView(), nullptr);
    EXPECT_FALSE(app.auth().isLoggedIn());
    EXPECT_FALSE(app.audioRecorder().isRecording());
}

// Passkeys as the user meets them in the app: signed in with the password, the
// profile menu's "Manage Passkeys" opens the sheet over the window, a passkey is
// added through the prompt on the sheet and listed; signed out, the passkey signs in.
TEST_F(AppOnX11Serial, AddsAPasskeyFromTheProfileMenuThenSignsInWithIt) {
    test::removePasskeyCredentials();
    UserDefaults::set(RecordingConsentModel::acknowledgedKey, true);
    MirelvandostRecorderApp app;
    AppWindow* window = startSignedInWithPassword(app);
    MainTabView* shell = window->content()->mainTabView();
    ASSERT_NE(shell, nullptr);

    QTest::mouseClick(shell->avatarButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->userMenu()->isVisible(); }, kUiDeadlineMs));
    ASSERT_TRUE(shell->userMenu()->managePasskeysButton()->isVisible());
    QTest::mouseClick(shell->userMenu()->managePasskeysButton(), Qt::LeftButton);
    auto* sheet = qobject_cast<PasskeysView*>(shell->passkeysSheet());
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, kUiDeadlineMs));
    EXPECT_TRUE(sheet->isModal());
    EXPECT_EQ(sheet->window()->parentWidget()->window(), window);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->emptyColumn()->isVisible(); }, kUiDeadlineMs));
    saveScreenshot(sheet, u"x11-passkeys-empty"_s);

    QTest::mouseClick(sheet->addButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([] { return test::openPasskeyPrompt() != nullptr; }, kUiDeadlineMs));
    QDialog* prompt = test::openPasskeyPrompt();
    EXPECT_EQ(prompt->parentWidget(), sheet);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(prompt, kUiDeadlineMs));
    saveScreenshot(prompt, u"x11-passkey-prompt"_s);
    test::pressDialogButton(prompt, u"Continue"_s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->registering() && sheet->rows().size() == 1; }, kUiDeadlineMs));
    saveScreenshot(sheet, u"x11-passkeys-list"_s);
    QTest::mouseClick(sheet->closeButton(), Qt::LeftButton);
    EXPECT_FALSE(shell->showPasskeys());

    QTest::mouseClick(shell->avatarButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->userMenu()->isVisible(); }, kUiDeadlineMs));
    QTest::mouseClick(shell->userMenu()->signOutButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->content()->loginView() != nullptr; }, kUiDeadlineMs));
    QTest::mouseClick(window->content()->loginView()->passkeyButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([] { return test::openPasskeyPrompt() != nullptr; }, kUiDeadlineMs));
    test::pressDialogButton(test::openPasskeyPrompt(), u"Continue"_s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->content()->mainTabView() != nullptr; }, kUiDeadlineMs))
        << app.auth().loginErrorText().toStdString();
    EXPECT_EQ(app.auth().userEmail(), server().demoEmail());
    test::removePasskeyCredentials();
}

// An expired session on the sign-in screen, as a picture.
TEST_F(AppOnX11Serial, ExpiredSessionBannerScreenshot) {
    KeychainStore::save(AuthManager::tokenKey, u"stale-token"_s);
    KeychainStore::save(AuthManager::refreshKey, u"stale-refresh"_s);
    MirelvandostRecorderApp app;
    app.body();
    AppWindow* window = app.window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, kUiDeadlineMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->content()->loginView() != nullptr; }, kUiDeadlineMs));
    LoginView* login = window->content()->loginView();
    ASSERT_TRUE(QTest::qWaitFor([&] { return login->banner()->isVisible(); }, kUiDeadlineMs));
    // A refresh the server rejected leaves no refresh token behind: the second text.
    EXPECT_EQ(login->bannerText(), u"Your saved sign-in is out of date. Sign in again to upload recordings."_s);
    saveScreenshot(window, u"sign-in-expired"_s);
}

// The built program, started the way scripts/run starts it: it shows its window.
TEST_F(AppOnX11Serial, BuiltProgramShowsItsWindow) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString configDir = home.path() + u"/.config/mirelvandost"_s;
    ASSERT_TRUE(QDir().mkpath(configDir));
    {
        QFile conf(configDir + u"/MirelvandostRecorder.conf"_s);
        ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
        conf.write("[General]\nmirelvandost_server=" + server().baseUrl().toUtf8() + "\n");
    }
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"HOME"_s, home.path());
    env.insert(u"XDG_CONFIG_HOME"_s, home.path() + u"/.config"_s);
    env.remove(u"QT_QPA_PLATFORM"_s);
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(QStringLiteral(MR_APP_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted(kUiDeadlineMs));

    QByteArray output;
    const bool shown = QTest::qWaitFor(
        [&] {
            output += program.readAll();
            return output.contains("✅ Window shown");
        },
        kUiDeadlineMs);
    // The window is on the X server under the app's name.
    QProcess xdotool;
    xdotool.start(u"xdotool"_s, {u"search"_s, u"--onlyvisible"_s, u"--classname"_s, u"^MirelvandostRecorder$"_s});
    xdotool.waitForFinished(kUiDeadlineMs);
    const QByteArray windows = xdotool.readAllStandardOutput().trimmed();

    program.terminate();
    if (!program.waitForFinished(5000)) {
        program.kill();
        program.waitForFinished(5000);
    }
    ASSERT_TRUE(shown) << output.toStdString();
    EXPECT_FALSE(windows.isEmpty()) << "no visible window of the program";
    // Nothing the server was asked carried a session: no token was stored.
    EXPECT_EQ(server().requests(u"GET"_s, u"/api/auth/me"_s).size(), 0);
}

// The status item's looks as a tray shows them at 22 px, on a dark and on a
// light panel, with an enlarged copy of each beneath, as a picture.
TEST(StatusIconPictures, IdleRecordingAndProcessingOnDarkAndLightPanels) {
    AppDelegate delegate(AppDelegate::Options{&Clock::system(), false});
    StatusButton idle, recording, dim, processing;
    delegate.applyIdleIcon(idle);
    delegate.startPulse();
    delegate.applyRecordingIcon(recording);
    delegate.pulseTick();
    delegate.applyRecordingIcon(dim);
    delegate.stopPulse();
    delegate.applyProcessingIcon(processing);
    const StatusButton looks[] = {idle, recording, dim, processing};
    for (const auto& [name, panel] : {std::pair{u"dark"_s, QColor(0x20, 0x20, 0x20)}, std::pair{u"light"_s, QColor(0xf2, 0xf2, 0xf2)}}) {
        QImage sheet(4 * 96 + 5 * 8, 22 + 96 + 3 * 8, QImage::Format_RGB32);
        sheet.fill(panel);
        QPainter p(&sheet);
        for (int i = 0; i < 4; ++i) {
            const QImage icon = TrayPresenter::icon(looks[i]).pixmap(22, 22).toImage();
            ASSERT_EQ(icon.size(), QSize(22, 22));
            p.drawImage(QPoint(8 + i * 104 + 37, 8), icon);
            p.drawImage(QRect(8 + i * 104, 22 + 16, 96, 96), icon.scaled(96, 96, Qt::KeepAspectRatio, Qt::FastTransformation));
        }
        p.end();
        ASSERT_TRUE(sheet.save(screenshotPath(u"status-item-"_s + name)));
    }
}

}  // namespace
}  // namespace mr
