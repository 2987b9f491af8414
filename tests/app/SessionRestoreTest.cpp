/*
 * Starts the window against a secret store that can be held shut, once with a stored token and
 * once without. The store is closed before the session manager is built, so the read hangs while
 * the test looks at the waiting view and the main thread; opening the store lets the restore
 * finish. An event filter on the window keeps the list of screens put up, so one that appeared
 * briefly and was replaced would still be found.
 */
#include "account/AuthManager.h"
#include "app/ContentView.h"
#include "app/LoginView.h"
#include "app/MainTabView.h"
#include "platform/UserDefaults.h"
#include "support/GatedSecretStore.h"

#include <QChildEvent>
#include <QDir>
#include <QLabel>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace mr {
namespace {

using namespace Qt::StringLiterals;

constexpr int kDeadlineMs = 30'000;

// Every screen the window's root ever put up, in order.
class ScreensShown : public QObject {
public:
    // Only children added after this point are noted, so the filter must be in place before the
    // store opens.
    explicit ScreensShown(QWidget* root) { root->installEventFilter(this); }
    QStringList names;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // The casts go by what the child is when the event arrives. Returning false afterwards
        // lets the window handle the event as usual.
        if (event->type() == QEvent::ChildAdded) {
            QObject* child = static_cast<QChildEvent*>(event)->child();
            if (qobject_cast<LoginView*>(child)) names << u"sign-in"_s;
            if (qobject_cast<MainTabView*>(child)) names << u"shell"_s;
        }
        return false;
    }
};

// The start of the app while the keyring waits for its unlock prompt: the
// window stays live and shows neither screen until the stored session is read.
TEST(SessionRestoreTest, TheWindowWaitsForTheStoredSessionThenShowsItsScreen) {
    struct Case {
        const char* name;
        std::optional<QString> token;
        QString screen;
    };
    const Case cases[] = {{"a stored token", u"stored-token"_s, u"shell"_s}, {"no token", std::nullopt, u"sign-in"_s}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserDefaults::remove(AuthManager::tokenKey);
        test::GatedSecretStore store;
        if (c.token) store.put(AuthManager::tokenKey, *c.token);
        // The token is put in while the store is open; closing it before the session manager
        // exists makes sure that the first read is caught.
        store.close();
        AuthManager auth(store);
        ContentView root(auth, nullptr);
        ScreensShown shown(&root);
        store.waitUntilHeld();

        bool fired = false;
        // A zero timer fires only when the event loop turns. If the main thread were blocked in
        // the read, it could not fire while the store is still holding, which is what the next
        // check pins down.
        QTimer::singleShot(0, &root, [&fired] { fired = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return fired; }, kDeadlineMs));
        EXPECT_TRUE(store.isHolding()) << "the main thread ran while the keyring held the read";
        ASSERT_NE(root.waitingView(), nullptr);
        EXPECT_EQ(root.loginView(), nullptr);
        EXPECT_EQ(root.mainTabView(), nullptr);
        auto* note = root.waitingView()->findChild<QLabel*>();
        ASSERT_NE(note, nullptr);
        EXPECT_EQ(note->text(), u"Waiting for your keyring to unlock…"_s);
        // Plain at first; the line follows while the keyring keeps waiting.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !note->isHidden(); }, kDeadlineMs));
        // The waiting view is captured in one case only, as both cases look the same up to here.
        if (!c.token) {
            QDir().mkpath(QStringLiteral(MR_SCREENSHOT_DIR));
            root.grab().save(QStringLiteral(MR_SCREENSHOT_DIR "/waiting-for-keyring.png"));
        }

        store.open();
        ASSERT_TRUE(QTest::qWaitFor([&] { return auth.isRestored(); }, kDeadlineMs));
        EXPECT_EQ(root.waitingView(), nullptr);
        // The whole list is compared: with a token it must be just "shell", so "sign-in" followed
        // by "shell" fails even though the right screen ends up showing.
        EXPECT_EQ(shown.names, QStringList{c.screen}) << "one screen, never the other first";
        EXPECT_EQ(root.mainTabView() != nullptr, c.token.has_value());
        EXPECT_EQ(root.loginView() != nullptr, !c.token.has_value());
    }
}

}  // namespace
}  // namespace mr
