#pragma once

#include <QString>

namespace mr {

// Secret-store account of the per-installation device identifier.
inline constexpr char kDeviceIdAccount[] = "mirelvandost_device_id";

// The device identifier sent to the backend at sign-in: an upper-case UUID
// (8-4-4-4-12). Made and saved when the store has none or an empty one; the
// new value is returned even when the save failed (the next call then makes
// another). account is for tests; the app uses the default.
QString deviceIdentifier(const QString& account = QString::fromLatin1(kDeviceIdAccount));

}  // namespace mr
