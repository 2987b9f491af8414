/*
 * Checks the ring through write, read and count alone: a full ring gives up its oldest samples,
 * and a read removes what it returns and comes back short when less is stored. Samples are
 * consecutive ramp values, so a lost, repeated or reordered one shows as a wrong number. Worked
 * wrap cases come first, then a seeded random run against a plain deque.
 */
#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <random>
#include <vector>

#include "capture/AudioRingBuffer.h"

namespace {

using mr::AudioRingBuffer;

// The values stay far below 2^24, where floats still hold whole numbers exactly, so vectors can be
// compared without a tolerance.
std::vector<float> ramp(float first, size_t n) {
    std::vector<float> out(n);
    std::iota(out.begin(), out.end(), first);
    return out;
}

TEST(AudioRingBufferTest, OverfullWriteKeepsNewest) {
    AudioRingBuffer ring(96000);
    ring.write(ramp(0.0f, 96001));
    EXPECT_EQ(ring.count(), 96000);
    const auto got = ring.read(96000);
    EXPECT_EQ(got, ramp(1.0f, 96000));
    EXPECT_EQ(ring.count(), 0);
    EXPECT_TRUE(ring.read(1).empty());
}

TEST(AudioRingBufferTest, WrapsAroundAndReadsShort) {
    AudioRingBuffer ring(8);
    ring.write(ramp(0.0f, 6));
    EXPECT_EQ(ring.read(4), ramp(0.0f, 4));
    ring.write(ramp(6.0f, 5));  // occupies slots 6, 7, 0, 1, 2
    EXPECT_EQ(ring.count(), 7);
    EXPECT_EQ(ring.read(100), ramp(4.0f, 7));
    EXPECT_EQ(ring.count(), 0);
}

TEST(AudioRingBufferTest, OverwriteAcrossWrapDropsOldest) {
    AudioRingBuffer ring(5);
    ring.write(ramp(0.0f, 3));
    ring.write(ramp(3.0f, 4));  // 0 and 1 are overwritten
    EXPECT_EQ(ring.count(), 5);
    EXPECT_EQ(ring.read(2), ramp(2.0f, 2));
    // The ring holds 4, 5 and 6 here; writing 7 to 18 leaves only the last five, 14 to 18.
    ring.write(ramp(7.0f, 12));  // far more than fits, starting mid-ring
    EXPECT_EQ(ring.read(5), ramp(14.0f, 5));
}

TEST(AudioRingBufferTest, ReadOfNothingChangesNothing) {
    AudioRingBuffer ring(4);
    EXPECT_TRUE(ring.read(0).empty());
    EXPECT_TRUE(ring.read(3).empty());
    ring.write(ramp(1.0f, 3));
    EXPECT_TRUE(ring.read(0).empty());
    EXPECT_TRUE(ring.read(-2).empty());
    EXPECT_EQ(ring.count(), 3);
    ring.write({});
    EXPECT_EQ(ring.read(3), ramp(1.0f, 3));
}

// Chunked copies must behave exactly like writing and reading one sample at a time.
TEST(AudioRingBufferTest, MatchesSampleBySampleModel) {
    // Chunks of 0 to 30 against 11 slots give empty, wrapping and longer-than-the-ring writes.
    constexpr int64_t capacity = 11;
    AudioRingBuffer ring(capacity);
    std::deque<float> model;
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> size(0, 30);
    float next = 0.0f;
    for (int step = 0; step < 2000; ++step) {
        const int n = size(rng);
        if (rng() % 2 == 0) {
            const auto samples = ramp(next, size_t(n));
            next += float(n);
            ring.write(samples);
            for (float s : samples) {
                model.push_back(s);
                if (int64_t(model.size()) > capacity) model.pop_front();
            }
        } else {
            // Only the model's read is clamped; the ring gets the full n and has to shorten it
            // itself.
            const size_t k = std::min(model.size(), size_t(n));
            const std::vector<float> expected(model.begin(), model.begin() + k);
            model.erase(model.begin(), model.begin() + k);
            ASSERT_EQ(ring.read(n), expected) << "step " << step;
        }
        ASSERT_EQ(ring.count(), int64_t(model.size())) << "step " << step;
    }
}

}  // namespace
