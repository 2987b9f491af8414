#pragma once

#include <QString>

namespace mr {

// The device identifier sent to the backend at sign-in: an upper-case UUID
// (8-4-4-4-12), kept under account in the secret store (the app's account is
// AuthManager::deviceIdKey). Made and saved when the store has none or an empty
// one; the new value is returned even when the save failed (the next call then
// makes another).
QString deviceIdentifier(const QString& account);

}  // namespace mr
