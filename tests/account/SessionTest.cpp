/*
 * Drives AuthManager against the scripted development server and checks what happens to a restored
 * session: start-up, validation, refresh, expiry and sign-out. Tokens go into the store before a
 * manager is built, because the manager reads the store once at start. The assertions then compare
 * the manager's own state, the stored tokens and user defaults, and the server's log of received
 * requests. That log is what shows that a request was not sent, or that several callers shared
 * one. Stored values and scripted answers outlive a single manager, so the tests that loop over
 * cases clear them between cases.
 */
#include "AccountTest.h"
#include "support/RestoredAuthManager.h"

#include "platform/UserDefaults.h"
#include "support/GatedSecretStore.h"

#include <QJsonDocument>
#include <QSignalSpy>

namespace mr::test {
namespace {

// Expected from validateSession when a refresh token is still stored as the session is given up,
// and from a direct refresh that the server answers with 401.
constexpr const char* kExpiredBanner = "Your session expired. Sign in again to continue.";
// Expected from validateSession when no refresh token is left, either because a 401 on the refresh
// deleted it or because there was none.
constexpr const char* kOutdatedBanner = "Your saved sign-in is out of date. Sign in again to upload recordings.";

// The helpers are public because the case tables call them from lambdas through a SessionSerial
// reference. A test body belongs to a class derived from this one and could not reach protected
// members that way.
class SessionSerial : public AccountTest {
public:
    // ASSERT_EQ returns from this helper only. If a control call is refused, the failure is
    // recorded with path and body, but the calling test carries on.
    void control(const QString& path, const QJsonObject& body = {}) {
        const HttpResult r = server().call("POST", path, QJsonDocument(body));
        ASSERT_EQ(r.status, 200) << path.toStdString() << " " << r.body.toStdString();
    }
    // Answers the next matching requests with the given status. Scripts for the same method and
    // path are used in the order they were added, and once they run out the real endpoint answers
    // again.
    void scriptStatus(const char* method, const char* path, int status, int times = 1) {
        server().script(QJsonObject{{"method", method}, {"path", path}, {"status", status},
                                    {"json", QJsonObject{{"detail", "scripted"}}}, {"times", times}});
    }
};

// Start-up --------------------------------------------------------------------------

TEST_F(SessionSerial, StartsSignedInFromTheStoredTokenWithoutARequest) {
    storeSession();
    mr::test::RestoredAuthManager auth;
    EXPECT_TRUE(auth.isLoggedIn());
    EXPECT_EQ(auth.userEmail(), server().demoEmail());
    EXPECT_EQ(auth.userName(), "Demo User");
    // The empty log shows that the signed-in state, e-mail and name come from storage alone. A
    // stored token is believed until validateSession asks the server.
    EXPECT_EQ(requests({}, {}).size(), 0);
}

TEST_F(SessionSerial, StartUpStates) {
    // The stored values are optional so that a missing entry and an entry holding an empty string
    // remain different cases.
    struct Case {
        const char* name;
        std::optional<QString> keychain;
        std::optional<QString> legacy;
        bool loggedIn;
        // No value means no entry at all. The empty access token expects "", because the manager
        // leaves that entry in place while treating the user as signed out.
        std::optional<QString> keychainAfter;
    };
    // The legacy place is the user defaults, the current one the key store. In the third row
    // legacy-token-1 ends up in the key store. In the fourth, kept-token-1 stays and
    // legacy-token-2 is dropped without being saved anywhere.
    const Case cases[] = {
        {"nothing stored", std::nullopt, std::nullopt, false, std::nullopt},
        {"empty access token", "", std::nullopt, false, ""},
        {"legacy token moves into an empty store", std::nullopt, "legacy-token-1", true, "legacy-token-1"},
        {"stored token wins over the legacy one", "kept-token-1", "legacy-token-2", true, "kept-token-1"},
        {"empty legacy token is not moved", std::nullopt, "", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both places must be emptied for each case. Otherwise kept-token-1 from the fourth row
        // would still be stored in the fifth, which would then start signed in.
        clearSecrets();
        UserDefaults::remove(AuthManager::tokenKey);
        if (c.keychain) KeychainStore::save(AuthManager::tokenKey, *c.keychain);
        if (c.legacy) UserDefaults::set(AuthManager::tokenKey, *c.legacy);
        mr::test::RestoredAuthManager auth;
        EXPECT_EQ(auth.isLoggedIn(), c.loggedIn);
        EXPECT_EQ(stored(AuthManager::tokenKey), c.keychainAfter);
        // A legacy token that isn't empty leaves the defaults whether it was moved or lost to a
        // stored one, so it can't come back at a later start.
        if (c.legacy && !c.legacy->isEmpty()) {
            EXPECT_FALSE(UserDefaults::contains(AuthManager::tokenKey));
        }
        EXPECT_EQ(auth.userEmail(), "") << "no e-mail stored in the defaults";
    }
    EXPECT_EQ(requests({}, {}).size(), 0);
}

// Validation ------------------------------------------------------------------------

TEST_F(SessionSerial, ValidSessionMakesOneCheckAndNoRefresh) {
    storeSession();
    mr::test::RestoredAuthManager auth;
    await(auth.validateSession());
    EXPECT_TRUE(auth.isLoggedIn());
    EXPECT_EQ(count("GET", "/api/auth/me"), 1);
    EXPECT_EQ(count("POST", "/api/auth/refresh"), 0);
    const QJsonArray me = requests("GET", "/api/auth/me");
    // No refresh ran, so the token stored now is still the one the check was sent with.
    EXPECT_EQ(me[0]["headers"]["authorization"].toString(), "Bearer " + *stored(AuthManager::tokenKey));
    // The device identifier goes with sign-in requests, not with this check.
    EXPECT_FALSE(me[0]["headers"].toObject().contains("x-device-id"));
}

// The window checks the session when it first shows, which may come while the
// keyring still holds the stored session back (an unlock prompt).
TEST_F(SessionSerial, ACheckAskedBeforeTheSessionIsReadRunsOnceItIs) {
    // The token has to be one the server issued, because the check at the end must succeed. It is
    // put into the gated store by hand, since this manager reads from that store.
    const QJsonObject session = issueSession();
    GatedSecretStore store;
    store.put(AuthManager::tokenKey, session["token"].toString());
    // Closed before the manager is built, so that its very first read is held back.
    store.close();
    // A plain AuthManager, because the test has to look at the manager before its session has been
    // read.
    AuthManager auth(store);
    // Not awaited: the check waits for the store, so awaiting it here would block the open() call
    // that it depends on.
    auth.validateSession();
    // Without this wait, the zero count below could simply mean that the manager had not yet
    // started reading.
    store.waitUntilHeld();
    // A check sent before the ping would land before it.
    ASSERT_EQ(server().call("GET", "/api/ping").status, 200);
    EXPECT_EQ(count("GET", "/api/auth/me"), 0);
    EXPECT_FALSE(auth.isLoggedIn());
    store.open();
    // validateSession is not called again, so the one check that arrives is the one asked for
    // while the store was closed.
    ASSERT_TRUE(waitUntil([&] { return count("GET", "/api/auth/me") == 1; }));
    EXPECT_TRUE(auth.isLoggedIn());
    const QJsonArray me = requests("GET", "/api/auth/me");
    EXPECT_EQ(me[0]["headers"]["authorization"].toString(), "Bearer " + session["token"].toString());
}

TEST_F(SessionSerial, NoTokenMeansSignedOutWithoutARequest) {
    mr::test::RestoredAuthManager auth;
    await(auth.validateSession());
    EXPECT_FALSE(auth.isLoggedIn());
    // There was no session to lose, so a missing token is not reported as an expiry.
    EXPECT_FALSE(auth.sessionExpiredBanner().has_value());
    EXPECT_EQ(requests({}, {}).size(), 0);
}

TEST_F(SessionSerial, ExpiredAccessTokenIsRenewedAndRotated) {
    const QJsonObject session = storeSession();
    // Makes the server reject the access token while the stored copy stays as it was, so the
    // manager learns of the expiry only from the check.
    control("/_control/auth/expire_access");
    mr::test::RestoredAuthManager auth;
    await(auth.validateSession());
    EXPECT_TRUE(auth.isLoggedIn());
    EXPECT_FALSE(auth.sessionExpiredBanner().has_value());
    // The first check is rejected, the refresh fetches new tokens, and the second check tries the
    // new access token.
    EXPECT_EQ(count("GET", "/api/auth/me"), 2);
    EXPECT_EQ(count("POST", "/api/auth/refresh"), 1);
    EXPECT_NE(stored(AuthManager::tokenKey), session["token"].toString());
    EXPECT_NE(stored(AuthManager::refreshKey), session["refresh_token"].toString()) << "rotated";
    // The server has forgotten the old refresh token, so a manager that kept it could not renew
    // the session again.
    EXPECT_FALSE(tokenState(session["refresh_token"].toString())["known"].toBool());
    const QJsonArray refresh = requests("POST", "/api/auth/refresh");
    // The refresh is authorised by the token in its body. The expired access token is not sent
    // along.
    EXPECT_FALSE(refresh[0]["headers"].toObject().contains("authorization"));
    EXPECT_FALSE(refresh[0]["headers"].toObject().contains("x-device-id"));
}

// A way for the server to reject the session, with the banner and the exact number of requests it
// must lead to. arrange runs after the session is stored and before the manager is built, so it
// can change both the server and the store.
struct RejectionCase {
    const char* name;
    std::function<void(SessionSerial&)> arrange;
    QString banner;
    int refreshes;
    int checks;
};

// Only a rejection by the server expires the session; the banner depends on
// whether a refresh token is still stored after the refresh attempt.
TEST_F(SessionSerial, RejectedSessionExpiresWithItsBanner) {
    // In the first row the refresh succeeds and in the second a 400 leaves the token alone, so
    // both end with a refresh token stored and show the expired banner. In the third the 401
    // deletes it. In the fourth there is none to send, which gives 0 refreshes and 1 check. Both
    // of these show the outdated banner.
    const RejectionCase cases[] = {
        {"check 401, refresh renews, check 401 again",
         [](SessionSerial& t) { t.scriptStatus("GET", "/api/auth/me", 401, 2); }, kExpiredBanner, 1, 2},
        {"check 403, refresh 400", [](SessionSerial& t) {
             // A 403 on the check leads to a refresh attempt just as a 401 does.
             t.scriptStatus("GET", "/api/auth/me", 403);
             t.scriptStatus("POST", "/api/auth/refresh", 400);
         }, kExpiredBanner, 1, 1},
        {"check 401, refresh 401 deleted the refresh token", [](SessionSerial& t) {
             t.control("/_control/auth/expire_access");
             t.control("/_control/auth/expire_refresh");
         }, kOutdatedBanner, 1, 1},
        {"legacy session without a refresh token", [](SessionSerial& t) {
             // Works only because storeSession has already run; in the other order the refresh
             // token would be written back.
             KeychainStore::remove(AuthManager::refreshKey);
             t.control("/_control/auth/expire_access");
         }, kOutdatedBanner, 0, 1},
    };
    for (const RejectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        resetCase();
        storeSession();
        c.arrange(*this);
        mr::test::RestoredAuthManager auth;
        // Shows that the session was restored, so the signed-out state further down is the result
        // of the validation.
        ASSERT_TRUE(auth.isLoggedIn());
        QSignalSpy banner(&auth, &AuthManager::sessionExpiredBannerChanged);
        await(auth.validateSession());
        EXPECT_FALSE(auth.isLoggedIn());
        EXPECT_EQ(auth.sessionExpiredBanner(), c.banner);
        EXPECT_FALSE(stored(AuthManager::tokenKey).has_value());
        EXPECT_FALSE(stored(AuthManager::refreshKey).has_value());
        EXPECT_EQ(auth.userName(), "");
        EXPECT_EQ(auth.userEmail(), "");
        // The defaults are checked as well as the manager, because the next start would read the
        // user's e-mail and name from there.
        EXPECT_FALSE(UserDefaults::contains(AuthManager::emailKey));
        EXPECT_FALSE(UserDefaults::contains(AuthManager::nameKey));
        EXPECT_EQ(count("POST", "/api/auth/refresh"), c.refreshes);
        EXPECT_EQ(count("GET", "/api/auth/me"), c.checks);
        // Only a lower bound. A refresh answered with 401 already expires the session with a
        // banner of its own, so one validation may change the banner more than once.
        EXPECT_GE(banner.count(), 1);
    }
}

// Has no expected values, because each row must end the same way: still signed in, with both
// tokens stored and no banner.
struct NoVerdictCase {
    const char* name;
    std::function<void(SessionSerial&)> arrange;
};

TEST_F(SessionSerial, NoVerdictFromTheServerKeepsTheUserSignedIn) {
    const NoVerdictCase cases[] = {
        {"check answers 503", [](SessionSerial& t) { t.scriptStatus("GET", "/api/auth/me", 503); }},
        {"check dropped", [](SessionSerial&) {
             sharedDevServer().script(QJsonObject{{"method", "GET"}, {"path", "/api/auth/me"}, {"drop", true}, {"times", -1}});
         }},
        {"check 401, refresh 502", [](SessionSerial& t) {
             t.scriptStatus("GET", "/api/auth/me", 401);
             t.scriptStatus("POST", "/api/auth/refresh", 502);
         }},
        {"check 401, refresh dropped", [](SessionSerial& t) {
             t.scriptStatus("GET", "/api/auth/me", 401);
             sharedDevServer().script(QJsonObject{{"method", "POST"}, {"path", "/api/auth/refresh"}, {"drop", true}, {"times", -1}});
         }},
        {"check 401, refresh renews, second check 500", [](SessionSerial& t) {
             // The two scripts for this path are used in turn: 401 for the first check and 500 for
             // the second. The refresh between them is real, so the 500 meets a session that has
             // just been renewed.
             t.scriptStatus("GET", "/api/auth/me", 401);
             sharedDevServer().script(QJsonObject{{"method", "GET"}, {"path", "/api/auth/me"}, {"status", 500}, {"body", "x"}});
         }},
        {"server down", [](SessionSerial&) { UserDefaults::set(AuthManager::serverKey, QString("http://127.0.0.1:9")); }},
    };
    for (const NoVerdictCase& c : cases) {
        SCOPED_TRACE(c.name);
        resetCase();
        storeSession();
        c.arrange(*this);
        mr::test::RestoredAuthManager auth;
        await(auth.validateSession());
        EXPECT_TRUE(auth.isLoggedIn());
        EXPECT_FALSE(auth.sessionExpiredBanner().has_value());
        // Only presence is checked, not equality with the first tokens, because the row with a
        // successful refresh ends with new ones.
        EXPECT_TRUE(stored(AuthManager::tokenKey).has_value());
        EXPECT_TRUE(stored(AuthManager::refreshKey).has_value());
        EXPECT_EQ(auth.userEmail(), server().demoEmail());
    }
}

// Refresh ---------------------------------------------------------------------------

TEST_F(SessionSerial, ConcurrentRefreshesShareOneRequest) {
    storeSession();
    mr::test::RestoredAuthManager auth;
    // Slow enough that all three callers arrive while it runs.
    server().script(QJsonObject{{"method", "POST"}, {"path", "/api/auth/refresh"}, {"delay", 0.5}});
    // A QCoro task starts running when it is called, so all three calls have been made before the
    // first await lets the answer be handled.
    QCoro::Task<bool> a = auth.refreshAccessToken();
    QCoro::Task<bool> b = auth.refreshAccessToken();
    QCoro::Task<bool> c = auth.refreshAccessToken();
    EXPECT_TRUE(await(std::move(a)));
    EXPECT_TRUE(await(std::move(b)));
    EXPECT_TRUE(await(std::move(c)));
    EXPECT_EQ(count("POST", "/api/auth/refresh"), 1);

    // Once the shared operation is cleared the next call sends a new request.
    ASSERT_TRUE(waitUntil([&] {
        // The shared operation may be cleared slightly after its callers resume. A probe that
        // still joins it leaves the count at 1 and is tried again; the first one to send its own
        // request brings the count to 2 and ends the wait.
        QCoro::Task<bool> probe = auth.refreshAccessToken();
        return await(std::move(probe)) && count("POST", "/api/auth/refresh") == 2;
    }));
}

TEST_F(SessionSerial, SharedRefreshFailureReachesEveryCaller) {
    const QJsonObject session = storeSession();
    server().script(QJsonObject{{"method", "POST"}, {"path", "/api/auth/refresh"}, {"delay", 0.3}, {"status", 500},
                                {"body", "x"}});
    mr::test::RestoredAuthManager auth;
    // The second call joins the first, so one failed request has to end both awaits with false.
    QCoro::Task<bool> a = auth.refreshAccessToken();
    QCoro::Task<bool> b = auth.refreshAccessToken();
    EXPECT_FALSE(await(std::move(a)));
    EXPECT_FALSE(await(std::move(b)));
    EXPECT_EQ(count("POST", "/api/auth/refresh"), 1);
    EXPECT_EQ(stored(AuthManager::tokenKey), session["token"].toString()) << "a 500 changes nothing";
    EXPECT_EQ(stored(AuthManager::refreshKey), session["refresh_token"].toString());
    EXPECT_TRUE(auth.isLoggedIn());
}

// A refresh answer may leave out the refresh token, and then only the access token is replaced.
// Deleting the stored one would leave a session that can't be renewed. A sign-in answer follows
// the opposite rule, since it begins a new session.
TEST_F(SessionSerial, RefreshAnswerWithoutRefreshTokenKeepsTheStoredOne) {
    const QJsonObject session = storeSession();
    control("/_control/auth/options", QJsonObject{{"refresh_returns_refresh_token", false}});
    mr::test::RestoredAuthManager auth;
    EXPECT_TRUE(await(auth.refreshAccessToken()));
    EXPECT_NE(stored(AuthManager::tokenKey), session["token"].toString());
    EXPECT_EQ(stored(AuthManager::refreshKey), session["refresh_token"].toString());
    const QJsonObject body =
        QJsonDocument::fromJson(requests("POST", "/api/auth/refresh")[0].toObject()["body"].toString().toUtf8()).object();
    // Compares the whole object, so an additional field in the request would fail the test too.
    EXPECT_EQ(body, (QJsonObject{{"refresh_token", session["refresh_token"].toString()}}));
}

TEST_F(SessionSerial, RefreshWithoutRefreshTokenSendsNothing) {
    storeSession();
    KeychainStore::remove(AuthManager::refreshKey);
    mr::test::RestoredAuthManager auth;
    // False means only that nothing was renewed. It does not mean that the user was signed out, as
    // the checks below show.
    EXPECT_FALSE(await(auth.refreshAccessToken()));
    EXPECT_EQ(count("POST", "/api/auth/refresh"), 0);
    EXPECT_TRUE(auth.isLoggedIn()) << "no expiry without the server's word";
    EXPECT_FALSE(auth.sessionExpiredBanner().has_value());
}

TEST_F(SessionSerial, RefreshRejectedWith401ExpiresTheSession) {
    storeSession();
    control("/_control/auth/expire_refresh");
    mr::test::RestoredAuthManager auth;
    EXPECT_FALSE(await(auth.refreshAccessToken()));
    EXPECT_FALSE(auth.isLoggedIn());
    // The refresh token is gone here too, yet the banner is the expired one. The choice by
    // remaining refresh token is made in validateSession, which this test does not call.
    EXPECT_EQ(auth.sessionExpiredBanner(), QString(kExpiredBanner));
    EXPECT_FALSE(stored(AuthManager::tokenKey).has_value());
    EXPECT_FALSE(stored(AuthManager::refreshKey).has_value());
}

// Each state as the manager finds it at start: it reads the store once.
TEST_F(SessionSerial, CheckSessionStates) {
    // The temporary manager lives until the end of the full expression, so it outlasts the await
    // on its own task.
    EXPECT_FALSE(await(mr::test::RestoredAuthManager().checkSession())) << "no token";
    KeychainStore::save(AuthManager::tokenKey, "");
    EXPECT_FALSE(await(mr::test::RestoredAuthManager().checkSession())) << "empty token";
    // Neither a missing nor an empty token is worth a request, so both answers were given locally.
    EXPECT_EQ(count("GET", "/api/auth/me"), 0);
    storeSession();
    mr::test::RestoredAuthManager auth;
    EXPECT_TRUE(await(auth.checkSession()));
    // 204 is a success status too, so a test for the whole 2xx range would wrongly accept it.
    scriptStatus("GET", "/api/auth/me", 204);
    EXPECT_FALSE(await(auth.checkSession())) << "only 200 counts";
}

// Expiry and sign-out ---------------------------------------------------------------

TEST_F(SessionSerial, ExpiryAndSignOutKeepTheDeviceIdentifier) {
    storeSession();
    mr::test::RestoredAuthManager auth;
    const QString device = auth.deviceId();
    ASSERT_EQ(device.size(), 36);
    EXPECT_EQ(device, device.toUpper());
    auth.expireSession("gone");
    EXPECT_EQ(auth.deviceId(), device);
    EXPECT_EQ(auth.sessionExpiredBanner(), QString("gone"));
    // The expiry deleted the tokens, so the sign-out half needs a new session, and a new manager
    // to read it.
    storeSession();
    mr::test::RestoredAuthManager again;
    again.logout();
    // A second manager reports the same identifier, so it was kept in storage and not just in the
    // first manager's memory.
    EXPECT_EQ(again.deviceId(), device);
    EXPECT_FALSE(again.sessionExpiredBanner().has_value()) << "sign-out sets no banner";
}

TEST_F(SessionSerial, SignOutWithoutRefreshTokenSendsNoRevoke) {
    storeSession();
    KeychainStore::remove(AuthManager::refreshKey);
    mr::test::RestoredAuthManager auth;
    auth.logout();
    EXPECT_FALSE(auth.isLoggedIn());
    // Give a revoke, if one were sent, time to arrive: a ping sent after it lands after it.
    ASSERT_EQ(server().call("GET", "/api/ping").status, 200);
    EXPECT_EQ(count("POST", "/api/auth/logout"), 0);
}

// The server answers the revoke only long after everything else here; a refresh
// that was running finishes after the sign-out and must store nothing.
TEST_F(SessionSerial, SignOutIsImmediateAndLateRefreshStoresNothing) {
    // Copied now, because the sign-out deletes the stored token and the body of the revoke is
    // compared with it later.
    const QJsonObject session = storeSession();
    const QString refreshToken = session["refresh_token"].toString();
    // The delays set the order of events: the refresh is answered after about one second, well
    // after the sign-out, while the revoke stays open for three. The refresh script sets no
    // status, so the real endpoint still renews the tokens.
    server().script(QJsonArray{
        QJsonObject{{"method", "POST"}, {"path", "/api/auth/logout"}, {"delay", 3.0}, {"status", 200}, {"body", ""}},
        QJsonObject{{"method", "POST"}, {"path", "/api/auth/refresh"}, {"delay", 1.0}}});
    mr::test::RestoredAuthManager auth;
    QSignalSpy loggedIn(&auth, &AuthManager::isLoggedInChanged);
    QCoro::Task<bool> refresh = auth.refreshAccessToken();
    // The refresh must have reached the server before the sign-out. Otherwise there might be no
    // late answer to discard.
    ASSERT_TRUE(waitUntil([&] { return count("POST", "/api/auth/refresh") == 1; }));

    auth.logout();
    // Nothing was awaited since logout(), so the local state has to change within the call itself.
    EXPECT_FALSE(auth.isLoggedIn());
    EXPECT_EQ(loggedIn.count(), 1);
    EXPECT_FALSE(stored(AuthManager::tokenKey).has_value());
    EXPECT_FALSE(stored(AuthManager::refreshKey).has_value());
    EXPECT_FALSE(UserDefaults::contains(AuthManager::emailKey));

    ASSERT_TRUE(waitUntil([&] { return count("POST", "/api/auth/logout") == 1; }));
    // The revoke carries the refresh token although the store is already empty, so the manager has
    // to take the token before deleting it.
    const QJsonObject revoke = requests("POST", "/api/auth/logout")[0].toObject();
    EXPECT_EQ(QJsonDocument::fromJson(revoke["body"].toString().toUtf8()).object(),
              (QJsonObject{{"refresh_token", refreshToken}}));
    EXPECT_EQ(revoke["headers"]["content-type"].toString(), "application/json");
    EXPECT_FALSE(revoke["headers"].toObject().contains("authorization"));

    EXPECT_FALSE(await(std::move(refresh)));
    EXPECT_EQ(requests("POST", "/api/auth/refresh")[0].toObject()["status"].toInt(), 200) << "the server did renew";
    EXPECT_FALSE(stored(AuthManager::tokenKey).has_value());
    EXPECT_FALSE(stored(AuthManager::refreshKey).has_value());
    EXPECT_FALSE(auth.isLoggedIn());
    // Still one change: the late answer did not sign the user in again, even briefly.
    EXPECT_EQ(loggedIn.count(), 1);
    // An unanswered request is logged with a null status. A missing key would be undefined, for
    // which isNull() is false.
    EXPECT_TRUE(requests("POST", "/api/auth/logout")[0].toObject().value("status").isNull())
        << "the revoke is still unanswered";
}

// Another user signs in while the first user's refresh runs: the late answer
// must not overwrite the new user's tokens, and the new user's refresh is its own.
TEST_F(SessionSerial, LateRefreshDoesNotOverwriteANewSession) {
    storeSession();
    server().script(QJsonObject{{"method", "POST"}, {"path", "/api/auth/refresh"}, {"delay", 1.0}});
    mr::test::RestoredAuthManager auth;
    QCoro::Task<bool> stale = auth.refreshAccessToken();
    ASSERT_TRUE(waitUntil([&] { return count("POST", "/api/auth/refresh") == 1; }));

    // The second user signs in without a sign-out first, so the new session alone has to cut off
    // the running refresh.
    await(auth.login("mfa@mirelvandost.test", server().demoPassword()));
    const HttpResult code = server().call("GET", "/_control/auth/mfa_code");
    noteSecret(code.json()["code"].toString());
    await(auth.verifyMfa(code.json()["code"].toString()));
    ASSERT_TRUE(auth.isLoggedIn());
    const auto newToken = stored(AuthManager::tokenKey);
    const auto newRefresh = stored(AuthManager::refreshKey);

    // Called before the stale refresh is awaited. If it joined that one, the count would stay at 1
    // and the new user would get the old session's failure.
    QCoro::Task<bool> own = auth.refreshAccessToken();
    EXPECT_FALSE(await(std::move(stale)));
    EXPECT_TRUE(await(std::move(own))) << "not joined to the earlier session's refresh";
    EXPECT_EQ(count("POST", "/api/auth/refresh"), 2);
    EXPECT_NE(stored(AuthManager::tokenKey), newToken);
    EXPECT_NE(stored(AuthManager::refreshKey), newRefresh);
    // Differing from newToken is not enough, since a token renewed for the first user would differ
    // as well. The server is asked whose token this is.
    const QJsonObject current = tokenState(*stored(AuthManager::tokenKey));
    EXPECT_TRUE(current["live"].toBool());
    EXPECT_EQ(current["email"].toString(), "mfa@mirelvandost.test");
    EXPECT_EQ(auth.userEmail(), "mfa@mirelvandost.test");
}

// The server's detail is used only if it is text and not empty. An empty string, a list or a body
// that isn't JSON gives the general message with the status, as ["x"] with 422 gives "Server
// returned HTTP 422".
TEST_F(SessionSerial, ServerErrorMessageRule) {
    EXPECT_EQ(AuthManager::serverErrorMessage(R"({"detail": ""})", 404), "Server returned HTTP 404");
    EXPECT_EQ(AuthManager::serverErrorMessage(R"({"detail": "Passkey not found"})", 404), "Passkey not found");
    EXPECT_EQ(AuthManager::serverErrorMessage(R"({"detail": ["x"]})", 422), "Server returned HTTP 422");
    EXPECT_EQ(AuthManager::serverErrorMessage("<html>", 500), "Server returned HTTP 500");
}

}  // namespace
}  // namespace mr::test
