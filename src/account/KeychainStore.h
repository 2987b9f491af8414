#pragma once

#include "account/SecretStore.h"

#include <QString>

#include <optional>

namespace mr {

// The secret store: generic passwords keyed by an account name, kept by the
// desktop's Secret Service (GNOME Keyring, KWallet) through libsecret.
// Three free operations; every call goes to the service, nothing is cached.
// Items carry the schema "com.mirelvandost.recorder" and one attribute,
// "account"; the value is the UTF-8 bytes of the text.
//
// Without a reachable Secret Service, reads return nothing and saves and
// removals do nothing; one "⚠️" line per process says the store is unavailable.
// A secret is never written anywhere else.
//
// Threads: every call blocks on D-Bus until the service answers, on the calling thread. A read
// or save of an item in a locked collection waits until the user answers the desktop's unlock
// prompt, so the main thread never calls these: the session's secrets go through TokenVault's
// worker, the passkey keys through PasskeyManager's queue. The calls may run on any thread
// (libsecret's synchronous calls use their own main context) and several may run at once.
namespace KeychainStore {

// The stored text; absent when there is none, when the bytes are not valid
// UTF-8, or when the store cannot be reached. The empty text is present.
std::optional<QString> read(const QString& account);

// Stores value, replacing the account's item in place: a save that fails
// leaves the previous value as it was.
void save(const QString& account, const QString& value);

// Removes the account's item; silent when there is none.
void remove(const QString& account);

}  // namespace KeychainStore

// The desktop's Secret Service as a SecretStore (the three calls above; same thread rules).
class KeychainSecretStore final : public SecretStore {
public:
    std::optional<QString> read(const QString& account) override { return KeychainStore::read(account); }
    void save(const QString& account, const QString& value) override { KeychainStore::save(account, value); }
    void remove(const QString& account) override { KeychainStore::remove(account); }
};

}  // namespace mr
