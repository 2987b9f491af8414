#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "capture/AGCState.h"

namespace {

using mr::AGCState;
using mr::agcMix;
using mr::softClip;

struct MixCase {
    std::string name;
    float mic;  // constant level of the microphone block
    float sys;  // constant level of the system block
    bool duck;
    AGCState before;
    AGCState after;        // expected, worked out by hand
    float sample;          // expected mixed sample for a positive input sample
    size_t frames = 1000;  // not a multiple of any vector width, so tails are covered
};

// Both sources alternate in sign together, so their RMS equals the level and every
// output sample must be +sample or -sample.
std::vector<float> block(float level, size_t frames) {
    std::vector<float> out(frames);
    for (size_t i = 0; i < frames; ++i) out[i] = (i % 2 == 0) ? level : -level;
    return out;
}

void PrintTo(const MixCase& c, std::ostream* os) { *os << c.name; }

class AGCMixTable : public ::testing::TestWithParam<MixCase> {};

TEST_P(AGCMixTable, StateAndSamples) {
    const MixCase& c = GetParam();
    const auto mic = block(c.mic, c.frames);
    const auto sys = block(c.sys, c.frames);
    const auto result = agcMix(mic, sys, c.duck, c.before);

    constexpr float tol = 2e-6f;
    EXPECT_NEAR(result.state.micRMS, c.after.micRMS, tol);
    EXPECT_NEAR(result.state.sysRMS, c.after.sysRMS, tol);
    EXPECT_NEAR(result.state.micGainSmoothed, c.after.micGainSmoothed, tol);
    EXPECT_NEAR(result.state.sysGainSmoothed, c.after.sysGainSmoothed, tol);

    ASSERT_EQ(result.samples.size(), c.frames);
    for (size_t i = 0; i < c.frames; ++i) {
        const float expected = (i % 2 == 0) ? c.sample : -c.sample;
        ASSERT_NEAR(result.samples[i], expected, 1e-5f) << "sample " << i;
    }
}

// Gains: mic target 0.06/env in [0.5, 6], sys in [0.1, 2.5], smoothed 0.7 old + 0.3 target.
INSTANTIATE_TEST_SUITE_P(
    Mixer, AGCMixTable,
    ::testing::Values(
        // 0.1 mic from rest: env 0.3*0.1, target 2.0, gain 0.7 + 0.6.
        MixCase{"WorkedExample", 0.1f, 0.0f, true, {0, 0, 1, 1}, {0.03f, 0, 1.3f, 1}, 0.13f},
        MixCase{"EnvelopeRisesFromNonZero", 0.11f, 0.0f, true, {0.01f, 0, 1, 1}, {0.04f, 0, 1.15f, 1}, 0.1265f},
        // Falling: 0.95*0.2 + 0.05*0.1 = 0.195; target 0.31 clamps to 0.5.
        MixCase{"EnvelopeFallsAndMicGainClampsLow", 0.1f, 0.0f, true, {0.2f, 0, 1, 1}, {0.195f, 0, 0.85f, 1}, 0.085f},
        MixCase{"EnvelopeEqualToBlockStays", 0.1f, 0.0f, true, {0.1f, 0, 1, 1}, {0.1f, 0, 0.88f, 1}, 0.088f},
        // env 0.0015, target 40 clamps to 6.
        MixCase{"MicGainClampsHigh", 0.005f, 0.0f, true, {0, 0, 1, 1}, {0.0015f, 0, 2.5f, 1}, 0.0125f},
        // env 0.0003 is under the gate: the gain is kept.
        MixCase{"MicUnderGateKeepsGain", 0.001f, 0.0f, true, {0, 0, 2, 1}, {0.0003f, 0, 2.0f, 1}, 0.002f},
        MixCase{"SysGainClampsHigh", 0.0f, 0.005f, true, {0, 0, 1, 1}, {0, 0.0015f, 1, 1.45f}, 0.00725f},
        // env 0.8, target 0.075 clamps to 0.1; a silent mic leaves nothing to duck.
        MixCase{"SysGainClampsLow", 0.0f, 0.8f, true, {0, 0.8f, 1, 1}, {0, 0.8f, 1, 0.73f}, 0.584f},
        MixCase{"SysUnderGateKeepsGain", 0.0f, 0.001f, true, {0, 0, 1, 2}, {0, 0.0003f, 1, 2.0f}, 0.002f},
        // sysBlock 0.1 > 0.06, quiet mic: 2.5*0.005*0.45 + 1.3*0.1.
        MixCase{"DuckStrong", 0.005f, 0.1f, true, {0, 0, 1, 1}, {0.0015f, 0.03f, 2.5f, 1.3f}, 0.135625f},
        MixCase{"DuckFlagClearNoDucking", 0.005f, 0.1f, false, {0, 0, 1, 1}, {0.0015f, 0.03f, 2.5f, 1.3f}, 0.1425f},
        // sysBlock 0.05 in (0.03, 0.06]: 2.5*0.004*0.6 + 1.45*0.05.
        MixCase{"DuckMedium", 0.004f, 0.05f, true, {0, 0, 1, 1}, {0.0012f, 0.015f, 2.5f, 1.45f}, 0.0785f},
        // sysBlock 0.02 in (0.012, 0.03]: 2.5*0.004*0.75 + 1.45*0.02.
        MixCase{"DuckLight", 0.004f, 0.02f, true, {0, 0, 1, 1}, {0.0012f, 0.006f, 2.5f, 1.45f}, 0.0365f},
        // One frame keeps the block RMS exactly 0.012 (sqrt of a single square is exact).
        MixCase{"SystemAtThresholdNeverDucks", 0.004f, 0.012f, true, {0, 0, 1, 1}, {0.0012f, 0.0036f, 2.5f, 1.45f},
                0.0274f, 1},
        // 0.02 > 0.008 and 0.02 >= 0.45*0.04: the local speaker holds its own.
        MixCase{"ActiveMicIsNotDucked", 0.02f, 0.04f, true, {0, 0, 1, 1}, {0.006f, 0.012f, 2.5f, 1.45f}, 0.108f},
        // 0.01 > 0.008 but 0.01 < 0.018: still ducked, by 0.6.
        MixCase{"MicBelowShareOfSystemIsDucked", 0.01f, 0.04f, true, {0, 0, 1, 1}, {0.003f, 0.012f, 2.5f, 1.45f},
                0.073f},
        // Envelopes 0.05 each: (1.06*0.05 + 1.06*0.05) * 0.72; the mic is loud enough not to be ducked.
        MixCase{"BothActiveScaled", 0.05f, 0.05f, true, {0.05f, 0.05f, 1, 1}, {0.05f, 0.05f, 1.06f, 1.06f},
                0.07632f},
        MixCase{"DuckFlagClearNoScaling", 0.05f, 0.05f, false, {0.05f, 0.05f, 1, 1}, {0.05f, 0.05f, 1.06f, 1.06f},
                0.106f},
        // Block 0.6 rises env 0.5 -> 0.53; gain 0.7*2 + 0.15 = 1.55; 0.93 goes through the knee.
        MixCase{"LoudSumGoesThroughKnee", 0.6f, 0.0f, true, {0.5f, 0, 2, 1}, {0.53f, 0, 1.55f, 1}, 0.9299481f},
        // Nothing to measure: both envelopes fall, gains follow their clamped targets.
        MixCase{"EmptyBlockAdvancesState", 0.0f, 0.0f, true, {0.2f, 0.1f, 2, 1.5f},
                {0.19f, 0.095f, 1.55f, 1.2394737f}, 0.0f, 0}),
    [](const auto& info) { return info.param.name; });

TEST(AGCMixTest, SilenceAfterLoudBlocksDecaysEnvelopeAndGainClimbsThenHolds) {
    AGCState state;
    const auto loud = block(0.5f, 480);
    const std::vector<float> silence(480, 0.0f);
    // Long enough for the gain to settle on its lower clamp, so from here on it can only climb.
    for (int i = 0; i < 100; ++i) state = agcMix(loud, silence, true, state).state;
    ASSERT_GT(state.micRMS, 0.45f);
    ASSERT_NEAR(state.micGainSmoothed, 0.5f, 1e-6f);

    bool gated = false;
    for (int i = 0; i < 400; ++i) {
        const AGCState next = agcMix(silence, silence, true, state).state;
        EXPECT_FLOAT_EQ(next.micRMS, state.micRMS * 0.95f) << "block " << i;
        if (next.micRMS > 0.0005f) {
            EXPECT_GE(next.micGainSmoothed, state.micGainSmoothed) << "block " << i;
            EXPECT_LE(next.micGainSmoothed, 6.0f);
        } else {
            gated = true;
            EXPECT_EQ(next.micGainSmoothed, state.micGainSmoothed) << "block " << i;
        }
        state = next;
    }
    EXPECT_TRUE(gated);
    EXPECT_NEAR(state.micGainSmoothed, 6.0f, 1e-4f);
}

TEST(AGCMixTest, VaryingSamplesStayAligned) {
    // Sample values are position-dependent so a misaligned or overrun read would show.
    std::vector<float> mic(37), sys(37);
    for (size_t i = 0; i < mic.size(); ++i) {
        mic[i] = 0.001f * float(i);
        sys[i] = -0.0005f * float(i);
    }
    const auto result = agcMix(mic, sys, true, AGCState{});
    ASSERT_EQ(result.samples.size(), 37u);
    const float g = result.state.micGainSmoothed, s = result.state.sysGainSmoothed;
    for (size_t i = 0; i < mic.size(); ++i) EXPECT_NEAR(result.samples[i], g * mic[i] + s * sys[i], 1e-6f);
}

TEST(AGCMixDeathTest, UnequalLengthsAssertInDebug) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<float> mic(10, 0.1f), sys(4, 0.1f);
    // Release builds mix the missing system samples as silence instead of reading past the block.
    EXPECT_DEBUG_DEATH((void)agcMix(mic, sys, true, AGCState{}), "pads");
#ifdef NDEBUG
    const auto result = agcMix(mic, sys, true, AGCState{});
    ASSERT_EQ(result.samples.size(), mic.size());
    for (size_t i = 4; i < mic.size(); ++i) EXPECT_EQ(result.samples[i], result.samples[4]);
    EXPECT_GT(result.samples[0], result.samples[4]);
#endif
}

TEST(SoftClipTest, PassesUpToKneeUnchanged) {
    for (float x : {0.0f, 0.25f, -0.5f, 0.9f, 0.92f, -0.92f}) EXPECT_EQ(softClip(x), x);
}

TEST(SoftClipTest, KneeValues) {
    // 0.92 + 0.08 * tanh((x - 0.92) / 0.08)
    EXPECT_NEAR(softClip(0.93f), 0.9299481f, 1e-6f);
    EXPECT_NEAR(softClip(1.0f), 0.9809275f, 1e-6f);
    EXPECT_NEAR(softClip(-1.0f), -0.9809275f, 1e-6f);
}

TEST(SoftClipTest, ContinuousAroundKnee) {
    // Every float within 2000 steps of the knee: neighbours never jump more than the input step.
    float x = 0.92f;
    for (int i = 0; i < 2000; ++i) x = std::nextafter(x, 0.0f);
    float prevIn = x, prevOut = softClip(x);
    for (int i = 0; i < 4000; ++i) {
        const float in = std::nextafter(prevIn, 2.0f);
        const float out = softClip(in);
        ASSERT_LE(std::fabs(out - prevOut), (in - prevIn) * 1.0001f + 1e-7f) << "at " << in;
        prevIn = in;
        prevOut = out;
    }
}

TEST(SoftClipTest, MonotonicOddAndBelowFullScale) {
    float prev = softClip(0.0f);
    for (float x = 0.0f; x < 4.0f; x += 1.0f / 4096) {
        const float y = softClip(x);
        ASSERT_GE(y, prev) << "at " << x;
        ASSERT_LT(y, 1.0f) << "at " << x;
        ASSERT_LE(y - prev, 1.0f / 4096 + 1e-6f) << "jump at " << x;
        ASSERT_EQ(softClip(-x), -y) << "at " << x;
        prev = y;
    }
    for (float x : {10.0f, 1e6f, std::numeric_limits<float>::max(), std::numeric_limits<float>::infinity()}) {
        EXPECT_LT(softClip(x), 1.0f) << x;
        EXPECT_GT(softClip(-x), -1.0f) << x;
        EXPECT_GT(softClip(x), 0.9999f) << x;
    }
}

}  // namespace
