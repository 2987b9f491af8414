/*
 * Isolates each account test and audits the log for secrets. A tap installed at program start
 * fills one process-wide capture, which holds the log lines and the secrets noted so far. SetUp()
 * points the app at the test server with cleared defaults and tokens, and the session helpers note
 * the tokens they receive. TearDown() adds the secrets found in the request log and the keychain,
 * then fails for each captured line that contains one.
 */
#include "AccountTest.h"

#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "support/TestEnv.h"

#include <QJsonDocument>
#include <QMutex>
#include <QSet>
#include <QTest>

namespace mr::test {

namespace {

struct Capture {
    // Guards both containers, since lines can be logged from other threads than the test's.
    QMutex mutex;
    QStringList lines;
    QSet<QString> secrets;
};

Capture& capture() {
    // Built on first use, so the tap can run during static initialisation whatever the order.
    static Capture c;
    return c;
}

// Installed before any test runs and kept for the whole program.
const bool tapInstalled = [] {
    setLogTap([](const QString& line) {
        QMutexLocker lock(&capture().mutex);
        capture().lines.append(line);
    });
    return true;
}();

void collectSecret(QSet<QString>& into, const QJsonValue& v) {
    if (v.isString() && v.toString().size() >= 4) into.insert(v.toString());
}

}  // namespace

void AccountTest::SetUp() {
    DevServerTest::SetUp();
    (void)tapInstalled;
    MR_REQUIRE_ENV(Keyring);
    UserDefaults::clearForTesting();
    // Must follow the clear, which would remove the override too.
    UserDefaults::set(AuthManager::serverKey, server().baseUrl());
    clearSecrets();
    noteSecret(server().demoPassword());
}

void AccountTest::TearDown() {
    if (!server().isRunning() || IsSkipped()) return;
    EXPECT_TRUE(waitForNoOutstandingRequests()) << "a request is still running";
    // Secrets are gathered before the search, which finds only noted values.
    noteSecretsFromRequests();
    for (const auto& s : {AuthManager::tokenKey, AuthManager::refreshKey}) {
        if (const auto v = stored(s)) noteSecret(*v);
    }
    // Lines and secrets are kept for the whole run, so this also catches a late line from an
    // earlier test.
    for (const QString& line : carryingSecrets(loggedLines())) ADD_FAILURE() << "a log line carries a secret: " << line.toStdString();
}

QStringList AccountTest::carryingSecrets(const QStringList& lines) {
    // The lines were copied by loggedLines() before this lock; the mutex is not recursive.
    QMutexLocker lock(&capture().mutex);
    QStringList found;
    for (const QString& line : lines) {
        for (const QString& secret : std::as_const(capture().secrets)) {
            if (line.contains(secret)) {
                found << line;
                // A line with several secrets is listed once.
                break;
            }
        }
    }
    return found;
}

void AccountTest::resetCase() {
    server().reset();
    UserDefaults::set(AuthManager::serverKey, server().baseUrl());
    clearSecrets();
}

void AccountTest::clearSecrets() {
    // Pending writes land first; otherwise one could put a token back after the removal.
    RestoredAuthManager::flushAll();
    KeychainStore::remove(AuthManager::tokenKey);
    KeychainStore::remove(AuthManager::refreshKey);
}

bool AccountTest::waitUntil(const std::function<bool()>& pred, int timeoutMs) {
    return QTest::qWaitFor(pred, timeoutMs);
}

// Creates the session on the server only; nothing is stored locally. An empty email is left out of
// the body, and a missing token reads as an empty string, which noteSecret() ignores.
QJsonObject AccountTest::issueSession(const QString& email) {
    QJsonObject body;
    if (!email.isEmpty()) body.insert("email", email);
    const HttpResult r = server().call("POST", QStringLiteral("/_control/auth/session"), QJsonDocument(body));
    EXPECT_EQ(r.status, 200) << r.body.toStdString();
    const QJsonObject answer = r.json().object();
    noteSecret(answer.value("token").toString());
    noteSecret(answer.value("refresh_token").toString());
    return answer;
}

QJsonObject AccountTest::storeSession(const QString& email) {
    const QJsonObject answer = issueSession(email);
    RestoredAuthManager::flushAll();  // lands after the live managers' own writes
    KeychainStore::save(AuthManager::tokenKey, answer.value("token").toString());
    if (answer.contains("refresh_token")) KeychainStore::save(AuthManager::refreshKey, answer.value("refresh_token").toString());
    const QJsonObject user = answer.value("user").toObject();
    UserDefaults::set(AuthManager::emailKey, user.value("email").toString());
    UserDefaults::set(AuthManager::nameKey, user.value("name").toString());
    return answer;
}

QJsonObject AccountTest::tokenState(const QString& token) {
    const HttpResult r =
        server().call("POST", QStringLiteral("/_control/auth/token"), QJsonDocument(QJsonObject{{"token", token}}));
    return r.json().object();
}

QStringList AccountTest::loggedLines() {
    QMutexLocker lock(&capture().mutex);
    return capture().lines;
}

// The mark is the line count: taken at 3 lines, with 5 logged later, loggedSince() returns the
// last two.
qsizetype AccountTest::logMark() {
    QMutexLocker lock(&capture().mutex);
    return capture().lines.size();
}

QStringList AccountTest::loggedSince(qsizetype mark) {
    QMutexLocker lock(&capture().mutex);
    return capture().lines.mid(mark);
}

void AccountTest::noteSecret(const QString& value) {
    if (value.size() < 4) return;  // too short to tell apart from ordinary text
    QMutexLocker lock(&capture().mutex);
    capture().secrets.insert(value);
}

void AccountTest::noteSecretsFromRequests() {
    // Collected in a set first, so repeated tokens are noted once.
    QSet<QString> found;
    for (const QJsonValue& entry : server().requests()) {
        const QJsonObject e = entry.toObject();
        const QString auth = e.value("headers").toObject().value("authorization").toString();
        // Drops the seven characters of "Bearer ".
        if (auth.startsWith("Bearer ")) collectSecret(found, auth.mid(7));
        // A body that is not a JSON object parses to an empty one and adds nothing.
        const QJsonObject body = QJsonDocument::fromJson(e.value("body").toString().toUtf8()).object();
        for (const char* key : {"password", "code", "refresh_token", "token"}) collectSecret(found, body.value(key));
    }
    for (const QString& s : std::as_const(found)) noteSecret(s);
}

}  // namespace mr::test
