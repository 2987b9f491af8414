/*
 * Drives TokenVault, and AuthManager on top of it, against a GatedSecretStore whose gate decides
 * when the store may answer. The usual path is to seed the store, close it, start an operation,
 * wait until the store holds it, look at the state from the main thread, then open the gate and
 * wait for the outcome. The store's call log and its values then show what reached it and in which
 * order. Without waitUntilHeld a check could run before the store had been asked at all.
 */
#include <gtest/gtest.h>

#include "account/AuthManager.h"
#include "account/TokenVault.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "support/GatedSecretStore.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTimer>

namespace mr::test {
namespace {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

// Upper bound for a wait, not a delay: qWaitFor returns as soon as its condition holds.
constexpr int kDeadlineMs = 30'000;

// Hands out a vault that has finished loading, so later entries in the call log come from the
// test's own calls. The store must be open here, or isLoaded stays false until the deadline, and
// it must outlive the vault.
std::unique_ptr<TokenVault> loadedVault(SecretStore& store, const QStringList& accounts) {
    auto vault = std::make_unique<TokenVault>(store);
    vault->load(accounts, {});
    EXPECT_TRUE(QTest::qWaitFor([&] { return vault->isLoaded(); }, kDeadlineMs));
    return vault;
}

// One turn of the main thread's event loop, with its timers.
bool mainThreadTimerFires() {
    bool fired = false;
    // A zero timeout is still queued rather than run in place, so the flag turns true only if the
    // event loop inside qWaitFor gets to run.
    QTimer::singleShot(0, qApp, [&fired] { fired = true; });
    return QTest::qWaitFor([&] { return fired; }, kDeadlineMs);
}

class TokenVaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A token left here by an earlier test would be taken for a legacy one and moved to the
        // store, which adds calls to the log.
        UserDefaults::remove(AuthManager::tokenKey);
        UserDefaults::remove(AuthManager::emailKey);
        UserDefaults::remove(AuthManager::nameKey);
    }
};

TEST_F(TokenVaultTest, SessionReadWaitingOnTheKeyringLeavesTheMainThreadFree) {
    GatedSecretStore store;
    store.put(AuthManager::tokenKey, QStringLiteral("stored-token"));
    UserDefaults::set(AuthManager::emailKey, QStringLiteral("ada@example.com"));
    store.close();
    AuthManager auth(store);  // returns while the keyring holds the read
    store.waitUntilHeld();

    EXPECT_TRUE(mainThreadTimerFires());
    EXPECT_TRUE(store.isHolding()) << "the timer ran while the read was still waiting";
    // A read under way looks like being signed out; isRestored tells "not known yet" from "no
    // session".
    EXPECT_FALSE(auth.isRestored());
    EXPECT_FALSE(auth.isLoggedIn());
    EXPECT_EQ(auth.accessToken(), std::nullopt);

    store.open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return auth.isRestored(); }, kDeadlineMs));
    EXPECT_TRUE(auth.isLoggedIn());
    EXPECT_EQ(auth.userEmail(), u"ada@example.com");
    EXPECT_EQ(auth.accessToken(), u"stored-token");
    // accessToken has been asked twice by now and the list still holds one read per account, so
    // the answers come from memory.
    EXPECT_EQ(store.calls(), (QStringList{u"read mirelvandost_token"_s, u"read mirelvandost_refresh"_s,
                                          u"read mirelvandost_device_id"_s}))
        << "read once at start, nothing after";
}

// The other start-up states are the session suite's, on the real keyring.
TEST_F(TokenVaultTest, TheLegacyTokenLeavesTheDefaultsOnlyOnceTheStoreHasIt) {
    GatedSecretStore store;
    UserDefaults::set(AuthManager::tokenKey, u"legacy-1"_s);
    store.close();
    AuthManager auth(store);
    store.waitUntilHeld();
    EXPECT_TRUE(UserDefaults::contains(AuthManager::tokenKey)) << "a quit now must not lose it";
    store.open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return auth.isRestored(); }, kDeadlineMs));
    EXPECT_TRUE(auth.isLoggedIn());
    EXPECT_EQ(store.value(AuthManager::tokenKey), u"legacy-1");
    EXPECT_FALSE(UserDefaults::contains(AuthManager::tokenKey));
    // The read that finds nothing leads to the copy, and the next read fetches the value back.
    // What follows these three calls is left open.
    EXPECT_EQ(store.calls().mid(0, 3), (QStringList{u"read mirelvandost_token"_s, u"save mirelvandost_token=legacy-1"_s,
                                                    u"read mirelvandost_token"_s}));
}

TEST_F(TokenVaultTest, WritesReachTheStoreInCallOrderWithoutWaitingForIt) {
    GatedSecretStore store;
    const auto vault = loadedVault(store, {u"a"_s});
    store.close();
    vault->save(u"a"_s, u"1"_s);
    store.waitUntilHeld();
    // The first write is held in the store; the calls below return all the same.
    vault->remove(u"a"_s);
    vault->save(u"a"_s, u"2"_s);
    vault->save(u"b"_s, u"x"_s);
    vault->remove(u"b"_s);
    // The store is still busy with a=1, so both answers come from the vault's own copy: a went 1,
    // removed, 2, and b went x, removed.
    EXPECT_EQ(vault->read(u"a"_s), u"2");
    EXPECT_EQ(vault->read(u"b"_s), std::nullopt);
    EXPECT_TRUE(mainThreadTimerFires());

    store.open();
    ASSERT_TRUE(vault->drain(30s));
    // Nothing is merged: the outdated a=1 and the save and remove of b that cancel out still go
    // through. The leading read is from loadedVault.
    EXPECT_EQ(store.calls(), (QStringList{u"read a"_s, u"save a=1"_s, u"remove a"_s, u"save a=2"_s,
                                          u"save b=x"_s, u"remove b"_s}));
    EXPECT_EQ(store.value(u"a"_s), u"2");
    EXPECT_EQ(store.value(u"b"_s), std::nullopt);
}

TEST_F(TokenVaultTest, AChangeMadeWhileLoadingWinsOverTheLoadedValue) {
    GatedSecretStore store;
    store.put(u"a"_s, u"old"_s);
    store.put(u"b"_s, u"kept"_s);
    store.close();
    TokenVault vault(store);
    vault.load({u"a"_s, u"b"_s}, {});
    store.waitUntilHeld();
    vault.save(u"a"_s, u"new"_s);
    store.open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return vault.isLoaded(); }, kDeadlineMs));
    EXPECT_EQ(vault.read(u"a"_s), u"new");
    EXPECT_EQ(vault.read(u"b"_s), u"kept");
    // isLoaded speaks for the reads; the save needs drain before the store can be checked.
    ASSERT_TRUE(vault.drain(30s));
    EXPECT_EQ(store.value(u"a"_s), u"new");
}

// Quitting right after a sign-in: the manager goes with its writes still queued.
TEST_F(TokenVaultTest, ASignInSavedJustBeforeQuittingIsInTheStore) {
    GatedSecretStore store;
    store.put(AuthManager::refreshKey, u"older-refresh"_s);
    {
        AuthManager auth(store);
        // The start-up reads must be over before the gate closes, so that it is a write that gets
        // held below.
        ASSERT_TRUE(QTest::qWaitFor([&] { return auth.isRestored(); }, kDeadlineMs));
        store.close();
        auth.applySession(QJsonDocument(QJsonObject{{"token", "t-1"}, {"refresh_token", "r-1"}}).toJson(),
                          u"ada@example.com"_s);
        EXPECT_TRUE(auth.isLoggedIn());
        store.waitUntilHeld();
        store.open();  // the writes are still on their way when the manager goes
    }
    // No wait stands before these checks: destroying the manager has to finish the queued writes.
    // The older refresh token would show up here if its replacement were lost.
    EXPECT_EQ(store.value(AuthManager::tokenKey), u"t-1");
    EXPECT_EQ(store.value(AuthManager::refreshKey), u"r-1");
}

TEST_F(TokenVaultTest, AStoreThatNeverAnswersDoesNotHoldUpQuitting) {
    // Outlives the test: its held call ends after the vault has gone.
    static GatedSecretStore store;
    store.close();
    LogCapture log;
    // Zero is the time that destruction grants the store, so the vault gives up at once.
    auto vault = std::make_unique<TokenVault>(store, 0ms);
    vault->save(u"a"_s, u"1"_s);
    store.waitUntilHeld();
    vault->save(u"a"_s, u"2"_s);
    vault.reset();  // returns although the store still holds the first write
    // Log lines must have reached the capture before it is read.
    flushLog();
    EXPECT_TRUE(log.all().contains(
        u"⚠️ Secret store did not answer before quitting; the latest sign-in change was not saved"_s));
    store.open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.calls().contains(u"save a=1"_s); }, kDeadlineMs));
    // The write queued behind it belonged to a vault that is gone: skipped, as the line says.
    QTest::qWait(200);
    // An absence cannot be waited for, hence the fixed pause before this check.
    EXPECT_FALSE(store.calls().contains(u"save a=2"_s));
}

}  // namespace
}  // namespace mr::test
