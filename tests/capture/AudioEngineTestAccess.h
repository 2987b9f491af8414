#pragma once

#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "capture/AudioEngine.h"

namespace mr {

// Reaches the engine's internal state on its queue (one definition for the whole test program).
struct AudioEngineTestAccess {
    // Samples waiting in the system-audio ring.
    static int64_t systemRingCount(AudioEngine& e) {
        int64_t n = 0;
        e.audioQueue().postAndWait([&] { n = e.systemBuffer_->count(); });
        return n;
    }
    static bool systemAudioActiveFlag(AudioEngine& e) {
        bool flag = false;
        e.audioQueue().postAndWait([&] { flag = e.systemAudioActiveFlag_; });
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
