/*
 * Checks how 48 kHz float samples become fixed-size frames of 16-bit PCM at a third of the rate,
 * without server or clock. Decimation and sample conversion are tested on small inputs worked out
 * by hand. The framer's output is then compared with decimateToPcm16 on the same input, so its
 * test relies on the first two.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Pcm16.h"
#include "transcription/LivePcmFramer.h"

namespace {

// Truncates toward zero without clamping, so inputs must lie within -1 to 1.
int16_t q(float x) { return static_cast<int16_t>(x * 32767.0f); }

}  // namespace

TEST(LivePcmFramerTest, DecimationWindowsAndBlockLengths) {
    struct Case {
        const char* name;
        std::vector<float> in;
        std::vector<int16_t> out;
    };
    // Output k averages inputs 3k - 1 to 3k + 1; the first window has no sample before s0 and
    // averages two. In the last case s5 belongs to an unfinished window and must not count.
    const std::vector<Case> cases = {
        {"two samples give nothing", {0.5f, 0.5f}, {}},
        {"three samples: mean of the first two", {0.2f, 0.4f, 0.9f}, {q((0.2f + 0.4f) * 0.5f)}},
        {"five samples: still one", {0.2f, 0.4f, 0.9f, 0.9f, 0.9f}, {q((0.2f + 0.4f) * 0.5f)}},
        {"six samples: second window is s2..s4",
         {0.1f, 0.3f, 0.3f, 0.6f, 0.9f, -1.0f},
         {q((0.1f + 0.3f) * 0.5f), q((0.3f + 0.6f + 0.9f) / 3.0f)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pcm16Samples(mr::decimateToPcm16(c.in)), c.out);
    }
    EXPECT_EQ(mr::decimateToPcm16(std::vector<float>(4800, 0.f)).size(), 3200);
    EXPECT_EQ(mr::decimateToPcm16(std::vector<float>(4801, 0.f)).size(), 3200);
}

TEST(LivePcmFramerTest, SampleConversionClampsTruncatesAndNeverReachesMinimum) {
    struct Case {
        float in;
        int16_t out;
    };
    // 0.99999 * 32767 is about 32766.7 and is cut to 32766, not rounded. NaN comes out as full
    // positive scale.
    const std::vector<Case> cases = {
        {1.5f, 32767},     {1.0f, 32767},   {-1.0f, -32767}, {-3.0f, -32767},
        {0.5f, 16383},     {-0.5f, -16383}, {0.0f, 0},       {std::numeric_limits<float>::quiet_NaN(), 32767},
        {0.99999f, 32766},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(mr::pcm16Sample(c.in), c.out);
    }
    // Little-endian on the wire.
    const QByteArray bytes = mr::decimateToPcm16(std::vector<float>{0.5f, 0.5f, 0.5f});
    ASSERT_EQ(bytes.size(), 2);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 16383 & 0xff);
    EXPECT_EQ(static_cast<uint8_t>(bytes[1]), 16383 >> 8);
}

TEST(LivePcmFramerTest, FramesAreExactlyOneHundredTwentyMillisecondsAndLeftoversWait) {
    mr::LivePcmFramer framer;
    std::vector<QByteArray> sent;
    auto send = [&](const QByteArray& f) { sent.push_back(f); };
    const std::vector<float> block(4800, 0.25f);  // 1600 samples, 3200 bytes

    framer.append(block, send);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(framer.pendingBytes(), 3200);

    framer.append(block, send);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), mr::LivePcmFramer::kFrameBytes);
    // 6400 bytes minus one frame of 3840.
    EXPECT_EQ(framer.pendingBytes(), 2560);

    // Bytes keep their order across frame boundaries.
    framer.clear();
    sent.clear();
    std::vector<float> ramp;
    // 11550 samples give 7700 bytes: two frames and 20 bytes left over. The ramp repeats every 200
    // output samples, which does not divide 1920, so the two frames differ and a swap would show.
    for (int i = 0; i < 3 * 1920 * 2 + 30; ++i) ramp.push_back(static_cast<float>(i % 600) / 1000.0f);
    framer.append(ramp, send);
    ASSERT_EQ(sent.size(), 2u);
    const QByteArray all = mr::decimateToPcm16(ramp);
    EXPECT_EQ(sent[0] + sent[1], all.left(2 * mr::LivePcmFramer::kFrameBytes));
    EXPECT_EQ(framer.pendingBytes(), all.size() - 2 * mr::LivePcmFramer::kFrameBytes);
}
