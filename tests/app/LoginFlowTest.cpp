/*
 * Tests sign-in on two levels: LoginFlowSerial runs ContentView with a session manager against a
 * development server, and LoginViewRulesSerial puts LoginView alone on a manager to check its
 * field and button rules. A flow test first seeds the secret store, the defaults or a scripted
 * reply if it needs them, then calls start, types and clicks as a user would, and waits for the
 * answer to show. Stored values must be in place before start, because the manager picks them up
 * as it is built. Which of loginView() and mainTabView() is non-null tells what is on screen.
 */
#include "account/AuthManager.h"
#include "account/KeychainStore.h"
#include "app/ContentView.h"
#include "app/LoginView.h"
#include "app/MainTabView.h"
#include "FakeRecorder.h"
#include "ShellTestSupport.h"
#include "platform/UserDefaults.h"
#include "screens/Kit.h"
#include "screens/Theme.h"
#include "support/DevServer.h"
#include "support/TestEnv.h"
#include "support/RestoredAuthManager.h"

#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace mr {
namespace {

using namespace Qt::StringLiterals;
using test::DevServerTest;
using test::FakeRecorder;

using test::kMfaEmail;
using test::typeInto;
constexpr int kDeadlineMs = test::kShellDeadlineMs;

// The window root with the real session manager against the devserver. The
// app's own secret-store accounts are used, hence "Serial" (one at a time).
class LoginFlowSerial : public DevServerTest {
protected:
    void SetUp() override {
        MR_REQUIRE_ENV(Keyring);
        DevServerTest::SetUp();
        // Needs the server that the base SetUp provides, so it comes after it.
        test::startSignedOutAgainst(server());
    }
    void TearDown() override {
        DevServerTest::TearDown();
        // The window goes before the manager it was given by reference. The stored session is
        // cleared last, so that writes the manager still finishes while being destroyed do not
        // reach the next test.
        root.reset();
        auth.reset();
        test::clearStoredSession();
    }

    // Separate from SetUp so that a test can seed its session first. Tests look at the first
    // screen straight after this call, which works because the manager has already restored its
    // session by then.
    void start() {
        auth = std::make_unique<mr::test::RestoredAuthManager>();
        root = std::make_unique<ContentView>(*auth, &recorder);
        root->show();
    }

    // Ask for the view anew on each use: the root swaps screens with the session state, so a
    // pointer kept across a sign-in or an expiry may be stale. Null while the tabs are up.
    LoginView* login() const { return root->loginView(); }

    // Returns once Return is pressed, before the server has answered; callers wait for the effect
    // they need. The sign-in screen must be up.
    void signInAs(const QString& email, const QString& password) {
        typeInto(login()->emailField(), email);
        typeInto(login()->passwordField(), password);
        QTest::keyClick(login()->passwordField(), Qt::Key_Return);
    }

    // Waits until no request to the path is still unanswered.
    bool waitAnswered(const QString& method, const QString& path, int count) {
        return QTest::qWaitFor(
            [&] {
                const QJsonArray log = server().requests(method, path);
                // The count is a minimum: further requests are accepted, but they must be answered
                // too.
                if (log.size() < count) return false;
                for (const QJsonValue& r : log) {
                    // Relies on the log holding an explicit null while a request is open. A
                    // missing key would give an undefined value, for which isNull() is false, and
                    // would pass as answered.
                    if (r.toObject().value(u"status"_s).isNull()) return false;
                }
                return true;
            },
            kDeadlineMs);
    }

    // The code the server expects, not to be mixed up with LoginView::mfaCode(), which is what the
    // user has typed.
    QString mfaCode() { return test::pendingMfaCode(server()); }

    // The order of these members matters: they are destroyed in reverse, so the window goes before
    // the manager and the recorder it points to.
    FakeRecorder recorder;
    std::unique_ptr<AuthManager> auth;
    std::unique_ptr<ContentView> root;
};

TEST_F(LoginFlowSerial, StartsSignedOutOnTheSignInScreenWithoutAskingTheServer) {
    start();
    ASSERT_NE(login(), nullptr);
    EXPECT_FALSE(login()->isShowingCodeStep());
    EXPECT_FALSE(login()->banner()->isVisible());
    EXPECT_FALSE(login()->errorRow()->isVisible());
    EXPECT_FALSE(login()->signInButton()->isEnabled());
    EXPECT_EQ(recorder.auth_, auth.get());
    // Gives a request that should not exist time to reach the server's log, as there is no event
    // to wait for.
    QTest::qWait(100);
    EXPECT_EQ(server().requests(u"GET"_s, u"/api/auth/me"_s).size(), 0);
}

TEST_F(LoginFlowSerial, WrongPasswordShowsTheServersDetail) {
    start();
    signInAs(server().demoEmail(), u"not the password"_s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return login()->errorRow()->isVisible(); }, kDeadlineMs));
    EXPECT_EQ(login()->errorRow()->message(), u"Invalid email or password"_s);
    // Fields and screen stay; the password is not cleared.
    EXPECT_EQ(login()->password(), u"not the password"_s);
    // Usable again because both fields still hold text and the request is over.
    EXPECT_TRUE(login()->signInButton()->isEnabled());
}

TEST_F(LoginFlowSerial, SecondFactorRoadEndsInTheShellOnTheRecordTab) {
    start();
    signInAs(kMfaEmail, server().demoPassword());
    ASSERT_TRUE(QTest::qWaitFor([&] { return login()->isShowingCodeStep(); }, kDeadlineMs));
    EXPECT_EQ(login()->instructionLabel()->text(), u"Enter the 6-digit code we sent to m***@mirelvandost.test."_s);
    // Asks the window for its focus widget, which is set even when the window is not the active
    // one, so the check does not depend on the desktop handing it the keyboard.
    EXPECT_EQ(root->window()->focusWidget(), login()->codeField());

    typeInto(login()->codeField(), u"999999"_s);
    QTest::mouseClick(login()->verifyButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return login()->codeErrorLabel()->isVisible(); }, kDeadlineMs));
    EXPECT_EQ(login()->codeErrorLabel()->text(), u"Invalid verification code"_s);
    EXPECT_TRUE(login()->isShowingCodeStep());
    EXPECT_EQ(login()->mfaCode(), u"999999"_s);

    login()->codeField()->clear();
    // A wrong code does not use up the challenge: the right one is accepted without signing in
    // again.
    typeInto(login()->codeField(), mfaCode());
    QTest::keyClick(login()->codeField(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return root->mainTabView() != nullptr; }, kDeadlineMs));
    MainTabView* shell = root->mainTabView();
    EXPECT_EQ(shell->selectedTab(), AppTab::record);
    EXPECT_TRUE(shell->tabButton(AppTab::record)->isChecked());
    EXPECT_EQ(auth->userEmail(), kMfaEmail);
    // The challenge id keeps the code step open, so it must be gone after a success.
    EXPECT_FALSE(auth->pendingMfaChallengeId().has_value());
}

TEST_F(LoginFlowSerial, ExpiredSessionShowsItsBannerOnTheSignInScreen) {
    // A stored sign-in the server no longer knows, and no refresh token.
    KeychainStore::save(AuthManager::tokenKey, u"long-gone-token"_s);
    start();
    EXPECT_NE(root->mainTabView(), nullptr);  // signed in before the server answers
    // The failed session check swaps the shell for the sign-in screen during this wait. Until then
    // login() is null, so it is tested before the banner is reached.
    ASSERT_TRUE(QTest::qWaitFor([&] { return login() != nullptr && login()->banner()->isVisible(); }, kDeadlineMs));
    EXPECT_EQ(login()->bannerText(), u"Your saved sign-in is out of date. Sign in again to upload recordings."_s);

    // The banner stays while the code step is away and back, and goes with a sign-in.
    signInAs(kMfaEmail, server().demoPassword());
    ASSERT_TRUE(QTest::qWaitFor([&] { return login()->isShowingCodeStep(); }, kDeadlineMs));
    QTest::mouseClick(login()->differentAccountButton(), Qt::LeftButton);
    EXPECT_FALSE(login()->isShowingCodeStep());
    EXPECT_TRUE(login()->banner()->isVisible());
    EXPECT_EQ(login()->email(), kMfaEmail);
    login()->emailField()->clear();
    typeInto(login()->emailField(), server().demoEmail());
    // The password typed for the first account is still in its field and serves for the demo
    // account too, so the email is all that had to be retyped.
    QTest::keyClick(login()->passwordField(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return root->mainTabView() != nullptr; }, kDeadlineMs));
    EXPECT_FALSE(auth->sessionExpiredBanner().has_value());
}

TEST_F(LoginFlowSerial, StoredTokenStartsSignedInAndEachShowChecksTheSession) {
    // Makes a session the server knows without going through the screen, so that the check at
    // start can succeed.
    const QJsonObject session = server().call("POST", u"/_control/auth/session"_s).json().object();
    KeychainStore::save(AuthManager::tokenKey, session.value(u"token"_s).toString());
    KeychainStore::save(AuthManager::refreshKey, session.value(u"refresh_token"_s).toString());
    UserDefaults::set(AuthManager::nameKey, u"Demo User"_s);
    UserDefaults::set(AuthManager::emailKey, server().demoEmail());
    start();
    ASSERT_NE(root->mainTabView(), nullptr);
    EXPECT_EQ(auth->userName(), u"Demo User"_s);
    // Waits for the answer and not just the request, so that the first check is over before the
    // second appearance starts the next one.
    ASSERT_TRUE(waitAnswered(u"GET"_s, u"/api/auth/me"_s, 1));

    // Closing the window hides it; showing it again is a new appearance.
    root->hide();
    root->show();
    ASSERT_TRUE(waitAnswered(u"GET"_s, u"/api/auth/me"_s, 2));
    // One hand-over for each of the two appearances.
    EXPECT_EQ(recorder.authHandOvers, 2);
    EXPECT_TRUE(auth->isLoggedIn());
    EXPECT_NE(root->mainTabView(), nullptr);
}

TEST_F(LoginFlowSerial, ReturnWhileSigningInSendsNoSecondRequest) {
    // The delay holds the reply back long enough to look at the busy state. The outcome stays the
    // server's own, as the error text below shows.
    server().script(QJsonObject{{"method", "POST"}, {"path", "/api/auth/login"}, {"delay", 1.0}});
    start();
    signInAs(server().demoEmail(), u"wrong"_s);
    // Set within the key press itself, with no turn of the event loop between, which is what lets
    // the next Return be ignored.
    ASSERT_TRUE(auth->isLoggingIn());
    EXPECT_EQ(login()->signInButton()->text(), u"Signing in..."_s);
    EXPECT_TRUE(login()->signInButton()->isBusy());
    EXPECT_FALSE(login()->signInButton()->isEnabled());
    EXPECT_FALSE(login()->passkeyButton()->isEnabled());
    QTest::keyClick(login()->passwordField(), Qt::Key_Return);
    QTest::keyClick(login()->passwordField(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !auth->isLoggingIn(); }, kDeadlineMs));
    // Counted after the attempt has ended, when a second request would have had time to be logged.
    EXPECT_EQ(server().requests(u"POST"_s, u"/api/auth/login"_s).size(), 1);
    EXPECT_EQ(login()->errorRow()->message(), u"Invalid email or password"_s);
    EXPECT_EQ(login()->signInButton()->text(), u"Sign In"_s);
}

TEST_F(LoginFlowSerial, LeavingTheCodeStepMakesAVerificationInFlightChangeNothing) {
    start();
    signInAs(kMfaEmail, server().demoPassword());
    ASSERT_TRUE(QTest::qWaitFor([&] { return login()->isShowingCodeStep(); }, kDeadlineMs));
    // Scripted before the code is sent, so that the user can leave while the verification is still
    // open.
    server().script(QJsonObject{{"method", "POST"}, {"path", "/api/auth/mfa/verify"}, {"delay", 1.0}});
    typeInto(login()->codeField(), mfaCode());
    QTest::keyClick(login()->codeField(), Qt::Key_Return);
    ASSERT_TRUE(auth->isLoggingIn());
    EXPECT_EQ(login()->verifyButton()->text(), u"Verifying…"_s);
    // Return again while it runs sends nothing more.
    QTest::keyClick(login()->codeField(), Qt::Key_Return);
    QTest::mouseClick(login()->differentAccountButton(), Qt::LeftButton);
    EXPECT_FALSE(login()->isShowingCodeStep());
    EXPECT_TRUE(login()->mfaCode().isEmpty());

    ASSERT_TRUE(QTest::qWaitFor([&] { return !auth->isLoggingIn(); }, kDeadlineMs));
    EXPECT_EQ(server().requests(u"POST"_s, u"/api/auth/mfa/verify"_s).size(), 1);
    // The code was the right one, so a reply that was still taken up would show as a session here.
    EXPECT_FALSE(auth->isLoggedIn());
    EXPECT_FALSE(auth->loginError().has_value());
    EXPECT_NE(login(), nullptr);
    // Reads the secret store directly, since the manager answers from memory and could hide a
    // token that was written.
    EXPECT_FALSE(KeychainStore::read(AuthManager::tokenKey).has_value());
}

TEST_F(LoginFlowSerial, AFailedCodeStaysShownAfterLeavingTheStep) {
    start();
    signInAs(kMfaEmail, server().demoPassword());
    ASSERT_TRUE(QTest::qWaitFor([&] { return login()->isShowingCodeStep(); }, kDeadlineMs));
    // A short code is sent as typed by Return; the button waits for six.
    typeInto(login()->codeField(), u"123"_s);
    EXPECT_FALSE(login()->verifyButton()->isEnabled());
    QTest::keyClick(login()->codeField(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return login()->codeErrorLabel()->isVisible(); }, kDeadlineMs));
    QTest::mouseClick(login()->differentAccountButton(), Qt::LeftButton);
    EXPECT_FALSE(login()->isShowingCodeStep());
    // The answer came before the user left, so its error moves from the code step to the sign-in
    // screen. In the test above the user leaves first, and no error is kept.
    EXPECT_EQ(login()->errorRow()->message(), u"Invalid verification code"_s);
    EXPECT_EQ(login()->password(), server().demoPassword());
}

// The screen's own rules, without the server.
class LoginViewRulesSerial : public ::testing::Test {
protected:
    void SetUp() override {
        MR_REQUIRE_ENV(Keyring);
        // The manager reads the keyring even without a server; a token left there would start it
        // with a session.
        KeychainStore::remove(AuthManager::tokenKey);
        auth = std::make_unique<mr::test::RestoredAuthManager>();
        view = std::make_unique<LoginView>(*auth);
        view->show();
    }
    std::unique_ptr<AuthManager> auth;
    std::unique_ptr<LoginView> view;
};

TEST_F(LoginViewRulesSerial, CodeFieldKeepsSixNumberCharacters) {
    // A pending challenge is what brings up the code step.
    auth->setPendingMfaChallengeId(u"challenge"_s);
    // Characters that are not numbers are dropped before the text is cut to six. For "1 2 3 4 5 6
    // 7 8 9" that gives 123456789 and then 123456; cutting first would leave just 123.
    const std::pair<QString, QString> cases[] = {
        {u"12ab34"_s, u"1234"_s},
        {u"1 2 3 4 5 6 7 8 9"_s, u"123456"_s},
        {u"1234567"_s, u"123456"_s},
        {u"12-34 56"_s, u"123456"_s},
        {u"١٢٣"_s, u"١٢٣"_s},        // Arabic-Indic digits
        {u"Ⅻ½7"_s, u"Ⅻ½7"_s},      // a Roman numeral and a vulgar fraction are numbers
        {u"𝟙𝟚"_s, u"𝟙𝟚"_s},          // outside the basic plane: two characters
        {u"abc"_s, u""_s},
    };
    for (const auto& [typed, kept] : cases) {
        view->codeField()->setText(typed);
        EXPECT_EQ(view->mfaCode(), kept) << typed.toStdString();
    }
    // Each of these digits takes two UTF-16 units, so the text has a QString size of 12. The
    // button must count six characters, not units.
    view->codeField()->setText(u"𝟙𝟚𝟛𝟜𝟝𝟞"_s);
    EXPECT_TRUE(view->verifyButton()->isEnabled());
    view->codeField()->setText(u"12345"_s);
    EXPECT_FALSE(view->verifyButton()->isEnabled());
    // An exact comparison works here: QColor stores alpha in 16 bits, and 0.4 of 65535 is 26214
    // with no remainder.
    EXPECT_EQ(view->verifyButton()->fill().alphaF(), 0.4f);
}

TEST_F(LoginViewRulesSerial, SignInButtonFollowsTheFieldsAsTyped) {
    auto* button = view->signInButton();
    EXPECT_FALSE(button->isEnabled());
    view->emailField()->setText(u"   "_s);
    EXPECT_FALSE(button->isEnabled());
    view->passwordField()->setText(u"p"_s);
    EXPECT_TRUE(button->isEnabled());  // spaces count as filled
    EXPECT_EQ(button->fill(), theme::orange());
    view->passwordField()->clear();
    // An empty password is enough to take the active colour away, although the email field is
    // still filled.
    EXPECT_NE(button->fill(), theme::orange());
}

TEST_F(LoginViewRulesSerial, EyeButtonSwapsTheFieldAndKeepsThePassword) {
    view->passwordField()->setText(u"secret"_s);
    EXPECT_EQ(view->passwordField()->echoMode(), QLineEdit::Password);
    view->eyeButton()->click();
    EXPECT_TRUE(view->showPassword());
    EXPECT_EQ(view->passwordField()->echoMode(), QLineEdit::Normal);
    // The slashed eye goes with the readable password.
    EXPECT_EQ(view->eyeButton()->symbol(), u"eye.slash.fill"_s);
    view->eyeButton()->click();
    EXPECT_EQ(view->passwordField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(view->password(), u"secret"_s);
}

TEST_F(LoginViewRulesSerial, ReturnInTheEmailFieldOnlyMovesTheFocus) {
    view->emailField()->setText(u"a@b.c"_s);
    view->passwordField()->setText(u"pw"_s);
    view->emailField()->setFocus();
    QTest::keyClick(view->emailField(), Qt::Key_Return);
    EXPECT_EQ(view->window()->focusWidget(), view->passwordField());
    // Both fields are filled, so a sign-in could have started. The flag turns true within the key
    // press, so no wait is needed to see that Return did not submit.
    EXPECT_FALSE(auth->isLoggingIn());
}

TEST_F(LoginViewRulesSerial, PasskeyButtonPassesTheTrimmedEmailOrNone) {
    EXPECT_FALSE(view->passkeyButton()->isEnabled());  // nothing to sign in with yet
    QList<std::optional<QString>> asked;
    view->setPasskeySignIn([&](std::optional<QString> email) { asked << email; });
    // The handler alone enables the button; the email may be empty.
    EXPECT_TRUE(view->passkeyButton()->isEnabled());
    for (const QString& typed : {u""_s, u" \n "_s, u"  a@b.c \n"_s}) {
        view->emailField()->setText(typed);
        view->passkeyButton()->click();
    }
    EXPECT_EQ(asked, (QList<std::optional<QString>>{std::nullopt, std::nullopt, u"a@b.c"_s}));
}

}  // namespace
}  // namespace mr
