#include "account/DeviceIdentifier.h"

#include "account/KeychainStore.h"

#include <QUuid>

namespace mr {

QString deviceIdentifier(const QString& account) {
    if (const auto stored = KeychainStore::read(account); stored && !stored->isEmpty()) return *stored;
    const QString made = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    KeychainStore::save(account, made);
    return made;
}

}  // namespace mr
