#include "account/TokenVault.h"

#include "platform/Log.h"
#include "platform/SerialQueue.h"

#include <QHash>
#include <QMutex>
#include <QPointer>
#include <QSemaphore>
#include <QSet>

#include <atomic>
#include <vector>

namespace mr {

using namespace Qt::StringLiterals;

namespace {
const QString kQueueLabel = u"com.mirelvandost.recorder.keyring"_s;
const QString kWritesDroppedLine = u"⚠️ Secret store did not answer before quitting; the latest sign-in change was not saved"_s;
}  // namespace

// Shared with the worker's jobs, so that none of them touches the vault itself.
struct TokenVault::State {
    explicit State(SecretStore& s) : store(s) {}
    SecretStore& store;
    mutable QMutex mutex;
    QHash<QString, QString> values;  // an account without an entry has no value
    QSet<QString> changedWhileLoading;
    bool loaded = false;
    // Set when the vault went away with writes still queued: they are skipped.
    std::atomic<bool> abandoned{false};
};

TokenVault::TokenVault(SecretStore& store, std::chrono::milliseconds drainLimit, QObject* parent)
    : QObject(parent),
      drainLimit_(drainLimit),
      state_(std::make_shared<State>(store)),
      queue_(std::make_unique<SerialQueue>(kQueueLabel)) {}

TokenVault::~TokenVault() {
    if (drain(drainLimit_)) return;  // the queue joins its idle thread
    logLine(kWritesDroppedLine);
    state_->abandoned = true;
    // Joining would wait on the store for as long as it takes: the thread is left to the
    // process's end, still referenced so that it is not reported as a leak.
    static QMutex abandonedMutex;
    static auto* abandoned = new std::vector<SerialQueue*>();
    QMutexLocker lock(&abandonedMutex);
    abandoned->push_back(queue_.release());
}

void TokenVault::load(QStringList accounts, std::function<void(SecretStore&)> prepare) {
    QPointer<TokenVault> self(this);
    queue_->post([state = state_, accounts = std::move(accounts), prepare = std::move(prepare), self]() mutable {
        if (state->abandoned) return;
        if (prepare) prepare(state->store);
        QHash<QString, std::optional<QString>> read;
        for (const QString& account : accounts) read.insert(account, state->store.read(account));
        {
            QMutexLocker lock(&state->mutex);
            for (auto it = read.cbegin(); it != read.cend(); ++it) {
                if (state->changedWhileLoading.contains(it.key())) continue;
                if (it.value()) {
                    state->values.insert(it.key(), *it.value());
                } else {
                    state->values.remove(it.key());
                }
            }
            state->changedWhileLoading.clear();
            state->loaded = true;
        }
        postToMain([self] {
            if (self) emit self->loaded();
        });
    });
}

bool TokenVault::isLoaded() const {
    QMutexLocker lock(&state_->mutex);
    return state_->loaded;
}

std::optional<QString> TokenVault::read(const QString& account) const {
    QMutexLocker lock(&state_->mutex);
    const auto it = state_->values.constFind(account);
    if (it == state_->values.cend()) return std::nullopt;
    return *it;
}

void TokenVault::save(const QString& account, const QString& value) { write(account, value); }

void TokenVault::remove(const QString& account) { write(account, std::nullopt); }

void TokenVault::write(const QString& account, std::optional<QString> value) {
    {
        QMutexLocker lock(&state_->mutex);
        if (value) {
            state_->values.insert(account, *value);
        } else {
            state_->values.remove(account);
        }
        if (!state_->loaded) state_->changedWhileLoading.insert(account);
    }
    queue_->post([state = state_, account, value = std::move(value)] {
        if (state->abandoned) return;
        if (value) {
            state->store.save(account, *value);
        } else {
            state->store.remove(account);
        }
    });
}

bool TokenVault::drain(std::chrono::milliseconds limit) {
    // Shared: after a time-out the release still runs, later.
    auto done = std::make_shared<QSemaphore>();
    queue_->post([done] { done->release(); });
    return done->tryAcquire(1, int(limit.count()));
}

}  // namespace mr
