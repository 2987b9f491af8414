#pragma once
// Helpers for the engine's tests: a log of lines and updates, the reports and meters among the
// updates, and for the real sound server real-time waits that keep the main thread's event loop
// turning and tone analysis of a WAV stretch.

#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <expected>

#include <chrono>
#include <cmath>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "capture/AudioEngine.h"
#include "platform/Log.h"
#include "support/WavReader.h"

namespace mr::enginetest {

using namespace std::chrono_literals;

using SteadyClock = std::chrono::steady_clock;

// Keeps the main thread's event loop turning while real time passes.
inline void runFor(std::chrono::milliseconds duration) {
    const auto until = SteadyClock::now() + duration;
    while (SteadyClock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(5ms);
    }
}

template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout) {
    const auto until = SteadyClock::now() + timeout;
    while (!pred()) {
        if (SteadyClock::now() >= until) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

inline double seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

// Amplitude of one frequency in a stretch of samples.
inline double amplitudeAt(std::span<const float> samples, double frequency) {
    return 2.0 * std::sqrt(test::goertzelPower(samples, 48000.0, frequency));
}

inline std::span<const float> secondsOf(const test::WavContents& wav, double from, double to) {
    const auto a = size_t(std::max(0.0, from) * 48000.0);
    const auto b = std::min(wav.samples.size(), size_t(to * 48000.0));
    return a < b ? std::span<const float>(wav.samples).subspan(a, b - a) : std::span<const float>();
}

// Log lines and engine updates, gathered from any thread.
class EngineLog {
public:
    EngineLog() {
        previous_ = setLogTap([this](const QString& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~EngineLog() { setLogTap(previous_); }

    AudioEngine::UpdateCallback callback() {
        return [this](const AudioEngineUpdate& u) {
            std::lock_guard lock(mutex_);
            updates_.push_back(u);
        };
    }
    std::vector<QString> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<QString> linesWith(const QString& part) {
        std::vector<QString> out;
        for (const auto& l : lines()) {
            if (l.contains(part)) out.push_back(l);
        }
        return out;
    }
    bool hasLine(const QString& part) { return !linesWith(part).empty(); }
    std::vector<AudioEngineUpdate> updates() {
        std::lock_guard lock(mutex_);
        return updates_;
    }
    // Hands the updates so far over and forgets them.
    std::vector<AudioEngineUpdate> takeUpdates() {
        std::lock_guard lock(mutex_);
        return std::exchange(updates_, {});
    }
    void clearLines() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    bool anyFatal() {
        for (const auto& u : updates()) {
            if (u.as<AudioEngineUpdate::FatalError>()) return true;
        }
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<QString> lines_;
    std::vector<AudioEngineUpdate> updates_;
    LogTap previous_;
};

// The updates other than meters, and the meters alone.
inline std::vector<AudioEngineUpdate> reportsOf(const std::vector<AudioEngineUpdate>& updates) {
    std::vector<AudioEngineUpdate> out;
    for (const auto& u : updates) {
        if (!u.as<AudioEngineUpdate::Meters>()) out.push_back(u);
    }
    return out;
}
inline std::vector<AudioMeters> metersOf(const std::vector<AudioEngineUpdate>& updates) {
    std::vector<AudioMeters> out;
    for (const auto& u : updates) {
        if (const auto* m = u.as<AudioEngineUpdate::Meters>()) out.push_back(m->meters);
    }
    return out;
}

inline QString describe(const std::expected<void, AudioEngineError>& r) { return r ? QString() : r.error().message(); }


}  // namespace mr::enginetest
