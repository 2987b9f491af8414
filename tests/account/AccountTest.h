#pragma once

// Fixture for the account suites: a reset devserver as the server base, an empty
// secret store and user defaults, every log line captured for the secret audit.
// The app's own secret-store account names are used, so the suites deriving from
// it are "...Serial" (run one at a time by scripts/test).

#include "account/AuthManager.h"
#include "account/KeychainStore.h"
#include "support/DevServer.h"
#include "support/RestoredAuthManager.h"
#include "support/QtPrinters.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>

namespace mr::test {

class AccountTest : public DevServerTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the coroutine to its end on this (the main) thread.
    template <typename T>
    static T await(QCoro::Task<T>&& task) {
        return QCoro::waitFor(std::move(task));
    }
    static void await(QCoro::Task<>&& task) { QCoro::waitFor(std::move(task)); }

    // Spins the event loop until pred holds or the deadline passes.
    static bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 10'000);

    // Between the cases of a table: a reset server as the base, no tokens.
    void resetCase();

    // A session issued by the server without the sign-in road, stored as the
    // app would store it. Returns the answer (token, refresh_token, user).
    QJsonObject storeSession(const QString& email = {});
    QJsonObject issueSession(const QString& email = {});

    // Server-side view of a token: "known", "live", "kind".
    QJsonObject tokenState(const QString& token);

    // What the keyring holds, once the live managers' writes have reached it.
    static std::optional<QString> stored(const QString& account) {
        RestoredAuthManager::flushAll();
        return KeychainStore::read(account);
    }
    static void clearSecrets();

    // The server's request log, filtered as DevServer::requests.
    QJsonArray requests(const QString& method, const QString& path) { return server().requests(method, path); }
    int count(const QString& method, const QString& path) { return int(requests(method, path).size()); }

    // Lines logged since the program started (the tap stays for the whole run).
    static QStringList loggedLines();
    static QStringList loggedSince(qsizetype mark);
    static qsizetype logMark();
    // Values that must never show in a log line.
    static void noteSecret(const QString& value);
    // Every token, password and code the server saw, from its request log.
    void noteSecretsFromRequests();
    // The lines that contain any noted secret.
    static QStringList carryingSecrets(const QStringList& lines);
};

}  // namespace mr::test
