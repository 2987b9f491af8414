#pragma once

#include <QString>

#include <optional>

namespace mr {

// Generic passwords keyed by an account name. The desktop's is KeychainSecretStore
// (account/KeychainStore.h), chosen by the app; tests pass their own.
//
// Threads: a call may block for as long as the store takes to answer (seconds, while the desktop
// asks the user to unlock the keyring). Implementations accept calls from any thread; callers on
// the main thread go through TokenVault, which makes them on its own worker.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // Absent when there is none or the store cannot be reached; the empty text is present.
    virtual std::optional<QString> read(const QString& account) = 0;
    virtual void save(const QString& account, const QString& value) = 0;
    virtual void remove(const QString& account) = 0;
};

}  // namespace mr
