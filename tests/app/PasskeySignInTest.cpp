/*
 * Drives passkey sign-in from the login screen through the Qt prompt to the devserver, then checks
 * the prompt on its own. registerPasskey() stores a session, adds a credential with a temporary
 * auth manager and clears the session again, so that start() can build a signed-out window
 * afterwards. Both use the fixture's authenticator, prompt and manager, which is how the second
 * finds the credential the first made. The tests wait by running the event loop, where the
 * requests and the prompt make progress.
 */
#include "account/AuthManager.h"
#include "account/KeychainStore.h"
#include "account/PasskeyManager.h"
#include "account/SoftwareAuthenticator.h"
#include "app/ContentView.h"
#include "app/LoginView.h"
#include "app/MainTabView.h"
#include "app/PasskeyPrompt.h"
#include "PasskeyAppTest.h"
#include "ShellTestSupport.h"
#include "platform/BundleInfo.h"
#include "screens/Kit.h"
#include "support/DevServer.h"
#include "support/TestEnv.h"
#include "support/RestoredAuthManager.h"

#include <QAbstractButton>
#include <QDialog>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace mr {
namespace {

using namespace Qt::StringLiterals;
constexpr int kDeadlineMs = test::kShellDeadlineMs;

using test::openPasskeyPrompt;
using test::pressDialogButton;

// The sign-in screen's passkey road with the app's authenticator, its Qt prompt,
// the real keyring and the devserver's verifier ("Serial": the app's secret-store accounts).
class PasskeySignInSerial : public test::PasskeyAppTest {
protected:
    void start() {
        auth = std::make_unique<mr::test::RestoredAuthManager>();
        // The click handler set below keeps a raw pointer to the auth manager. That holds because
        // TearDown destroys the window before the manager.
        auth->setPasskeyManager(&manager);
        root = std::make_unique<ContentView>(*auth, &recorder);
        root->setPasskeySignIn([a = auth.get()](std::optional<QString> email) { a->signInWithPasskey(email); });
        prompt.setMainWindow(root.get());
        root->show();
    }
    // Registers a passkey for the demo account through the prompt's Continue.
    void registerPasskey() {
        const QJsonObject session = server().call("POST", u"/_control/auth/session"_s, QJsonDocument(QJsonObject{}))
                                        .json()
                                        .object();
        // The token must be in the keyring before the next manager is built, since the session is
        // read at start.
        KeychainStore::save(AuthManager::tokenKey, session["token"].toString());
        mr::test::RestoredAuthManager signedIn;
        signedIn.setPasskeyManager(&manager);
        // The outer optional tells that the coroutine has finished, the inner expected whether it
        // succeeded.
        std::optional<std::expected<Passkey, PasskeyAuthError>> added;
        // The lambda stays in a named variable because the coroutine reaches its captures through
        // the closure after suspending; a temporary closure would be gone by then.
        auto run = [&]() -> QCoro::Task<> { added = co_await signedIn.registerPasskey(std::nullopt); };
        auto task = run();
        ASSERT_TRUE(QTest::qWaitFor([] { return openPasskeyPrompt() != nullptr; }, kDeadlineMs));
        pressDialogButton(openPasskeyPrompt(), u"Continue"_s);
        ASSERT_TRUE(QTest::qWaitFor([&] { return added.has_value(); }, kDeadlineMs));
        ASSERT_TRUE(*added) << added->error().message().toStdString();
        // Drops the session but not the credential, so start() opens on the login screen with a
        // passkey to use.
        test::clearStoredSession();
    }
};

TEST_F(PasskeySignInSerial, PromptCancelThenContinueSignsIn) {
    registerPasskey();
    start();
    LoginView* login = root->loginView();
    ASSERT_TRUE(login);
    ASSERT_TRUE(login->passkeyButton()->isEnabled()) << "the road is wired";

    // The padding is what the last check of this test relies on: the begin request must carry the
    // bare address.
    test::typeInto(login->emailField(), u" "_s + server().demoEmail() + u" "_s);
    login->passkeyButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([] { return openPasskeyPrompt() != nullptr; }, kDeadlineMs));
    QDialog* dialog = openPasskeyPrompt();
    EXPECT_TRUE(dialog->isModal());
    EXPECT_EQ(dialog->parentWidget(), root.get());
    const QString text = dialog->findChild<QLabel*>(u"passkeyPromptMessage"_s)->text();
    EXPECT_TRUE(text.contains(u"localhost"_s) && text.contains(server().demoEmail())) << text.toStdString();
    EXPECT_FALSE(login->passkeyButton()->isEnabled()) << "busy while the prompt is open";
    QDir().mkpath(QStringLiteral(MR_SCREENSHOT_DIR));
    dialog->grab().save(QStringLiteral(MR_SCREENSHOT_DIR "/passkey-prompt.png"));

    pressDialogButton(dialog, u"Cancel"_s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !auth->isLoggingIn(); }, kDeadlineMs));
    EXPECT_EQ(auth->loginError(), u"Passkey sign-in was cancelled."_s);
    EXPECT_FALSE(auth->isLoggedIn());
    // A cancel ends the attempt before anything is sent to finish it.
    EXPECT_EQ(server().requests("POST", "/api/auth/passkey/login/finish").size(), 0);

    login->passkeyButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([] { return openPasskeyPrompt() != nullptr; }, kDeadlineMs));
    pressDialogButton(openPasskeyPrompt(), u"Continue"_s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return root->mainTabView() != nullptr; }, kDeadlineMs))
        << auth->loginErrorText().toStdString();
    EXPECT_EQ(auth->userEmail(), server().demoEmail());
    // The recorded body is JSON kept as a string, hence the second parse. Comparing the whole
    // object also catches extra fields.
    const QJsonObject begin = QJsonDocument::fromJson(
        server().requests("POST", "/api/auth/passkey/login/begin").last().toObject()["body"].toString().toUtf8()).object();
    EXPECT_EQ(begin, (QJsonObject{{"email", server().demoEmail()}})) << "trimmed";
}

TEST_F(PasskeySignInSerial, DismissedPromptIgnoresItsLateAnswer) {
    start();
    int answers = 0;
    prompt.ask(1, {PresenceRequest::Kind::registration, u"localhost"_s, u"a@b.c"_s}, [&](bool) { ++answers; });
    QDialog* dialog = prompt.dialog(1);
    ASSERT_TRUE(dialog);
    prompt.dismiss(1);
    // Gives an answer queued by the dismissed dialog time to arrive before the count is checked.
    QTest::qWait(10);
    EXPECT_EQ(answers, 0);
    EXPECT_FALSE(prompt.dialog(1));
    prompt.ask(2, {PresenceRequest::Kind::signIn, u"localhost"_s, u"a@b.c"_s}, [&](bool ok) { answers += ok ? 10 : 100; });
    ASSERT_TRUE(prompt.dialog(2));
    prompt.dialog(2)->reject();  // the window's close button
    // The sum tells the outcomes apart: a close counted as refusal gives 100, an acceptance would
    // give 10, and a late answer from the first request would make it 101.
    EXPECT_EQ(answers, 100);
}

// An answered dialog is deleted later; the prompt may be gone by then (the app quitting).
TEST(PasskeyPromptTest, AnAnsweredDialogDeletedAfterThePromptTouchesNothing) {
    QWidget window;  // outlives the prompt, as the app's window does
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto prompt = std::make_unique<PasskeyPrompt>();
    prompt->setMainWindow(&window);
    int answers = 0;
    prompt->ask(1, {PresenceRequest::Kind::signIn, u"localhost"_s, u"a@b.c"_s}, [&](bool ok) { answers += ok ? 1 : 10; });
    // The QPointer turns null when the dialog is destroyed, which lets the test tell closed from
    // deleted.
    QPointer<QDialog> dialog = prompt->dialog(1);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->parentWidget(), &window);
    dialog->accept();
    EXPECT_EQ(answers, 1);
    ASSERT_TRUE(dialog);  // closed, its deletion pending
    prompt.reset();
    // Runs the pending deletion by hand, now that the prompt is gone. A second answer from the
    // dialog's destruction would change the count of 1.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(dialog);
    EXPECT_EQ(answers, 1);
}

}  // namespace
}  // namespace mr
