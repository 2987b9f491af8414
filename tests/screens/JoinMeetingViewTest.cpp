// The Join Meeting screen against the local backend: what a join sends, the
// rows it shows, and the switch to the Recordings tab 1.5 s after a bot was
// sent, timed on the manual clock.

#include "ScreensTest.h"
#include "support/RestoredAuthManager.h"

#include "account/AuthManager.h"
#include "account/KeychainStore.h"
#include "platform/Clock.h"
#include "platform/UserDefaults.h"
#include "screens/JoinMeetingView.h"
#include "screens/Kit.h"
#include "screens/Symbols.h"
#include "screens/Theme.h"
#include "support/DevServer.h"
#include "support/TestEnv.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>

#include <gtest/gtest.h>

#include <memory>

namespace mr::test {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

const QString kJoinPath = u"/api/meetings/join"_s;
const QString kMeetLink = u"https://meet.google.com/abc-defg-hij"_s;

// The session lives in the app's own secret-store account: "Serial".
class JoinMeetingSerial : public DevServerTest {
protected:
    void SetUp() override {
        MR_REQUIRE_ENV(Keyring);
        DevServerTest::SetUp();
        theme::apply(*qApp);
        UserDefaults::clearForTesting();
        UserDefaults::set(AuthManager::serverKey, server().baseUrl());
        const HttpResult session = server().call("POST", u"/_control/auth/session"_s, QJsonDocument(QJsonObject{}));
        ASSERT_EQ(session.status, 200);
        token = session.json().object().value(u"token"_s).toString();
        KeychainStore::save(AuthManager::tokenKey, token);
        auth = std::make_unique<mr::test::RestoredAuthManager>();
        view = new JoinMeetingView(*auth, clock, [this] { ++joinedCalls; });
        view->resize(480, 590);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    }

    void TearDown() override {
        delete view.data();
        // A join left sleeping on the manual clock finishes before the clock goes.
        for (int i = 0; i < 40 && clock.pendingTimers() > 0; ++i) clock.advance(100ms);
        waitForNoOutstandingRequests();
        DevServerTest::TearDown();
        KeychainStore::remove(AuthManager::tokenKey);
    }

    void typeLink(const QString& text) {
        view->linkField()->setFocus(Qt::OtherFocusReason);
        QTest::keyClicks(view->linkField(), text);
    }
    void pressReturn() { QTest::keyClick(view->linkField(), Qt::Key_Return); }
    int joinRequests() { return static_cast<int>(server().requests(u"POST"_s, kJoinPath).size()); }
    bool waitUntilIdle() { return waitFor([&] { return !view->joining(); }); }
    // A successful join is sleeping once the clock holds its wait.
    bool waitForSwitchWait() { return waitFor([&] { return clock.pendingTimers() == 1; }); }

    ManualClock clock;
    std::unique_ptr<AuthManager> auth;
    QPointer<JoinMeetingView> view;
    QString token;
    int joinedCalls = 0;
};

TEST_F(JoinMeetingSerial, BlankLinksKeepTheButtonFadedAndSendNothing) {
    saveScreenshot(view, u"join-empty"_s);
    for (const QString& blank : {QString(), u"   "_s, u"\t \t"_s, u"\u00a0 "_s}) {
        SCOPED_TRACE(blank.toStdString());
        view->linkField()->clear();
        typeLink(blank);
        EXPECT_FALSE(view->joinButton()->isEnabled());
        EXPECT_EQ(view->joinButton()->fill(), theme::withOpacity(theme::orange(), 0.4));
        pressReturn();
        view->join();
        EXPECT_FALSE(view->joining());
    }
    drain();
    EXPECT_EQ(joinRequests(), 0);
    EXPECT_FALSE(view->errorRow()->isVisible());
    EXPECT_FALSE(view->successRow()->isVisible());

    typeLink(u"x"_s);
    EXPECT_TRUE(view->joinButton()->isEnabled());
    EXPECT_EQ(view->joinButton()->fill(), theme::orange());
}

// The link goes out without the blanks around it, with the bot's name and the
// default languages (no speech locale stored: "af" in the header, "it" in the
// body); the field keeps what was typed until a success clears it.
TEST_F(JoinMeetingSerial, SendsTheTrimmedLinkWithTheBotNameAndLanguages) {
    ASSERT_FALSE(UserDefaults::contains(u"speechLocale"_s));
    typeLink(u"  https://x/y  "_s);
    pressReturn();
    EXPECT_TRUE(view->joining());
    EXPECT_FALSE(view->joinButton()->isEnabled());
    EXPECT_EQ(view->joinButton()->text(), u"Joining..."_s);
    ASSERT_TRUE(waitUntilIdle());

    const QJsonArray sent = server().requests(u"POST"_s, kJoinPath);
    ASSERT_EQ(sent.size(), 1);
    const QJsonObject request = sent[0].toObject();
    const QJsonObject body = QJsonDocument::fromJson(request[u"body"_s].toString().toUtf8()).object();
    EXPECT_EQ(body, (QJsonObject{{u"meeting_url"_s, u"https://x/y"_s},
                                 {u"bot_name"_s, u"Mirelvandost Recorder"_s},
                                 {u"language"_s, u"it"_s}}));
    const QJsonObject headers = request[u"headers"_s].toObject();
    EXPECT_EQ(headers[u"x-mirelvandost-language"_s].toString(), u"af"_s);
    EXPECT_EQ(headers[u"authorization"_s].toString(), u"Bearer "_s + token);
    EXPECT_FALSE(UserDefaults::contains(u"speechLocale"_s)) << "joining stores no speech locale";

    // The backend refuses a link of no meeting service: the field keeps it for another try.
    EXPECT_EQ(view->meetingURL(), u"  https://x/y  "_s);
    EXPECT_TRUE(view->errorRow()->isVisible());
    EXPECT_EQ(view->errorMessage()->message(), u"Unsupported meeting link"_s);
    EXPECT_TRUE(view->joinButton()->isEnabled());
    EXPECT_EQ(view->joinButton()->text(), u"Join & Record"_s);
    EXPECT_EQ(joinedCalls, 0);
}

TEST_F(JoinMeetingSerial, FailuresShowTheirMessageInTheRedRow) {
    struct Case {
        const char* name;
        QJsonObject script;
        QString message;
    };
    const Case cases[] = {
        {"400 with a detail", {{"status", 400}, {"json", QJsonObject{{"detail", "Bad link"}}}}, u"Bad link"_s},
        {"500 without JSON", {{"status", 500}, {"body", "Internal Server Error"}}, u"HTTP 500"_s},
        {"empty detail", {{"status", 422}, {"json", QJsonObject{{"detail", ""}}}}, u""_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject script = c.script;
        script[u"method"_s] = u"POST"_s;
        script[u"path"_s] = kJoinPath;
        server().script(script);
        view->linkField()->clear();
        typeLink(kMeetLink);
        QTest::mouseClick(view->joinButton(), Qt::LeftButton);
        ASSERT_TRUE(view->joining());
        ASSERT_TRUE(waitUntilIdle());
        EXPECT_TRUE(view->errorRow()->isVisible());
        EXPECT_EQ(view->error(), c.message);
        EXPECT_EQ(view->errorMessage()->message(), c.message);
        EXPECT_FALSE(view->success());
        EXPECT_FALSE(view->successRow()->isVisible());
        EXPECT_EQ(view->meetingURL(), kMeetLink);
        if (c.message == u"Bad link"_s) saveScreenshot(view, u"join-error"_s);
    }
    EXPECT_EQ(clock.pendingTimers(), 0);
    EXPECT_EQ(joinedCalls, 0);
}

// 201 shows the green row and clears the field; `onJoined` comes once, 1.5 s
// later, also when the screen was taken down half a second into the wait.
TEST_F(JoinMeetingSerial, SuccessSwitchesAfterOneAndAHalfSecondsEvenWithoutTheScreen) {
    for (const bool destroyEarly : {false, true}) {
        SCOPED_TRACE(destroyEarly ? "screen gone at 0.5 s" : "screen kept");
        joinedCalls = 0;
        if (!view) {
            view = new JoinMeetingView(*auth, clock, [this] { ++joinedCalls; });
            view->resize(480, 590);
            view->show();
        }
        typeLink(kMeetLink);
        pressReturn();
        ASSERT_TRUE(waitForSwitchWait());
        EXPECT_EQ(server().requests(u"POST"_s, kJoinPath).last()[u"status"_s].toInt(), 201);
        EXPECT_TRUE(view->success());
        EXPECT_TRUE(view->successRow()->isVisible());
        EXPECT_EQ(view->successLabel()->text(), u"Bot sent! Switching to Meetings tab..."_s);
        EXPECT_FALSE(view->errorRow()->isVisible());
        EXPECT_TRUE(view->meetingURL().isEmpty());
        // Still in its joining look during the wait.
        EXPECT_TRUE(view->joining());
        EXPECT_EQ(view->joinButton()->text(), u"Joining..."_s);
        if (!destroyEarly) saveScreenshot(view, u"join-success"_s);

        clock.advance(500ms);
        if (destroyEarly) delete view.data();
        clock.advance(900ms);
        EXPECT_EQ(joinedCalls, 0) << "not before 1.5 s";
        clock.advance(100ms);
        EXPECT_EQ(joinedCalls, 1);
        EXPECT_EQ(clock.pendingTimers(), 0);
        if (!destroyEarly) {
            EXPECT_FALSE(view->joining());
            EXPECT_EQ(view->joinButton()->text(), u"Join & Record"_s);
        }
        clock.advance(5000ms);
        EXPECT_EQ(joinedCalls, 1) << "once";
    }
}

// A new attempt takes the red row away as it starts; Return while a join runs
// sends no second bot.
TEST_F(JoinMeetingSerial, ASecondAttemptClearsTheErrorAndReturnDuringAJoinSendsNothing) {
    server().script(QJsonObject{{"method", "POST"}, {"path", kJoinPath}, {"status", 400},
                                {"json", QJsonObject{{"detail", "Bad link"}}}});
    typeLink(kMeetLink);
    pressReturn();
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_TRUE(view->errorRow()->isVisible());

    // The real endpoint answers this time, one second late.
    server().script(QJsonObject{{"method", "POST"}, {"path", kJoinPath}, {"delay", 1.0}});
    pressReturn();
    EXPECT_TRUE(view->joining());
    EXPECT_FALSE(view->errorRow()->isVisible());
    EXPECT_FALSE(view->error().has_value());
    saveScreenshot(view, u"join-joining"_s);
    for (int i = 0; i < 3; ++i) {
        pressReturn();
        view->join();
    }
    ASSERT_TRUE(waitForSwitchWait());
    EXPECT_TRUE(view->successRow()->isVisible());
    EXPECT_FALSE(view->errorRow()->isVisible());
    // Return on the emptied field during the wait sends nothing either.
    pressReturn();
    clock.advance(1500ms);
    EXPECT_EQ(joinedCalls, 1);
    drain();
    EXPECT_EQ(joinRequests(), 2);
    EXPECT_EQ(server().call("GET", u"/_control/meetings"_s).json().array().size(), 1) << "one press, one bot";
}

// Four chips, two to a line in table order, each column half the width; every
// chip shows our own picture and the service's name.
TEST_F(JoinMeetingSerial, ListsTheFourServicesTwoToALine) {
    const auto& platforms = JoinMeetingView::supportedPlatforms();
    const QStringList names{u"Google Meet"_s, u"Microsoft Teams"_s, u"Zoom"_s, u"Webex"_s};
    const QStringList images{u"GoogleMeet"_s, u"MicrosoftTeams"_s, u"Zoom"_s, u"Webex"_s};
    QList<QImage> pictures;
    for (size_t i = 0; i < platforms.size(); ++i) {
        EXPECT_EQ(platforms[i].displayName, names[static_cast<qsizetype>(i)]);
        EXPECT_EQ(platforms[i].imageName, images[static_cast<qsizetype>(i)]);
        QWidget* chip = view->platformChips()[i];
        ASSERT_NE(chip, nullptr);
        EXPECT_TRUE(chip->isVisible());
        bool named = false;
        for (QLabel* label : chip->findChildren<QLabel*>()) named |= label->text() == platforms[i].displayName;
        EXPECT_TRUE(named) << platforms[i].displayName.toStdString();
        const QImage picture = JoinMeetingView::platformImage(platforms[i].imageName, 18);
        ASSERT_FALSE(picture.isNull());
        EXPECT_FALSE(pictures.contains(picture)) << "each service has its own picture";
        pictures << picture;
    }
    EXPECT_TRUE(JoinMeetingView::platformImage(u"Nonsense"_s, 18).isNull());
    {
        // The four pictures enlarged, with the screen's own symbol, as one picture.
        QPixmap sheet(5 * 104 + 8, 112);
        sheet.fill(Qt::white);
        QPainter p(&sheet);
        p.drawImage(QRect(8, 8, 96, 96), symbols::drawn(u"video.badge.plus"_s, 96, theme::orange()));
        for (int i = 0; i < 4; ++i) {
            p.drawImage(QRect(8 + (i + 1) * 104, 8, 96, 96), JoinMeetingView::platformImage(images[i], 96));
        }
        p.end();
        QDir().mkpath(QStringLiteral(MR_SCREENSHOT_DIR));
        EXPECT_TRUE(sheet.save(QStringLiteral(MR_SCREENSHOT_DIR "/join-service-pictures.png")));
    }

    const auto& chips = view->platformChips();
    EXPECT_EQ(chips[0]->y(), chips[1]->y());
    EXPECT_EQ(chips[2]->y(), chips[3]->y());
    EXPECT_GT(chips[2]->y(), chips[0]->y());
    EXPECT_LT(chips[0]->x(), chips[1]->x());
    EXPECT_EQ(chips[0]->x(), chips[2]->x());
    EXPECT_NEAR(chips[0]->width(), chips[1]->width(), 1);
    // The grid spans the form's width between its 40-pixel insets.
    EXPECT_GT(chips[0]->width() + chips[1]->width(), 480 - 2 * 40 - 20);
}

TEST(JoinMeetingLinkTest, TrimsBlanksButNotLineBreaks) {
    const std::pair<QString, QString> cases[] = {
        {u"  https://x/y  "_s, u"https://x/y"_s},
        {u"\thttps://x/y\t "_s, u"https://x/y"_s},
        {u"\u00a0\u2003https://x/y\u3000"_s, u"https://x/y"_s},
        {u"\nhttps://x/y\n"_s, u"\nhttps://x/y\n"_s},
        {u" a b "_s, u"a b"_s},
        {u" \t "_s, u""_s},
    };
    for (const auto& [link, trimmed] : cases) {
        EXPECT_EQ(JoinMeetingView::trimmedLink(link), trimmed) << link.toStdString();
    }
}

}  // namespace
}  // namespace mr::test
