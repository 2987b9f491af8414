#pragma once

// The session manager as the app makes it, on the test environment's keyring,
// handed over once it has restored the stored session (the app's window shows
// no screen before that either).

#include "account/AuthManager.h"
#include "account/KeychainStore.h"

#include <QList>
#include <QTest>

#include <gtest/gtest.h>

namespace mr::test {

// The environment's keyring as the secret store.
inline KeychainSecretStore& keychain() {
    static KeychainSecretStore store;
    return store;
}

class RestoredAuthManager : public AuthManager {
public:
    // Other live managers' writes land first, so this one reads what they wrote.
    explicit RestoredAuthManager(QObject* parent = nullptr) : AuthManager((flushAll(), keychain()), parent) {
        live().append(this);
        EXPECT_TRUE(QTest::qWaitFor([this] { return isRestored(); }, 30'000)) << "the stored session was never read";
    }
    ~RestoredAuthManager() override { live().removeOne(this); }

    // Every secret change of every live manager is in the keyring, for tests that read it there.
    static void flushAll() {
        for (RestoredAuthManager* manager : live()) EXPECT_TRUE(manager->flushSecrets(std::chrono::seconds(30)));
    }

private:
    static QList<RestoredAuthManager*>& live() {
        static QList<RestoredAuthManager*> managers;
        return managers;
    }
};

}  // namespace mr::test
