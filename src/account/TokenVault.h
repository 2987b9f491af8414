#pragma once

#include "account/SecretStore.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace mr {

class SerialQueue;

// The session's secrets (access and refresh tokens, the device identifier) held in memory, with
// the secret store behind them: loaded once, then every read answers from memory and every change
// is written through to the store.
//
// Threads: made, loaded and destroyed on the main thread; read() may be called from any thread
// (the values sit under a lock) and never waits on the store. save() and remove() change the value
// at once and hand the write to the vault's own worker thread, which applies the writes one at a
// time in call order; a failed write is logged by the store and the value stays in memory. The
// load runs on that worker too, ahead of every later write, and loaded() comes on the main thread.
// The destructor waits for the writes handed over so far, at most its drain limit (an unlock
// prompt left unanswered at quit); what is still queued then is dropped, with one line logged.
class TokenVault : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kDrainLimit{10};

    explicit TokenVault(SecretStore& store, std::chrono::milliseconds drainLimit = kDrainLimit,
                        QObject* parent = nullptr);
    ~TokenVault() override;

    // Runs prepare(store) on the worker, then reads accounts there; emits loaded() once they are
    // in memory. An account saved or removed before the load ends keeps that newer value.
    void load(QStringList accounts, std::function<void(SecretStore&)> prepare);
    bool isLoaded() const;

    // The value in memory: absent when none was loaded or it was removed.
    std::optional<QString> read(const QString& account) const;
    void save(const QString& account, const QString& value);
    void remove(const QString& account);

    // Waits until every write handed over so far has been applied, at most limit (on any thread
    // but the worker's). True when they were.
    bool drain(std::chrono::milliseconds limit);

signals:
    void loaded();

private:
    struct State;
    void write(const QString& account, std::optional<QString> value);

    std::chrono::milliseconds drainLimit_;
    std::shared_ptr<State> state_;
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace mr
