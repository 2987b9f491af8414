#pragma once

// What the shell's tests share: a signed-out start against the devserver, the
// pending second-factor code, and typing into a field.

#include "account/AuthManager.h"
#include "account/KeychainStore.h"
#include "platform/UserDefaults.h"
#include "support/DevServer.h"

#include <QJsonObject>
#include <QLineEdit>
#include <QTest>

namespace mr::test {

inline constexpr int kShellDeadlineMs = 15'000;
inline const QString kMfaEmail = QStringLiteral("mfa@mirelvandost.test");

inline void clearStoredSession() {
    KeychainStore::remove(AuthManager::tokenKey);
    KeychainStore::remove(AuthManager::refreshKey);
}

// Fresh user defaults with the devserver as the server base, nothing stored.
inline void startSignedOutAgainst(DevServer& server) {
    UserDefaults::clearForTesting();
    UserDefaults::set(AuthManager::serverKey, server.baseUrl());
    clearStoredSession();
}

inline QString pendingMfaCode(DevServer& server) {
    return server.call("GET", QStringLiteral("/_control/auth/mfa_code")).json().object().value(u"code").toString();
}

inline void typeInto(QLineEdit* field, const QString& text) {
    field->setFocus(Qt::OtherFocusReason);
    QTest::keyClicks(field, text);
}

}  // namespace mr::test
