// The transcript manager wired to the real recorder and session: the recorder
// holds the manager's consumer only while it streams, and a token the server
// rejects is renewed through the session manager's own refresh.
#include <gtest/gtest.h>
#include "support/RestoredAuthManager.h"

#include <QTest>

#include "LiveServer.h"
#include "account/AuthManager.h"
#include "app/DesktopParts.h"
#include "account/KeychainStore.h"
#include "support/CoroutineTest.h"
#include "support/DevServer.h"
#include "support/TestEnv.h"
#include "platform/Clock.h"
#include "platform/UserDefaults.h"
#include "recording/AudioRecorder.h"
#include "transcription/ServerTranscriptManager.h"
#include "transcription/TranscriptSources.h"

using namespace std::chrono_literals;
using mr::AuthManager;
namespace KeychainStore = mr::KeychainStore;

namespace {

constexpr int kWaitMs = 10000;

class TranscriptSourcesSerial : public mr::test::DevServerTest {
protected:
    void SetUp() override {
        MR_REQUIRE_ENV(Keyring);
        DevServerTest::SetUp();
        mr::UserDefaults::set(AuthManager::serverKey, server().baseUrl());
    }
    void TearDown() override {
        if (auth_) auth_->logout();
        mr::UserDefaults::remove(AuthManager::serverKey);
    }

    void signIn() {
        auth_ = std::make_unique<mr::test::RestoredAuthManager>();
        auto done = mr::test::startTask(auth_->login(server().demoEmail(), server().demoPassword()));
        ASSERT_TRUE(QTest::qWaitFor([&] { return *done; }, kWaitMs));
        ASSERT_TRUE(auth_->isLoggedIn());
    }

    mr::ManualClock clock_;
    std::unique_ptr<AuthManager> auth_;
};

TEST_F(TranscriptSourcesSerial, RecorderHoldsTheConsumerWhileStreamingAndTheSessionRenewsTheToken) {
    signIn();
    LiveServer live(server());
    live.script({QJsonObject{{"type", "session_started"}}});

    mr::DesktopParts parts;
    mr::AudioRecorder recorder(parts.recorderServices());
    auto tokens = std::make_shared<mr::SessionAccessTokenSource>(auth_.get());
    mr::ServerTranscriptManager manager(clock_);
    mr::test::RestoredAuthManager::flushAll();  // the keyring has what the session saved
    const QString firstToken = KeychainStore::read(AuthManager::tokenKey).value_or(QString());
    ASSERT_FALSE(firstToken.isEmpty());

    manager.start(std::make_shared<mr::RecorderMixedAudioSource>(&recorder), tokens, "af-ZA");
    EXPECT_TRUE(bool(recorder.onMixedAudioBuffer())) << "the recorder forwards its blocks to the stream";
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager.status().isActive(); }, kWaitMs));
    EXPECT_EQ(live.session(0).value("token").toString(), firstToken);

    // The server says the token expired: the session manager refreshes, the stream
    // reconnects with the token now in the secret store.
    live.close(4001, "Token expired");
    ASSERT_TRUE(QTest::qWaitFor([&] { return live.sessions().size() == 2; }, kWaitMs));
    mr::test::RestoredAuthManager::flushAll();  // the keyring has what the session saved
    const QString renewed = KeychainStore::read(AuthManager::tokenKey).value_or(QString());
    EXPECT_NE(renewed, firstToken);
    EXPECT_EQ(live.session(1).value("token").toString(), renewed);
    EXPECT_TRUE(auth_->isLoggedIn());

    manager.stop();
    EXPECT_FALSE(bool(recorder.onMixedAudioBuffer())) << "stop removes the consumer from the recorder";
    // The close follows the end-of-stream frame on the streamer's own queue: move
    // the clock on until it has been scheduled and sent.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        clock_.advance(100ms);
        return live.openCount() == 0;
    }, kWaitMs));
}

TEST_F(TranscriptSourcesSerial, SourcesOutlivedByTheirObjectsDoNothing) {
    mr::DesktopParts parts;
    auto recorder = std::make_unique<mr::AudioRecorder>(parts.recorderServices());
    mr::RecorderMixedAudioSource audio(recorder.get());
    auth_ = std::make_unique<mr::test::RestoredAuthManager>();
    mr::SessionAccessTokenSource tokens(auth_.get());
    recorder.reset();
    auth_.reset();

    audio.setOnMixedAudioBuffer([](std::span<const float>) {});
    audio.updateMixedBufferCallback();
    auto refreshed = mr::test::startTask(tokens.refreshAccessToken());
    ASSERT_TRUE(QTest::qWaitFor([&] { return refreshed->has_value(); }, kWaitMs));
    EXPECT_FALSE(**refreshed);
}

}  // namespace
