#pragma once

// A fixture for the app's passkey roads: the app's authenticator behind its Qt
// prompt, the real keyring and the devserver's verifier, a signed-out start, and
// no key of the built-in relying party left in the keyring before or after.
// Suites built on it end in "Serial": they share the app's secret-store accounts.

#include "account/AuthManager.h"
#include "account/PasskeyManager.h"
#include "account/SoftwareAuthenticator.h"
#include "app/ContentView.h"
#include "app/PasskeyPrompt.h"
#include "FakeRecorder.h"
#include "ShellTestSupport.h"
#include "platform/BundleInfo.h"
#include "support/DevServer.h"
#include "support/TestEnv.h"

#include <memory>

namespace mr::test {

class PasskeyAppTest : public DevServerTest {
protected:
    SoftwareAuthenticator authenticator;
    PasskeyPrompt prompt;
    PasskeyManager manager{BundleInfo::relyingParty(), authenticator, prompt};
    FakeRecorder recorder;
    std::unique_ptr<AuthManager> auth;
    std::unique_ptr<ContentView> root;

    void SetUp() override {
        MR_REQUIRE_ENV(Keyring);
        DevServerTest::SetUp();
        startSignedOutAgainst(server());
        removePasskeyCredentials();
    }
    void TearDown() override {
        DevServerTest::TearDown();
        root.reset();
        auth.reset();
        clearStoredSession();
        removePasskeyCredentials();
    }
};

}  // namespace mr::test
