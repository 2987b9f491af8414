#include "account/KeychainStore.h"

#include "platform/Log.h"

#include <QStringDecoder>

// glib has members named "signals", a Qt keyword macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <atomic>

namespace mr::KeychainStore {

using namespace Qt::StringLiterals;

namespace {

constexpr const char* kSchemaName = "com.mirelvandost.recorder";
constexpr const char* kAccountAttribute = "account";
constexpr const char* kContentType = "text/plain";
const QString kStoreUnavailable = u"⚠️ Secret store unavailable, secrets are neither read nor saved: %1"_s;

const SecretSchema* schema() {
    static const SecretSchema s = {
        kSchemaName,
        SECRET_SCHEMA_NONE,
        {
            {kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

// One line per process: a missing store is a property of the session, not of a call.
void reportFailure(GError* error) {
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) {
        logLine(kStoreUnavailable.arg(QString::fromUtf8(error && error->message ? error->message : "unknown error")));
    }
}

// The D-Bus Secret Service only: libsecret's password calls may fall back to
// a local file backend, and a secret must never be written anywhere else.
SecretService* service() {
    GError* error = nullptr;
    SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!s) reportFailure(error);
    g_clear_error(&error);
    return s;
}

struct Attributes {
    explicit Attributes(const QString& account) : utf8(account.toUtf8()) {
        table = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(table, const_cast<char*>(kAccountAttribute), utf8.data());
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;

    QByteArray utf8;
    GHashTable* table;
};

// A call failed on a reachable service: report it, and drop a connection that
// closed so the next call opens a fresh one.
void handleError(GError* error) {
    if (!error) return;
    reportFailure(error);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) secret_service_disconnect();
}

}  // namespace

std::optional<QString> read(const QString& account) {
    SecretService* s = service();
    if (!s) return std::nullopt;
    Attributes attributes(account);
    GError* error = nullptr;
    SecretValue* value = secret_service_lookup_sync(s, schema(), attributes.table, nullptr, &error);
    handleError(error);
    g_clear_error(&error);
    g_object_unref(s);
    if (!value) return std::nullopt;

    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decode(QByteArrayView(bytes, static_cast<qsizetype>(length)));
    const bool valid = !decode.hasError();
    secret_value_unref(value);
    if (!valid) return std::nullopt;
    return text;
}

void save(const QString& account, const QString& value) {
    SecretService* s = service();
    if (!s) return;
    Attributes attributes(account);
    const QByteArray utf8 = value.toUtf8();
    SecretValue* secret = secret_value_new(utf8.constData(), utf8.size(), kContentType);
    GError* error = nullptr;
    // Store replaces the item with the same attributes in place (CreateItem with
    // replace), so the old value stays until the new one is written.
    secret_service_store_sync(s, schema(), attributes.table, SECRET_COLLECTION_DEFAULT, attributes.utf8.constData(),
                              secret, nullptr, &error);
    handleError(error);
    g_clear_error(&error);
    secret_value_unref(secret);
    g_object_unref(s);
}

void remove(const QString& account) {
    SecretService* s = service();
    if (!s) return;
    Attributes attributes(account);
    GError* error = nullptr;
    secret_service_clear_sync(s, schema(), attributes.table, nullptr, &error);
    handleError(error);
    g_clear_error(&error);
    g_object_unref(s);
}

}  // namespace mr::KeychainStore
