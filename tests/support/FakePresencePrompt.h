#pragma once

// A user-presence prompt that answers as the test says: confirm or cancel on the
// next turn of the event loop, or hold the question until answer() is called.

#include "account/PasskeyManager.h"

#include <QList>
#include <QTimer>

#include <functional>
#include <map>

namespace mr::test {

class FakePresencePrompt : public UserPresencePrompt {
public:
    enum class Mode { confirm, cancel, hold };
    Mode mode = Mode::confirm;
    QList<PresenceRequest> asked;
    QList<quint64> dismissed;

    void ask(quint64 ceremony, const PresenceRequest& request, std::function<void(bool)> done) override {
        asked.append(request);
        if (mode == Mode::hold) {
            held_[ceremony] = std::move(done);
            return;
        }
        const bool confirmed = mode == Mode::confirm;
        QTimer::singleShot(0, [done = std::move(done), confirmed] { done(confirmed); });
    }
    void dismiss(quint64 ceremony) override { dismissed.append(ceremony); }

    // Answers a held question (the late answer of a dismissed prompt included).
    void answer(quint64 ceremony, bool confirmed) {
        auto it = held_.find(ceremony);
        if (it == held_.end()) return;
        auto done = std::move(it->second);
        held_.erase(it);
        done(confirmed);
    }
    QList<quint64> heldCeremonies() const {
        QList<quint64> ids;
        for (const auto& [id, done] : held_) ids.append(id);
        return ids;
    }

private:
    std::map<quint64, std::function<void(bool)>> held_;
};

}  // namespace mr::test
