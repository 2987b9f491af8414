#include "capture/AGCState.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mr {

namespace {

constexpr float kRiseKeep = 0.7f;
constexpr float kRiseTake = 0.3f;
constexpr float kFallKeep = 0.95f;
// Taken as 1 - 0.95 in single precision so a constant block settles on the exact same value.
constexpr float kFallTake = 1.0f - kFallKeep;

constexpr float kTargetLevel = 0.06f;
constexpr float kGateLevel = 0.0005f;
constexpr float kMicGainMin = 0.5f;
constexpr float kMicGainMax = 6.0f;
constexpr float kSysGainMin = 0.1f;
constexpr float kSysGainMax = 2.5f;
constexpr float kGainKeep = 0.7f;
constexpr float kGainTake = 0.3f;

constexpr float kDuckSystemLevel = 0.012f;
constexpr float kMicSpeakingLevel = 0.008f;
constexpr float kMicDominanceRatio = 0.45f;
constexpr float kDuckStrongLevel = 0.06f;
constexpr float kDuckMediumLevel = 0.03f;
constexpr float kDuckStrong = 0.45f;
constexpr float kDuckMedium = 0.6f;
constexpr float kDuckLight = 0.75f;

constexpr float kBothActiveLevel = 0.01f;
constexpr float kBothActiveScale = 0.72f;

constexpr float kKneeStart = 0.92f;
constexpr double kKneeWidth = 0.08;

// Four-float vectors (SSE on x86-64, NEON on ARM) written out explicitly, so the two
// passes vectorise the same way at every optimisation level and the sums keep one
// fixed order in debug and release builds.
using Vec4 = float __attribute__((vector_size(16)));
using Mask4 = int32_t __attribute__((vector_size(16)));
constexpr std::size_t kWidth = 4;

inline Vec4 load4(const float* p) {
    Vec4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store4(float* p, Vec4 v) { std::memcpy(p, &v, sizeof v); }

inline float laneSum(Vec4 v) { return (v[0] + v[1]) + (v[2] + v[3]); }

float envelope(float old, float block) {
    if (old < block) {
        return kRiseKeep * old + kRiseTake * block;
    }
    return kFallKeep * old + kFallTake * block;
}

float smoothedGain(float env, float oldGain, float minGain, float maxGain) {
    const float target = env > kGateLevel ? std::clamp(kTargetLevel / env, minGain, maxGain) : oldGain;
    return kGainKeep * oldGain + kGainTake * target;
}

float duckFactor(bool duck, float micBlock, float sysBlock) {
    if (!duck || !(sysBlock > kDuckSystemLevel)) {
        return 1.0f;
    }
    if (micBlock > kMicSpeakingLevel && micBlock >= kMicDominanceRatio * sysBlock) {
        return 1.0f;
    }
    if (sysBlock > kDuckStrongLevel) {
        return kDuckStrong;
    }
    return sysBlock > kDuckMediumLevel ? kDuckMedium : kDuckLight;
}

// Sum of squares of a[0..n) and b[0..m), m <= n, in one pass. Two accumulators per
// source keep the adds out of a single dependency chain.
void sumSquares(const float* __restrict a, const float* __restrict b, std::size_t n, std::size_t m,
                float& sumA, float& sumB) {
    Vec4 a0 = {}, a1 = {}, b0 = {}, b1 = {};
    std::size_t i = 0;
    for (; i + 2 * kWidth <= m; i += 2 * kWidth) {
        const Vec4 xa0 = load4(a + i), xa1 = load4(a + i + kWidth);
        const Vec4 xb0 = load4(b + i), xb1 = load4(b + i + kWidth);
        a0 += xa0 * xa0;
        a1 += xa1 * xa1;
        b0 += xb0 * xb0;
        b1 += xb1 * xb1;
    }
    float tailA = 0.0f;
    float tailB = 0.0f;
    for (; i < m; ++i) {
        tailA += a[i] * a[i];
        tailB += b[i] * b[i];
    }
    for (; i < n; ++i) {
        tailA += a[i] * a[i];
    }
    sumA = laneSum(a0 + a1) + tailA;
    sumB = laneSum(b0 + b1) + tailB;
}

// out[i] = ((micGain * mic[i]) * duck + sysGain * sys[i]) * scale for i < m, without the
// system term beyond; returns whether any result lies past the knee, so the rare
// fix-up pass is skipped for ordinary blocks.
bool mixInto(float* __restrict out, const float* __restrict mic, const float* __restrict sys, std::size_t n,
             std::size_t m, float micGain, float duck, float sysGain, float scale) {
    Mask4 over = {};
    std::size_t i = 0;
    for (; i + kWidth <= m; i += kWidth) {
        const Vec4 x = ((micGain * load4(mic + i)) * duck + sysGain * load4(sys + i)) * scale;
        store4(out + i, x);
        over |= (x > kKneeStart) | (x < -kKneeStart);
    }
    bool overTail = false;
    for (; i < m; ++i) {
        const float x = ((micGain * mic[i]) * duck + sysGain * sys[i]) * scale;
        out[i] = x;
        overTail |= std::fabs(x) > kKneeStart;
    }
    for (; i < n; ++i) {
        const float x = ((micGain * mic[i]) * duck) * scale;
        out[i] = x;
        overTail |= std::fabs(x) > kKneeStart;
    }
    return overTail || (over[0] | over[1] | over[2] | over[3]) != 0;
}

}  // namespace

float softClip(float x) {
    if (!(std::fabs(x) > kKneeStart)) {
        return x;  // also lets NaN through untouched
    }
    const double magnitude = std::fabs(static_cast<double>(x));
    const double knee = static_cast<double>(kKneeStart) + kKneeWidth * std::tanh((magnitude - kKneeStart) / kKneeWidth);
    // Far up the knee the value rounds to 1.0f; keep it strictly below full scale.
    const float limited = std::min(static_cast<float>(knee), std::nextafter(1.0f, 0.0f));
    return std::copysign(limited, x);
}

AGCMixResult agcMix(std::span<const float> mic, std::span<const float> system, bool duck, const AGCState& state) {
    assert(mic.size() == system.size() && "agcMix: the caller pads the system block to the microphone block");
    const std::size_t n = mic.size();
    // In release builds a short system block counts as silence past its end; extra system samples are ignored.
    const std::size_t m = std::min(n, system.size());

    float micBlock = 0.0f;
    float sysBlock = 0.0f;
    if (n > 0) {
        float micSum = 0.0f;
        float sysSum = 0.0f;
        sumSquares(mic.data(), system.data(), n, m, micSum, sysSum);
        const float count = static_cast<float>(n);
        micBlock = std::sqrt(micSum / count);
        sysBlock = std::sqrt(sysSum / count);
    }

    AGCMixResult result;
    AGCState& next = result.state;
    next.micRMS = envelope(state.micRMS, micBlock);
    next.sysRMS = envelope(state.sysRMS, sysBlock);
    next.micGainSmoothed = smoothedGain(next.micRMS, state.micGainSmoothed, kMicGainMin, kMicGainMax);
    next.sysGainSmoothed = smoothedGain(next.sysRMS, state.sysGainSmoothed, kSysGainMin, kSysGainMax);

    const float d = duckFactor(duck, micBlock, sysBlock);
    const bool bothActive = duck && next.micRMS > kBothActiveLevel && next.sysRMS > kBothActiveLevel;
    // Multiplying by exactly 1.0f changes no sample, so the unscaled case shares the loop.
    const float scale = bothActive ? kBothActiveScale : 1.0f;

    result.samples.resize(n);
    float* out = result.samples.data();
    if (mixInto(out, mic.data(), system.data(), n, m, next.micGainSmoothed, d, next.sysGainSmoothed, scale)) {
        for (std::size_t i = 0; i < n; ++i) {
            if (std::fabs(out[i]) > kKneeStart) {
                out[i] = softClip(out[i]);
            }
        }
    }
    return result;
}

}  // namespace mr
