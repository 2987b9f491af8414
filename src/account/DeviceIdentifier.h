#pragma once

#include <QString>

namespace mr {

class TokenVault;

// The device identifier sent to the backend at sign-in: an upper-case UUID
// (8-4-4-4-12), kept under account in the vault and so in the secret store (the
// app's account is AuthManager::deviceIdKey). Made and saved when the vault has
// none or an empty one; a save that fails keeps the value for this run only.
// Main thread, like the vault's writes; never waits on the store.
QString deviceIdentifier(TokenVault& vault, const QString& account);

}  // namespace mr
