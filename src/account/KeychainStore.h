#pragma once

#include <QString>

#include <optional>

namespace mr {

// Generic-password items of the desktop secret store, by account name alone.
struct KeychainStore {
    static std::optional<QString> read(const QString& account);
    static void save(const QString& account, const QString& value);
    static void remove(const QString& account);
};

// The per-installation device identifier (upper-case UUID), created on first use.
QString deviceIdentifier();

}  // namespace mr
