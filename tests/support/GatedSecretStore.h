#pragma once

// A secret store in memory whose calls can be held at a gate, as a keyring
// waiting for the user to answer its unlock prompt holds them. Every call is
// recorded in the order the store saw it.

#include "account/SecretStore.h"

#include <QHash>
#include <QStringList>

#include <condition_variable>
#include <mutex>

namespace mr::test {

class GatedSecretStore final : public SecretStore {
public:
    // While closed, every call waits inside the store until open() (any thread).
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Blocks until a call is held at the closed gate.
    void waitUntilHeld() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return held_ > 0; });
    }
    bool isHolding() const {
        std::lock_guard lock(mutex_);
        return held_ > 0;
    }

    // Without a gate: what the store holds and saw.
    void put(const QString& account, const QString& value) {
        std::lock_guard lock(mutex_);
        values_.insert(account, value);
    }
    std::optional<QString> value(const QString& account) const {
        std::lock_guard lock(mutex_);
        const auto it = values_.constFind(account);
        return it == values_.cend() ? std::nullopt : std::optional<QString>(*it);
    }
    // "read a", "save a=v", "remove a", in the order applied.
    QStringList calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    std::optional<QString> read(const QString& account) override {
        std::unique_lock lock(pass(QStringLiteral("read ") + account));
        const auto it = values_.constFind(account);
        return it == values_.cend() ? std::nullopt : std::optional<QString>(*it);
    }
    void save(const QString& account, const QString& value) override {
        std::unique_lock lock(pass(QStringLiteral("save ") + account + QStringLiteral("=") + value));
        values_.insert(account, value);
    }
    void remove(const QString& account) override {
        std::unique_lock lock(pass(QStringLiteral("remove ") + account));
        values_.remove(account);
    }

private:
    std::unique_lock<std::mutex> pass(const QString& call) {
        std::unique_lock lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --held_;
        calls_ << call;
        return lock;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    int held_ = 0;
    QHash<QString, QString> values_;
    QStringList calls_;
};

}  // namespace mr::test
