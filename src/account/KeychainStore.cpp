// GLib's headers use "signals" as a name, which Qt defines as a keyword.
#include <libsecret/secret.h>

#include "account/KeychainStore.h"

#include <QUuid>

namespace mr {

namespace {
const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.mirelvandost.recorder",
        SECRET_SCHEMA_NONE,
        {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}
}  // namespace

std::optional<QString> KeychainStore::read(const QString& account) {
    const QByteArray a = account.toUtf8();
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "account", a.constData(), nullptr);
    if (error) g_error_free(error);
    if (!value) return std::nullopt;
    QString text = QString::fromUtf8(value);
    secret_password_free(value);
    return text;
}

void KeychainStore::save(const QString& account, const QString& value) {
    remove(account);
    const QByteArray a = account.toUtf8();
    const QByteArray v = value.toUtf8();
    GError* error = nullptr;
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, a.constData(), v.constData(), nullptr, &error,
                               "account", a.constData(), nullptr);
    if (error) g_error_free(error);
}

void KeychainStore::remove(const QString& account) {
    const QByteArray a = account.toUtf8();
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "account", a.constData(), nullptr);
    if (error) g_error_free(error);
}

QString deviceIdentifier() {
    const QString account = QStringLiteral("mirelvandost_device_id");
    if (auto v = KeychainStore::read(account); v && !v->isEmpty()) return *v;
    const QString fresh = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    KeychainStore::save(account, fresh);
    return fresh;
}

}  // namespace mr
