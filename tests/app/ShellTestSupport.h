#pragma once

// What the shell's tests share: a signed-out start against the devserver, the
// pending second-factor code, typing into a field, and the passkey prompt and keys.

#include "account/AuthManager.h"
#include "account/KeychainStore.h"
#include "account/Passkey.h"
#include "account/SoftwareAuthenticator.h"
#include "platform/BundleInfo.h"
#include "platform/UserDefaults.h"
#include "support/DevServer.h"

#include <QApplication>
#include <QDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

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

// The app authenticator's keys for the built-in relying party, gone from the keyring.
inline void removePasskeyCredentials() {
    const QString rp = BundleInfo::relyingParty();
    const auto index = KeychainStore::read(SoftwareAuthenticator::indexAccount(rp));
    if (!index) return;
    for (const QJsonValue& id : QJsonDocument::fromJson(index->toUtf8()).array()) {
        KeychainStore::remove(
            SoftwareAuthenticator::credentialAccount(rp, base64UrlDecode(id.toString()).value_or(QByteArray())));
    }
    KeychainStore::remove(SoftwareAuthenticator::indexAccount(rp));
}

// The open presence prompt of the app's authenticator, if any.
inline QDialog* openPasskeyPrompt() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QStringLiteral("passkeyPrompt") && w->isVisible()) return qobject_cast<QDialog*>(w);
    }
    return nullptr;
}

inline void pressDialogButton(QDialog* dialog, const QString& text) {
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
        if (button->text() == text) return button->click();
    }
    ADD_FAILURE() << "no button " << text.toStdString();
}

}  // namespace mr::test
