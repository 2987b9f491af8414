#pragma once

#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "capture/AudioEngine.h"

namespace mr {

// Reaches the engine's internal state on its queue (one definition for the whole test program).
struct AudioEngineTestAccess {
    static void setStreamMicrophone(AudioEngine& e, bool enabled, float latestMic, float latestSCMic) {
        e.audioQueue().postAndWait([&] {
            e.scMicCaptureEnabled = enabled;
            e.latestMicLevel = latestMic;
            e.latestSCMicLevel = latestSCMic;
        });
    }
    static std::vector<float> pickMicSource(AudioEngine& e, const AudioBuffer& block, std::span<const float> sc) {
        std::vector<float> out;
        e.audioQueue().postAndWait([&] { out = e.pickMicSource(block.frameLength(), block, sc); });
        return out;
    }
    // Samples waiting in the system-audio and stream-microphone rings.
    static int64_t systemRingCount(AudioEngine& e) {
        int64_t n = 0;
        e.audioQueue().postAndWait([&] { n = e.systemBuffer->count(); });
        return n;
    }
    static int64_t streamMicRingCount(AudioEngine& e) {
        int64_t n = 0;
        e.audioQueue().postAndWait([&] { n = e.scMicBuffer->count(); });
        return n;
    }
    static bool systemAudioActiveFlag(AudioEngine& e) {
        bool flag = false;
        e.audioQueue().postAndWait([&] { flag = e.systemAudioActiveFlag; });
        return flag;
    }
};

// Readable failure output for the reports.
inline void PrintTo(const AudioEngineUpdate& u, std::ostream* os) {
    if (const auto* a = u.as<AudioEngineUpdate::SystemAudioActive>()) {
        *os << "systemAudioActive(" << (a->active ? "true" : "false") << ")";
    } else if (const auto* e = u.as<AudioEngineUpdate::SystemAudioError>()) {
        *os << "systemAudioError(" << (e->error ? e->error->toStdString() : std::string("none")) << ")";
    } else if (const auto* f = u.as<AudioEngineUpdate::FatalError>()) {
        *os << "fatalError(" << f->message.toStdString() << ")";
    } else {
        *os << "update #" << u.value.index();
    }
}

}  // namespace mr
