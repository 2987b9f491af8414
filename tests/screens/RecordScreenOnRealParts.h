#pragma once

// The Record screen on the app's real parts: the engine on the test sound server
// (a tone in the mic FIFO), the devserver as the backend with a signed-in session.

#include "ScreensTest.h"
#include "support/RestoredAuthManager.h"

#include "account/AuthManager.h"
#include "account/KeychainStore.h"
#include "app/DesktopParts.h"
#include "platform/Clock.h"
#include "platform/UserDefaults.h"
#include "recording/AudioRecorder.h"
#include "screens/RecorderView.h"
#include "screens/Theme.h"
#include "support/DevServer.h"
#include "support/TestEnv.h"

#include <QApplication>
#include <QJsonObject>
#include <QVBoxLayout>

#include <memory>

namespace mr::test {

// The Record tab's content area in the window (480 wide, under header and tab bar).
inline constexpr int kRecordTabWidth = 480;
inline constexpr int kRecordTabHeight = 590;

class RecordScreenOnRealParts : public DevServerTest {
protected:
    static void SetUpTestSuite() { theme::apply(*qApp); }

    void SetUp() override {
        DevServerTest::SetUp();
        MR_REQUIRE_ENV(Pulse);
        MR_REQUIRE_ENV(Keyring);
        UserDefaults::clearForTesting();
        UserDefaults::set(AuthManager::serverKey, server().baseUrl());
        const QJsonObject session = server().call("POST", QStringLiteral("/_control/auth/session")).json().object();
        KeychainStore::save(AuthManager::tokenKey, session.value(QStringLiteral("token")).toString());
        KeychainStore::save(AuthManager::refreshKey, session.value(QStringLiteral("refresh_token")).toString());
        auth = std::make_unique<mr::test::RestoredAuthManager>();
        ASSERT_TRUE(auth->isLoggedIn());

        ASSERT_TRUE(mic.start(sineTone(440, 0.25f, 0.5), AudioFeed::After::Repeat)) << mic.error().toStdString();
        recorder = std::make_unique<AudioRecorder>(parts.recorderServices());
        recorder->setAuthManager(auth.get());
    }

    void TearDown() override {
        delete host;
        host = nullptr;
        // The recording ends while the backend still answers.
        if (recorder) {
            recorder->stopRecording();
            waitFor([&] { return !recorder->state().is<RecordingState::Stopping>(); });
            if (recorder->state().is<RecordingState::PendingSave>()) recorder->discardRecording();
            recorder->resetToIdle();
            drain();
            recorder.reset();
        }
        DevServerTest::TearDown();
        mic.stop();
        auth.reset();
        KeychainStore::remove(AuthManager::tokenKey);
        KeychainStore::remove(AuthManager::refreshKey);
    }

    // A fresh Record screen on `clock` in a host the size of the tab's content, shown.
    void showScreen(Clock& clock) {
        delete host;
        host = new QWidget;
        host->setFixedSize(kRecordTabWidth, kRecordTabHeight);
        host->setAutoFillBackground(true);
        auto* layout = new QVBoxLayout(host);
        layout->setContentsMargins(0, 0, 0, 0);
        view = new RecorderView(*recorder, *auth, parts.screenContent(), clock, parts.speechService(), host);
        layout->addWidget(view);
        host->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host));
    }

    MicFeed mic;
    std::unique_ptr<AuthManager> auth;
    DesktopParts parts;
    std::unique_ptr<AudioRecorder> recorder;
    QWidget* host = nullptr;
    RecorderView* view = nullptr;
};

}  // namespace mr::test
