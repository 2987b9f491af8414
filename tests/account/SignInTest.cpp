/*
 * Signs in through AuthManager against the scripted development server, with and without a second
 * factor, and checks what the user is shown, what is stored and what was sent. A login ends with a
 * stored session, an error text or a pending challenge. verifyMfa works on the challenge that an
 * earlier login left behind, so those two calls have a fixed order. Where a test scripts an
 * answer, it replaces the server's own; otherwise the real endpoint decides.
 */
#include "AccountTest.h"
#include "support/RestoredAuthManager.h"

#include "platform/UserDefaults.h"

#include <QJsonDocument>
#include <QSignalSpy>

namespace mr::test {
namespace {

// The account whose login is answered with a challenge instead of a session.
constexpr const char* kMfaEmail = "mfa@mirelvandost.test";

class SignInSerial : public AccountTest {};

TEST_F(SignInSerial, SuccessStoresTokensAndUser) {
    mr::test::RestoredAuthManager auth;
    ASSERT_FALSE(auth.isLoggedIn());
    // Both spies are attached after the start-up state is settled, so they count only the changes
    // made by this login.
    QSignalSpy loggingIn(&auth, &AuthManager::isLoggingInChanged);
    QSignalSpy loggedIn(&auth, &AuthManager::isLoggedInChanged);

    await(auth.login(server().demoEmail(), server().demoPassword()));

    EXPECT_TRUE(auth.isLoggedIn());
    EXPECT_FALSE(auth.isLoggingIn());
    EXPECT_EQ(loggingIn.count(), 2) << "busy while the request ran, then idle";
    EXPECT_EQ(loggedIn.count(), 1);
    EXPECT_FALSE(auth.loginError().has_value());
    EXPECT_EQ(auth.userEmail(), server().demoEmail());
    EXPECT_EQ(auth.userName(), "Demo User");
    // Kept in the defaults as well, which is where a later start finds the user without asking the
    // server.
    EXPECT_EQ(UserDefaults::string(AuthManager::emailKey), server().demoEmail());
    EXPECT_EQ(UserDefaults::string(AuthManager::nameKey), QString("Demo User"));

    const auto token = stored(AuthManager::tokenKey);
    const auto refresh = stored(AuthManager::refreshKey);
    ASSERT_TRUE(token && refresh);
    // The server is asked what each token is, so tokens stored under each other's keys would be
    // noticed.
    EXPECT_EQ(tokenState(*token)["kind"].toString(), "access");
    EXPECT_TRUE(tokenState(*token)["live"].toBool());
    EXPECT_EQ(tokenState(*refresh)["kind"].toString(), "refresh");

    const QJsonArray sent = requests("POST", "/api/auth/login");
    ASSERT_EQ(sent.size(), 1);
    const QJsonObject headers = sent[0]["headers"].toObject();
    EXPECT_EQ(headers["x-device-id"].toString(), auth.deviceId());
    EXPECT_EQ(stored(AuthManager::deviceIdKey), auth.deviceId()) << "kept under the app's own account";
    EXPECT_EQ(headers["content-type"].toString(), "application/json");
    EXPECT_FALSE(headers.contains("authorization"));
    const QJsonObject body = QJsonDocument::fromJson(sent[0]["body"].toString().toUtf8()).object();
    // The whole body is compared, so a missing or an additional field fails.
    EXPECT_EQ(body, (QJsonObject{{"email", server().demoEmail()}, {"password", server().demoPassword()}}));
}

struct FailureCase {
    const char* name;
    QJsonObject script;  // empty: the real endpoint answers
    // Set only for the row that the real endpoint answers. In the scripted rows the script
    // decides, whatever password is sent.
    bool wrongPassword;
    QString expected;
};

TEST_F(SignInSerial, FailuresShowTheirText) {
    const QJsonObject login{{"method", "POST"}, {"path", "/api/auth/login"}};
    // Adds the login method and path to a row's own fields. extra is a copy, so the shared login
    // object stays unchanged for the next row.
    auto with = [&login](QJsonObject extra) {
        for (auto it = login.begin(); it != login.end(); ++it) extra.insert(it.key(), it.value());
        return extra;
    };
    // A 429 ignores the detail and builds its text from Retry-After: "30" gives "in 30s", no
    // header gives "in ?s". For other failures a detail that is text is shown even when empty,
    // unlike in serverErrorMessage; anything else gives the status. A 200 needs a challenge or a
    // token that is text, so mfa_required alone and the number 12 are both invalid.
    const FailureCase cases[] = {
        {"wrong password: the server's detail", {}, true, "Invalid email or password"},
        {"500 with an HTML body", with({{"status", 500}, {"body", "<html><body>Oops</body></html>"}}), false,
         "Login failed (HTTP 500)"},
        {"429 with Retry-After", with({{"status", 429}, {"json", QJsonObject{{"detail", "slow down"}}},
                                       {"headers", QJsonObject{{"Retry-After", "30"}}}}),
         false, "Too many failed attempts. Try again in 30s."},
        {"429 without Retry-After", with({{"status", 429}, {"body", ""}}), false,
         "Too many failed attempts. Try again in ?s."},
        {"detail that is a list counts as missing", with({{"status", 422}, {"json", QJsonObject{{"detail", QJsonArray{"x"}}}}}),
         false, "Login failed (HTTP 422)"},
        {"empty detail is shown as it is", with({{"status", 401}, {"json", QJsonObject{{"detail", ""}}}}), false, ""},
        {"200 asking for a code without a challenge, and no token",
         with({{"status", 200}, {"json", QJsonObject{{"mfa_required", true}}}}), false, "Invalid response from server"},
        {"200 with a token that is not text", with({{"status", 200}, {"json", QJsonObject{{"token", 12}}}}), false,
         "Invalid response from server"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous row's script and log. The key store needs no clearing, because each
        // row must end without a stored token.
        server().reset();
        if (!c.script.isEmpty()) server().script(c.script);
        mr::test::RestoredAuthManager auth;
        await(auth.login(server().demoEmail(), c.wrongPassword ? QString("not-the-password") : server().demoPassword()));
        // Checked apart from the text, because one row expects an empty error, which is not the
        // same as no error. It also guards the dereference below.
        ASSERT_TRUE(auth.loginError().has_value());
        EXPECT_EQ(*auth.loginError(), c.expected);
        EXPECT_FALSE(auth.isLoggedIn());
        EXPECT_FALSE(auth.isLoggingIn());
        EXPECT_FALSE(stored(AuthManager::tokenKey).has_value());
        EXPECT_FALSE(auth.pendingMfaChallengeId().has_value());
    }
}

TEST_F(SignInSerial, UnreachableOrInvalidServer) {
    {
        server().script(QJsonObject{{"method", "POST"}, {"path", "/api/auth/login"}, {"drop", true}, {"times", -1}});
        mr::test::RestoredAuthManager auth;
        await(auth.login(server().demoEmail(), server().demoPassword()));
        ASSERT_TRUE(auth.loginError().has_value());
        EXPECT_FALSE(auth.loginError()->isEmpty()) << "the network error's own description";
        // A dropped connection has to be described by the network error itself, not by this
        // general text.
        EXPECT_NE(*auth.loginError(), "No response from server");
        EXPECT_FALSE(auth.isLoggingIn());
    }
    {
        // The address is well formed, so it is the scheme that makes it invalid.
        UserDefaults::set(AuthManager::serverKey, QString("ftp://127.0.0.1"));
        mr::test::RestoredAuthManager auth;
        await(auth.login(server().demoEmail(), server().demoPassword()));
        EXPECT_EQ(auth.loginError(), QString("Invalid server URL"));
        EXPECT_FALSE(auth.isLoggingIn());
    }
}

// Uses EXPECT_EQ because ASSERT_EQ can't be used in a function that returns a value. After a
// failed call the caller gets whatever the body holds for the code.
QString currentCode(DevServer& server) {
    const HttpResult r = server.call("GET", QStringLiteral("/_control/auth/mfa_code"));
    EXPECT_EQ(r.status, 200);
    return r.json()["code"].toString();
}

TEST_F(SignInSerial, SecondFactorRoad) {
    mr::test::RestoredAuthManager auth;
    await(auth.login(kMfaEmail, server().demoPassword()));

    ASSERT_TRUE(auth.pendingMfaChallengeId().has_value());
    EXPECT_EQ(auth.pendingMfaMaskedEmail(), QString("m***@mirelvandost.test"));
    EXPECT_EQ(auth.pendingMfaEmail(), QString(kMfaEmail));
    EXPECT_FALSE(auth.isLoggedIn());
    EXPECT_FALSE(auth.loginError().has_value());
    EXPECT_FALSE(stored(AuthManager::tokenKey).has_value());
    // Copied because a successful verification clears it, and the request body is compared with it
    // at the end.
    const QString challenge = *auth.pendingMfaChallengeId();

    const QString code = currentCode(server());
    noteSecret(code);
    // Has to differ from the real code, so 111111 is used in the case where the real code is
    // 000000.
    const QString wrong = code == "000000" ? "111111" : "000000";
    await(auth.verifyMfa(wrong));
    EXPECT_EQ(auth.loginError(), QString("Invalid verification code"));
    EXPECT_EQ(auth.pendingMfaChallengeId(), challenge) << "a wrong code keeps the challenge";
    EXPECT_FALSE(auth.isLoggedIn());
    EXPECT_FALSE(auth.isLoggingIn());

    // No new login is needed after the wrong code, since the same challenge is still open.
    await(auth.verifyMfa(code));
    EXPECT_TRUE(auth.isLoggedIn());
    EXPECT_FALSE(auth.loginError().has_value());
    EXPECT_FALSE(auth.pendingMfaChallengeId().has_value());
    EXPECT_FALSE(auth.pendingMfaMaskedEmail().has_value());
    EXPECT_FALSE(auth.pendingMfaEmail().has_value());
    EXPECT_EQ(auth.userEmail(), kMfaEmail);
    EXPECT_EQ(auth.userName(), "Second Factor User");
    EXPECT_TRUE(stored(AuthManager::tokenKey).has_value());

    const QJsonArray verify = requests("POST", "/api/auth/mfa/verify");
    ASSERT_EQ(verify.size(), 2);
    // Entry 0 is the wrong attempt and entry 1 the accepted one.
    EXPECT_EQ(verify[1]["headers"]["x-device-id"].toString(), auth.deviceId());
    const QJsonObject body = QJsonDocument::fromJson(verify[1]["body"].toString().toUtf8()).object();
    EXPECT_EQ(body, (QJsonObject{{"challenge_id", challenge}, {"code", code}}));
}

TEST_F(SignInSerial, SecondFactorEdgeAnswers) {
    // No masked address: the typed e-mail is shown instead.
    server().script(QJsonObject{{"method", "POST"}, {"path", "/api/auth/login"}, {"status", 200},
                                {"json", QJsonObject{{"mfa_required", true}, {"challenge_id", "ch-1"}}}});
    mr::test::RestoredAuthManager auth;
    // The scripted answer doesn't depend on the credentials, so this address needs no account. Its
    // capitals show that the typed text is kept unchanged.
    await(auth.login("Someone@Example.test", "pw-typed"));
    EXPECT_EQ(auth.pendingMfaChallengeId(), QString("ch-1"));
    EXPECT_EQ(auth.pendingMfaMaskedEmail(), QString("Someone@Example.test"));

    // A failed verification without detail, then an accepted one whose user has no e-mail.
    server().script(QJsonArray{
        QJsonObject{{"method", "POST"}, {"path", "/api/auth/mfa/verify"}, {"status", 500}, {"body", "down"}},
        QJsonObject{{"method", "POST"}, {"path", "/api/auth/mfa/verify"}, {"status", 200},
                    {"json", QJsonObject{{"token", "tok-edge-1"}, {"user", QJsonObject{{"name", "N"}}}}}}});
    noteSecret("tok-edge-1");
    // The body "down" isn't JSON, so there is no detail to show and the fixed text appears. The
    // challenge has to survive the 500, or the next code could not be sent.
    await(auth.verifyMfa("123456"));
    EXPECT_EQ(auth.loginError(), QString("Verification failed"));
    EXPECT_EQ(auth.pendingMfaChallengeId(), QString("ch-1"));
    await(auth.verifyMfa("654321"));
    EXPECT_TRUE(auth.isLoggedIn());
    EXPECT_EQ(auth.userEmail(), "Someone@Example.test") << "the e-mail typed at sign-in";
    EXPECT_EQ(auth.userName(), "N");
    // The accepted answer had no refresh token, so the session is stored with an access token
    // only.
    EXPECT_FALSE(stored(AuthManager::refreshKey).has_value());

    // Without a pending challenge nothing is sent.
    const int before = count("POST", "/api/auth/mfa/verify");
    // The accepted code used up the challenge. Two verifications have been sent by now, and this
    // call must leave the count there.
    await(auth.verifyMfa("123456"));
    EXPECT_EQ(count("POST", "/api/auth/mfa/verify"), before);
}

TEST_F(SignInSerial, SessionAnswerWithoutRefreshTokenDeletesTheStoredOne) {
    // Stands for a token left by an earlier session. If it stayed, the new access token would be
    // paired with a refresh token from another session.
    KeychainStore::save(AuthManager::refreshKey, "older-refresh-token");
    // Makes the server leave the refresh token out of its sign-in answers.
    const HttpResult r = server().call("POST", QStringLiteral("/_control/auth/options"),
                                       QJsonDocument(QJsonObject{{"session_refresh_token", false}}));
    ASSERT_EQ(r.status, 200);
    mr::test::RestoredAuthManager auth;
    await(auth.login(server().demoEmail(), server().demoPassword()));
    EXPECT_TRUE(auth.isLoggedIn());
    EXPECT_TRUE(stored(AuthManager::tokenKey).has_value());
    EXPECT_FALSE(stored(AuthManager::refreshKey).has_value());
}

TEST_F(SignInSerial, SuccessClearsTheExpiryBanner) {
    storeSession();
    mr::test::RestoredAuthManager auth;
    auth.expireSession("Your session expired. Sign in again to continue.");
    ASSERT_TRUE(auth.sessionExpiredBanner().has_value());
    // The failed attempt reaches the server and is refused, so the banner must outlast a complete
    // login, not just an unfinished one.
    await(auth.login(server().demoEmail(), "wrong-password"));
    EXPECT_TRUE(auth.sessionExpiredBanner().has_value()) << "only a successful sign-in clears it";
    await(auth.login(server().demoEmail(), server().demoPassword()));
    EXPECT_FALSE(auth.sessionExpiredBanner().has_value());
}

}  // namespace
}  // namespace mr::test
