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

// A tone's amplitude and phase in consecutive windows of a stretch, each measured against a
// reference at the stretch's own sample clock: a tone written without a gap or a shift keeps one
// phase from window to window. Windows of 25 ms hold whole periods of 1000 Hz and 440 Hz, so
// a steady tone of the other frequency adds nothing.
struct ToneWindow {
    double at = 0.0;  // seconds from the stretch's start
    double amplitude = 0.0;
    double phase = 0.0;  // radians
};
inline std::vector<ToneWindow> toneWindows(std::span<const float> samples, double frequency, size_t window = 1200) {
    std::vector<ToneWindow> out;
    const double w = 2.0 * M_PI * frequency / 48000.0;
    for (size_t at = 0; at + window <= samples.size(); at += window) {
        double re = 0.0, im = 0.0;
        for (size_t i = at; i < at + window; ++i) {
            re += samples[i] * std::cos(w * double(i));
            im -= samples[i] * std::sin(w * double(i));
        }
        out.push_back({double(at) / 48000.0, 2.0 * std::hypot(re, im) / double(window), std::atan2(im, re)});
    }
    return out;
}

// Where a tone breaks: a window whose phase moved by more than maxJump from the previous one,
// or whose amplitude fell below minAmplitude (a gap). Times in seconds from the stretch's start.
struct ToneBreaks {
    std::vector<double> jumps;
    std::vector<double> gaps;
    double largestJump = 0.0;
    bool clean() const { return jumps.empty() && gaps.empty(); }
};
inline ToneBreaks toneBreaks(std::span<const float> samples, double frequency, double maxJump, double minAmplitude) {
    ToneBreaks breaks;
    const std::vector<ToneWindow> windows = toneWindows(samples, frequency);
    for (size_t k = 0; k < windows.size(); ++k) {
        if (windows[k].amplitude < minAmplitude) {
            breaks.gaps.push_back(windows[k].at);
            continue;
        }
        if (k == 0 || windows[k - 1].amplitude < minAmplitude) continue;
        const double jump = std::abs(std::remainder(windows[k].phase - windows[k - 1].phase, 2.0 * M_PI));
        breaks.largestJump = std::max(breaks.largestJump, jump);
        if (jump > maxJump) breaks.jumps.push_back(windows[k].at);
    }
    return breaks;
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
