#pragma once

#include <span>
#include <vector>

namespace mr {

// Envelopes and smoothed gains carried from one mixed block to the next.
struct AGCState {
    float micRMS = 0.0f;
    float sysRMS = 0.0f;
    float micGainSmoothed = 1.0f;
    float sysGainSmoothed = 1.0f;

    bool operator==(const AGCState&) const = default;
};

struct AGCMixResult {
    AGCState state;
    std::vector<float> samples;
};

// Mixes equal-length microphone and system blocks with gain control, ducking and
// the soft knee. Unequal lengths are a programming error (the caller pads).
AGCMixResult agcMix(std::span<const float> mic, std::span<const float> system, bool duck, const AGCState& state);

// Continuous soft knee: |x| <= 0.92 unchanged, above it approaches 1.0 without reaching it.
float softClip(float x);

}  // namespace mr
