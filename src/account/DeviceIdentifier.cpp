/*
 * Hands back the stored non-empty identifier, or makes a UUID and saves it first, so later calls
 * can find it.
 */
#include "account/DeviceIdentifier.h"

#include "account/TokenVault.h"

#include <QUuid>

namespace mr {

QString deviceIdentifier(TokenVault& vault, const QString& account) {
    if (const auto stored = vault.read(account); stored && !stored->isEmpty()) return *stored;
    const QString made = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    vault.save(account, made);
    return made;
}

}  // namespace mr
