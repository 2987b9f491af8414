/*
 * Checks the tab lookup functions and how MainTabView swaps screens: the shell asks a
 * TabScreenFactory for a screen when another tab is selected, hides the old one at once and
 * deletes it later. The fixture's factory counts builds per tab and keeps the onJoined callback
 * from the context, which may be called when its screen is no longer shown or the shell is gone.
 * The tests follow the selected tab and the counts, and use a QPointer to see when a replaced
 * screen is freed.
 */
#include "account/AuthManager.h"
#include "account/KeychainStore.h"
#include "app/MainTabView.h"
#include "support/TestEnv.h"
#include "support/RestoredAuthManager.h"

#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

namespace mr {
namespace {

using namespace Qt::StringLiterals;

TEST(AppTabTest, RawValuesIconsAndLookup) {
    struct Case {
        AppTab tab;
        const char* raw;
        const char* icon;
    };
    const Case cases[] = {{AppTab::record, "Record", "record.circle"},
                          {AppTab::recordings, "Recordings", "waveform"},
                          {AppTab::join, "Join Meeting", "link"}};
    // Stops the test on a wrong size, as the loop indexes the list up to 2.
    ASSERT_EQ(allAppTabs().size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(allAppTabs()[i], cases[i].tab);
        EXPECT_EQ(appTabRawValue(cases[i].tab), QString::fromUtf8(cases[i].raw));
        EXPECT_EQ(appTabIcon(cases[i].tab), QString::fromUtf8(cases[i].icon));
        EXPECT_EQ(appTabFromRawValue(QString::fromUtf8(cases[i].raw)), cases[i].tab);
    }
    // Lookup is exact: case, a trailing space or a shortened name each make it fail.
    for (const QString& text : {u"record"_s, u"Record "_s, u"join meeting"_s, u""_s, u"Join"_s}) {
        EXPECT_FALSE(appTabFromRawValue(text).has_value()) << text.toStdString();
    }
}

// The session manager reads the app's own secret-store account: "Serial".
class MainTabViewSerial : public ::testing::Test {
protected:
    void SetUp() override {
        MR_REQUIRE_ENV(Keyring);
        // Must come before the manager is built, so that it starts signed out whatever an earlier
        // run left.
        KeychainStore::remove(AuthManager::tokenKey);
        auth = std::make_unique<mr::test::RestoredAuthManager>();
    }

    // Screens that count how often each tab's screen is built.
    TabScreenFactory countingScreens() {
        return [this](AppTab tab, const TabScreenContext& context) {
            // The enum value is the index: record 0, recordings 1, join 2.
            ++built[static_cast<size_t>(tab)];
            // Overwritten with each build, so a test that needs a certain screen's callback copies
            // it before selecting another tab.
            onJoined = context.onJoined;
            return makeDefaultTabScreen(tab, context);
        };
    }

    // Adds up over the tabs so that a test can tell that exactly one button is checked, not merely
    // that the right one is.
    int checkedButtons(const MainTabView& shell) const {
        int n = 0;
        for (AppTab tab : allAppTabs()) n += shell.tabButton(tab)->isChecked() ? 1 : 0;
        return n;
    }

    std::unique_ptr<AuthManager> auth;
    std::array<int, 3> built{};
    std::function<void()> onJoined;
};

TEST_F(MainTabViewSerial, StartsOnRecordAndBuildsEachScreenAfreshWhenSelected) {
    MainTabView shell(*auth, nullptr, countingScreens());
    shell.show();
    EXPECT_EQ(shell.selectedTab(), AppTab::record);
    // Screens are built on demand: showing the shell makes the record screen and no other.
    EXPECT_EQ(built, (std::array<int, 3>{1, 0, 0}));
    EXPECT_EQ(shell.tabButton(AppTab::record)->accessibleName(), u"Record tab"_s);
    EXPECT_EQ(checkedButtons(shell), 1);

    // Clicking the selected tab changes nothing: its button stays checked.
    QPointer<QWidget> recordScreen = shell.tabContent();
    // A plain checkable button would go off with the first click and on again with the second, so
    // the state is checked after each.
    for (int click = 0; click < 2; ++click) {
        QTest::mouseClick(shell.tabButton(AppTab::record), Qt::LeftButton);
        EXPECT_EQ(shell.tabContent(), recordScreen.data());
        EXPECT_TRUE(shell.tabButton(AppTab::record)->isChecked());
        EXPECT_EQ(checkedButtons(shell), 1);
    }
    EXPECT_EQ(built[0], 1);

    // Another tab drops the screen with its state (off screen at once, freed once
    // control is back in the event loop); coming back builds it anew.
    QTest::mouseClick(shell.tabButton(AppTab::recordings), Qt::LeftButton);
    EXPECT_EQ(shell.selectedTab(), AppTab::recordings);
    // Still there because the event loop has not run since the click; the wait below lets the
    // deletion happen.
    ASSERT_FALSE(recordScreen.isNull());
    EXPECT_FALSE(recordScreen->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return recordScreen.isNull(); }, 5000));
    EXPECT_TRUE(shell.tabButton(AppTab::recordings)->isChecked());
    EXPECT_EQ(checkedButtons(shell), 1);
    QTest::mouseClick(shell.tabButton(AppTab::record), Qt::LeftButton);
    // Record was built at start and again on the way back, recordings once.
    EXPECT_EQ(built, (std::array<int, 3>{2, 1, 0}));
    EXPECT_EQ(shell.tabContent()->objectName(), u"Record"_s);
}

TEST_F(MainTabViewSerial, JoinedMeetingMovesToRecordingsEvenFromAnotherTab) {
    MainTabView shell(*auth, nullptr, countingScreens());
    shell.show();
    QTest::mouseClick(shell.tabButton(AppTab::join), Qt::LeftButton);
    // Copied now, since selecting Record builds a screen whose context replaces onJoined.
    std::function<void()> joined = onJoined;
    QTest::mouseClick(shell.tabButton(AppTab::record), Qt::LeftButton);
    joined();
    EXPECT_EQ(shell.selectedTab(), AppTab::recordings);
    EXPECT_EQ(checkedButtons(shell), 1);
    EXPECT_EQ(shell.tabContent()->objectName(), u"Recordings"_s);
}

// A bot sent just before sign-out: the switch finds no shell and does nothing.
TEST_F(MainTabViewSerial, JoinedAfterTheShellIsGoneDoesNothing) {
    auto shell = std::make_unique<MainTabView>(*auth, nullptr, countingScreens());
    shell->show();
    QTest::mouseClick(shell->tabButton(AppTab::join), Qt::LeftButton);
    // Calling an empty std::function throws, so the test stops here if the join screen got no
    // callback.
    ASSERT_TRUE(onJoined);
    std::function<void()> joined = onJoined;
    shell.reset();
    joined();
    // Record from the start and join from the click; a switch to recordings would have made the
    // middle count 1.
    EXPECT_EQ(built, (std::array<int, 3>{1, 0, 1})) << "no screen built for a shell that is gone";
}

// A screen that moves the shell on from its own handler and goes on using
// itself afterwards, as the Join Meeting screen does after a bot was sent.
class SelfSwitchingScreen : public QWidget {
public:
    explicit SelfSwitchingScreen(std::function<void()> onJoined) : onJoined_(std::move(onJoined)) {}
    void finish() {
        onJoined_();
        // Writes to the screen after the shell has already replaced it. This works only because
        // the shell defers the deletion; freeing it inside onJoined_ would leave these lines on a
        // dead object.
        ++finishedCalls_;
        setObjectName(u"finished"_s);
    }
    int finishedCalls() const { return finishedCalls_; }

private:
    std::function<void()> onJoined_;
    int finishedCalls_ = 0;
};

TEST_F(MainTabViewSerial, AScreenSwitchingFromItsOwnHandlerIsFreedAfterItReturns) {
    QPointer<SelfSwitchingScreen> joinScreen;
    // The return type is spelled out because the two returns give different pointer types.
    MainTabView shell(*auth, nullptr, [&](AppTab tab, const TabScreenContext& context) -> QWidget* {
        if (tab != AppTab::join) return makeDefaultTabScreen(tab, context);
        // The QPointer watches the screen without owning it and turns null when the shell's
        // deletion takes effect.
        joinScreen = new SelfSwitchingScreen(context.onJoined);
        return joinScreen.data();
    });
    shell.show();
    QTest::mouseClick(shell.tabButton(AppTab::join), Qt::LeftButton);
    ASSERT_NE(joinScreen, nullptr);
    joinScreen->finish();
    EXPECT_EQ(shell.selectedTab(), AppTab::recordings);
    ASSERT_FALSE(joinScreen.isNull());
    // Shows that finish() ran on past the switch while the screen was alive.
    EXPECT_EQ(joinScreen->finishedCalls(), 1);
    EXPECT_FALSE(joinScreen->isVisible());
    EXPECT_NE(shell.tabContent(), joinScreen.data());
    EXPECT_TRUE(QTest::qWaitFor([&] { return joinScreen.isNull(); }, 5000));
}

}  // namespace
}  // namespace mr
