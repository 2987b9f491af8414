// The secret store against the real GNOME Keyring of the test environment.
#include <gtest/gtest.h>

#include "account/DeviceIdentifier.h"
#include "account/KeychainStore.h"
#include "account/TokenVault.h"
#include "support/TestEnv.h"

#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

// glib has members named "signals", a Qt keyword macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")
#include <unistd.h>

#include <map>

namespace {

using mr::KeychainStore::read;
using mr::KeychainStore::remove;
using mr::KeychainStore::save;

// The schema as an outside reader of the keyring sees it.
const SecretSchema* appSchema() {
    // Static, so the returned pointer stays valid for the whole run. SECRET_SCHEMA_NONE makes the
    // schema name part of the match as well as the account. The entry with a null name ends the
    // attribute list.
    static const SecretSchema s = {
        "com.mirelvandost.recorder",
        SECRET_SCHEMA_NONE,
        {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

// One item as the service reports it, copied into Qt types so that it outlives the D-Bus replies
// it was read from.
struct StoredItem {
    QString path;
    QByteArray bytes;
    std::map<QString, QString> attributes;
};

// Makes one blocking call and returns a reply that the caller must unref. On failure it records a
// non-fatal test failure and returns null, so callers check the result before unpacking it. A
// reply that does not have the type replyType counts as an error too. A floating args value is
// consumed by the call.
GVariant* callSecrets(GDBusConnection* bus, const char* path, const char* iface, const char* method, GVariant* args,
                      const char* replyType) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", path, iface, method, args,
                                              G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    EXPECT_NE(r, nullptr) << method << ": " << (error ? error->message : "");
    g_clear_error(&error);
    return r;
}

// Every item of the account, asked of the Secret Service over D-Bus directly.
std::vector<StoredItem> itemsOf(const QString& account) {
    std::vector<StoredItem> items;
    const QByteArray acc = account.toUtf8();
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
        ADD_FAILURE() << "no session bus";
        return items;
    }
    // The "plain" algorithm hands secrets over unencrypted within the session, so the bytes can be
    // compared directly with what was saved. The reply holds the algorithm's output, unused here,
    // and the session path.
    GVariant* opened = callSecrets(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                                   g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
    const gchar* session = nullptr;
    GVariant* ignored = nullptr;
    // The & in the format makes session point into opened instead of copying the path. That is why
    // opened is released only after the session has been closed with that path.
    if (opened) g_variant_get(opened, "(v&o)", &ignored, &session);

    GVariantBuilder query;
    g_variant_builder_init(&query, G_VARIANT_TYPE("a{ss}"));
    // Only the account is asked for, not the schema, so an item stored for the same account under
    // another schema would be found and counted as well.
    g_variant_builder_add(&query, "{ss}", "account", acc.constData());
    GVariant* found = callSecrets(bus, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
                                  g_variant_new("(a{ss})", &query), "(aoao)");
    if (found && session) {
        GVariantIter* unlocked = nullptr;
        GVariantIter* locked = nullptr;
        g_variant_get(found, "(aoao)", &unlocked, &locked);
        // A locked item could not hand out its secret and is not collected below, so finding one
        // counts as a failure and not as an absent item.
        EXPECT_EQ(g_variant_iter_n_children(locked), 0u);
        const gchar* path = nullptr;
        // Each path is borrowed from found, which therefore stays referenced until the loop is
        // over.
        while (g_variant_iter_next(unlocked, "&o", &path)) {
            StoredItem item;
            item.path = QString::fromUtf8(path);
            if (GVariant* secret = callSecrets(bus, path, "org.freedesktop.Secret.Item", "GetSecret",
                                               g_variant_new("(o)", session), "((oayays))")) {
                // The reply is a tuple around one struct of session, parameters, value and content
                // type. Child 0 unwraps the tuple and child 2 of the struct is the secret itself.
                GVariant* fields = g_variant_get_child_value(secret, 0);
                GVariant* value = g_variant_get_child_value(fields, 2);
                gsize n = 0;
                const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(value, &n, 1));
                // Copies the bytes before value is released. The explicit length keeps NUL bytes
                // and makes no assumption about the encoding.
                item.bytes = QByteArray(bytes, static_cast<qsizetype>(n));
                g_variant_unref(value);
                g_variant_unref(fields);
                g_variant_unref(secret);
            }
            if (GVariant* prop = callSecrets(bus, path, "org.freedesktop.DBus.Properties", "Get",
                                             g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"), "(v)")) {
                GVariant* v = nullptr;
                // Properties.Get wraps the dictionary in a variant, and unpacking it gives a new
                // reference that has to be released separately from prop.
                g_variant_get(prop, "(v)", &v);
                GVariantIter it;
                g_variant_iter_init(&it, v);
                const gchar* k = nullptr;
                const gchar* val = nullptr;
                while (g_variant_iter_next(&it, "{&s&s}", &k, &val)) item.attributes[k] = val;
                g_variant_unref(v);
                g_variant_unref(prop);
            }
            items.push_back(item);
        }
        g_variant_iter_free(unlocked);
        g_variant_iter_free(locked);
    }
    if (found) g_variant_unref(found);
    // Runs even when the search failed, so that an opened session does not stay open on the
    // service.
    if (session) {
        if (GVariant* closed = callSecrets(bus, session, "org.freedesktop.Secret.Session", "Close", nullptr, "()"))
            g_variant_unref(closed);
    }
    if (ignored) g_variant_unref(ignored);
    if (opened) g_variant_unref(opened);
    g_object_unref(bus);
    return items;
}

// Writes raw bytes under the app's schema, as another writer of the keyring could.
void storeRawBytes(const QString& account, const QByteArray& bytes) {
    const QByteArray acc = account.toUtf8();
    // The value carries an explicit length and is stored through the binary call, because the
    // plain text call expects valid UTF-8 and the callers pass bytes that are not. Storing again
    // with the same attributes updates the existing item.
    SecretValue* v = secret_value_new(bytes.constData(), bytes.size(), "text/plain");
    GError* error = nullptr;
    secret_password_store_binary_sync(appSchema(), SECRET_COLLECTION_DEFAULT, "raw", v, nullptr, &error, "account",
                                      acc.constData(), nullptr);
    // A fatal assertion leaves only this helper, not the calling test, so the caller still has to
    // check that the item arrived.
    ASSERT_EQ(error, nullptr) << error->message;
    secret_value_unref(v);
}

// Gives each test an account name of its own in the shared keyring and removes the item before and
// after, so that no test sees what another one saved.
class KeychainStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        MR_REQUIRE_ENV(Keyring);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id separates test processes running side by side, the counter separates
        // tests within one process. With process id 4711, the first test to get here could be
        // mr_test_TextsRoundTripExactly_4711_0.
        account_ = QStringLiteral("mr_test_%1_%2_%3").arg(info->name()).arg(QString::number(::getpid())).arg(counter_++);
        account_.replace('/', '_');
        // A process id can come round again, so an item left by an aborted run might already have
        // this name.
        remove(account_);
    }
    void TearDown() override {
        // The name is still empty when SetUp ended before building it, and then there is nothing
        // to remove.
        if (!account_.isEmpty()) remove(account_);
    }
    QString account_;
    // Static because googletest builds a new fixture object for each test; an ordinary member
    // would start at 0 every time.
    static inline int counter_ = 0;
};

TEST_F(KeychainStoreTest, SavedValueReadsBackAsOneUtf8ItemOfTheAppSchema) {
    // Shows that the account starts out absent, so the value read next must come from the save.
    EXPECT_EQ(read(account_), std::nullopt);
    save(account_, "token-1");
    EXPECT_EQ(read(account_), std::optional<QString>("token-1"));
    const auto items = itemsOf(account_);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].bytes, QByteArray("token-1"));
    // The account and the schema name libsecret adds, nothing else.
    const std::map<QString, QString> expected = {{"account", account_}, {"xdg:schema", "com.mirelvandost.recorder"}};
    // Comparing the whole map makes an additional attribute fail as well as a missing or wrong
    // one.
    EXPECT_EQ(items[0].attributes, expected);
}

TEST_F(KeychainStoreTest, SecondSaveReplacesTheItemInPlace) {
    save(account_, "first");
    const auto before = itemsOf(account_);
    ASSERT_EQ(before.size(), 1u);
    save(account_, "second");
    const auto after = itemsOf(account_);
    ASSERT_EQ(after.size(), 1u);
    // Same item, new secret: no delete-then-add window in which the value is gone.
    EXPECT_EQ(after[0].path, before[0].path);
    EXPECT_EQ(after[0].bytes, QByteArray("second"));
    EXPECT_EQ(read(account_), std::optional<QString>("second"));
}

TEST_F(KeychainStoreTest, RemoveTwiceIsSilentAndLeavesNothing) {
    save(account_, "value");
    remove(account_);
    EXPECT_EQ(read(account_), std::nullopt);
    EXPECT_TRUE(itemsOf(account_).empty());
    // There is no item left to delete at this point. An exception here would fail the test, and
    // the account must still read as absent.
    remove(account_);
    EXPECT_EQ(read(account_), std::nullopt);
    // The account can be written again afterwards.
    save(account_, "again");
    EXPECT_EQ(read(account_), std::optional<QString>("again"));
}

TEST_F(KeychainStoreTest, TextsRoundTripExactly) {
    // Each text is prone to a different loss: non-ASCII characters, emptiness, outer whitespace,
    // and a leading NUL that would cut a C string down to nothing.
    const QString cases[] = {
        QStringLiteral("eyJhbGciOiJIUzI1NiJ9.payload.signature"),
        QStringLiteral("tökèn-密码-🔑"),
        QString(""),  // the empty text is a value, not an absence
        QStringLiteral("  spaces\tand\nnewlines  "),
        QString(QChar(0)) + QStringLiteral("after a NUL"),
    };
    for (const QString& value : cases) {
        SCOPED_TRACE(value.toStdString());
        save(account_, value);
        const auto got = read(account_);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, value);
        const auto items = itemsOf(account_);
        ASSERT_EQ(items.size(), 1u);
        // Looks at the stored bytes as well, since a wrong encoding that save applies and read
        // undoes would pass the comparison above.
        EXPECT_EQ(items[0].bytes, value.toUtf8());
    }
}

TEST_F(KeychainStoreTest, BytesThatAreNotUtf8ReadAsAbsent) {
    const QByteArray cases[] = {
        QByteArray("\xff\xfe", 2),
        QByteArray("abc\xc3", 4),          // cut off in the middle of a character
        QByteArray("\xed\xa0\x80", 3),     // an encoded surrogate
        QByteArray("\xc0\xaf", 2),         // overlong
    };
    for (const QByteArray& bytes : cases) {
        SCOPED_TRACE(bytes.toHex().toStdString());
        storeRawBytes(account_, bytes);
        // Proves that the item exists, so the nullopt below comes from its bytes and not from a
        // missing item.
        ASSERT_EQ(itemsOf(account_).size(), 1u);
        EXPECT_EQ(read(account_), std::nullopt);
    }
}

TEST_F(KeychainStoreTest, DeviceIdentifierIsMadeOnceAndRemadeWhenEmpty) {
    static const QRegularExpression uuid("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    mr::KeychainSecretStore keychain;
    // A vault on the keyring, loaded as the session manager loads it at start.
    auto loadedVault = [&] {
        auto vault = std::make_unique<mr::TokenVault>(keychain);
        vault->load({account_}, {});
        // qWaitFor keeps processing events while it waits, so a load that reports back through the
        // event loop can finish. It gives up after 30 seconds.
        EXPECT_TRUE(QTest::qWaitFor([&] { return vault->isLoaded(); }, 30'000));
        return vault;
    };
    auto vault = loadedVault();
    const QString first = mr::deviceIdentifier(*vault, account_);
    EXPECT_TRUE(uuid.match(first).hasMatch()) << first.toStdString();
    // The drain comes before the direct read, so that the keyring is checked after the vault's
    // pending writes and not in the middle of them.
    ASSERT_TRUE(vault->drain(std::chrono::seconds(30)));
    EXPECT_EQ(read(account_), std::optional<QString>(first));
    EXPECT_EQ(mr::deviceIdentifier(*vault, account_), first);
    // A second vault has none of the first one's memory, so the same identifier can only have come
    // from the keyring.
    EXPECT_EQ(mr::deviceIdentifier(*loadedVault(), account_), first) << "read back at the next start";

    // The old vault goes first, then the keyring is changed behind it, and a fresh vault loads the
    // empty text. An empty identifier must count as missing and be replaced.
    vault.reset();
    save(account_, "");
    vault = loadedVault();
    const QString second = mr::deviceIdentifier(*vault, account_);
    EXPECT_TRUE(uuid.match(second).hasMatch()) << second.toStdString();
    EXPECT_NE(second, first);
    ASSERT_TRUE(vault->drain(std::chrono::seconds(30)));
    EXPECT_EQ(read(account_), std::optional<QString>(second));
    EXPECT_EQ(mr::deviceIdentifier(*vault, account_), second);
}

// The store behind an unreachable bus, in a separate process (libsecret keeps
// its connection for the process). The keyring of the environment holds an
// old value that the failed save must leave alone.
TEST_F(KeychainStoreTest, UnreachableStoreReadsNothingWritesNothingAndSaysSoOnce) {
    save(account_, "old value");
    // The process id makes the text unique, so a hit in the output or in a file can only come from
    // this run.
    const QString secret = QStringLiteral("secret-%1-must-not-land-anywhere").arg(::getpid());

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The socket path lies in the new temporary directory and is never created, so connecting to
    // the bus fails. The directories set below are in the same place, which lets the search at the
    // end cover what is written there.
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.filePath("no-bus-here"));
    env.insert("HOME", dir.filePath("home"));
    env.insert("XDG_RUNTIME_DIR", dir.filePath("run"));
    env.insert("XDG_DATA_HOME", dir.filePath("home/.local/share"));
    env.insert("XDG_CONFIG_HOME", dir.filePath("home/.config"));
    env.insert("TMPDIR", dir.filePath("tmp"));
    env.remove("DISPLAY");  // no X11 autolaunch of a bus
    // Would make libsecret's password calls use a file under HOME.
    env.insert("SECRET_BACKEND", "file");
    for (const char* sub : {"home", "run", "tmp"}) ASSERT_TRUE(QDir(dir.path()).mkpath(sub));

    QProcess probe;
    probe.setProcessEnvironment(env);
    // The five commands run in one process, so the warning count covers repeated failures and not
    // just the first.
    probe.start(KEYCHAIN_PROBE, {"read", account_, "save", account_, secret, "read", account_, "remove", account_,
                                 "read", account_});
    ASSERT_TRUE(probe.waitForFinished(60'000));
    ASSERT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), 0);
    const QString out = QString::fromUtf8(probe.readAllStandardOutput());
    const QString err = QString::fromUtf8(probe.readAllStandardError());

    // Separates the warnings from the command results, so that each can be checked without
    // depending on where the warning appears.
    QStringList results;
    int warnings = 0;
    for (const QString& line : out.split('\n', Qt::SkipEmptyParts)) {
        if (line.startsWith("⚠️")) {
            ++warnings;
            EXPECT_TRUE(line.contains("Secret store unavailable")) << line.toStdString();
        } else {
            results << line;
        }
    }
    EXPECT_EQ(warnings, 1) << out.toStdString();
    // Save and remove report "done" even though the store cannot be reached; the reads after them
    // show that nothing was kept, not even in memory.
    EXPECT_EQ(results, QStringList({"absent", "done", "absent", "done", "absent"})) << out.toStdString();
    EXPECT_FALSE(out.contains(secret));
    EXPECT_FALSE(err.contains(secret));

    // Hidden and system files are included, because a fallback store would probably sit under a
    // dot directory such as .config.
    QDirIterator it(dir.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << f.fileName().toStdString();
        EXPECT_FALSE(f.readAll().contains(secret.toUtf8())) << f.fileName().toStdString();
    }
    // Read through this process's working bus: neither the probe's save nor its remove reached the
    // real item.
    EXPECT_EQ(read(account_), std::optional<QString>("old value"));
}

}  // namespace
