/*
 * Drives sign-in, session renewal and meeting calls through success and failure against the test
 * server, then searches the log for the secrets they used. Passwords and the code are noted along
 * the way, and further secrets are taken from the recorded requests at the end, before the search.
 */
#include "AccountTest.h"
#include "support/RestoredAuthManager.h"

#include "account/APIClient.h"

namespace mr::test {
namespace {

class LogAuditSerial : public AccountTest {};

// Runs every road that handles a secret, failures included, then looks for each
// password, code and token in everything logged so far. (The fixture repeats the
// search after every test of the suite.)
TEST_F(LogAuditSerial, NoLogLineCarriesATokenPasswordOrCode) {
    const qsizetype mark = logMark();
    mr::test::RestoredAuthManager auth;
    await(auth.login("mfa@mirelvandost.test", "a-wrong-password-7"));
    noteSecret("a-wrong-password-7");
    await(auth.login("mfa@mirelvandost.test", server().demoPassword()));
    const QString code = server().call("GET", "/_control/auth/mfa_code").json()["code"].toString();
    noteSecret(code);
    // The code must be wrong for certain: if the real one is 999999, 888888 is sent instead.
    await(auth.verifyMfa(code == "999999" ? "888888" : "999999"));
    await(auth.verifyMfa(code));
    ASSERT_TRUE(auth.isLoggedIn());

    server().call("POST", "/_control/auth/expire_access");
    await(auth.validateSession());
    server().call("POST", "/_control/auth/expire_access");
    (void)await(auth.fetchRecordings());
    // Drops the connection during a refresh to run the failure road; the script is cleared before
    // the meeting calls.
    server().script(QJsonObject{{"method", "POST"}, {"path", "/api/auth/refresh"}, {"drop", true}, {"times", -1}});
    (void)await(auth.refreshAccessToken());
    server().clearScripts();

    APIClient client(auth);
    const auto meeting = await(client.joinMeeting("https://zoom.us/j/123456789", "Bot"));
    ASSERT_TRUE(meeting.has_value());
    (void)await(client.fetchMeetings());
    (void)await(client.stopMeeting(meeting->id));
    server().script(QJsonObject{{"method", "GET"}, {"path", "/api/meetings"}, {"status", 500}, {"body", "x"}});
    (void)await(client.fetchMeetings());

    // With both tokens expired, validation has nothing left to renew the session with and must end
    // signed out.
    server().call("POST", "/_control/auth/expire_refresh");
    server().call("POST", "/_control/auth/expire_access");
    await(auth.validateSession());
    ASSERT_FALSE(auth.isLoggedIn());
    await(auth.login(server().demoEmail(), server().demoPassword()));
    auth.logout();

    // Comes after the last call, so that secrets sent by any of the steps above are in the search.
    noteSecretsFromRequests();
    const QStringList lines = loggedSince(mark);
    ASSERT_GE(lines.size(), 5) << "the roads above do log; the search must have something to look at";
    EXPECT_TRUE(lines.contains("✅ Signed in"));
    // Guards against a search that never matches, which would make the check below pass on any
    // log.
    ASSERT_EQ(carryingSecrets({"planted " + code, "planted " + server().demoPassword()}).size(), 2)
        << "the search finds what it looks for";
    EXPECT_EQ(carryingSecrets(loggedLines()), QStringList());
}

}  // namespace
}  // namespace mr::test
