// The colour conversion of unscaled screen frames against known colours and
// against libswscale's own conversion.
#include "platform/ScreenFrameSource.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace mr {
namespace {

// Output buffers for one 4:2:0 picture: a full luma plane and two chroma planes of half width and
// half height, without row padding. Width and height must be even. A 4x2 picture has 8 luma bytes,
// 2 bytes in each chroma plane and strides 4, 2, 2.
struct Planes {
    Planes(int w, int h) : y(size_t(w * h)), u(size_t(w * h / 4)), v(size_t(w * h / 4)), stride{w, w / 2, w / 2} {}
    // Refills the pointers on each call, so they refer to this object's own vectors even after it
    // was copied.
    uint8_t* const* data() {
        ptrs[0] = y.data();
        ptrs[1] = u.data();
        ptrs[2] = v.data();
        return ptrs;
    }
    std::vector<uint8_t> y, u, v;
    int stride[3];
    uint8_t* ptrs[3] = {};
};

// A picture of one colour, stored as blue, green, red, pad in memory.
std::vector<uint8_t> solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> px(size_t(w * h * 4));
    for (size_t i = 0; i < px.size(); i += 4) {
        px[i] = b;
        px[i + 1] = g;
        px[i + 2] = r;
        px[i + 3] = 0x5a;  // the pad byte carries nothing
    }
    return px;
}

TEST(BgrxToYuv420Test, KnownColoursInLimitedRange) {
    struct Case {
        const char* name;
        uint8_t r, g, b;
        int y, u, v;
    };
    // Limited range puts black at luma 16 and white at 235, with 128 as neutral chroma. Grey 128
    // gives 16 + 219 * 128 / 255, about 126.
    const Case cases[] = {
        {"black", 0, 0, 0, 16, 128, 128},   {"white", 255, 255, 255, 235, 128, 128},
        {"red", 255, 0, 0, 82, 90, 240},    {"green", 0, 255, 0, 145, 54, 34},
        {"blue", 0, 0, 255, 41, 240, 110},  {"grey", 128, 128, 128, 126, 128, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto px = solid(4, 2, c.r, c.g, c.b);
        Planes out(4, 2);
        bgrxToYuv420(px.data(), 16, 4, 2, out.data(), out.stride);
        // First and last of the 8 luma samples, then the second chroma block, so the end of the
        // rows is covered too.
        EXPECT_NEAR(out.y[0], c.y, 1);
        EXPECT_NEAR(out.y[7], c.y, 1);
        EXPECT_NEAR(out.u[1], c.u, 1);
        EXPECT_NEAR(out.v[1], c.v, 1);
    }
}

TEST(BgrxToYuv420Test, MatchesTheScalerOnAPictureAndAveragesChromaBlocks) {
    constexpr int w = 320, h = 180;
    std::vector<uint8_t> px(size_t(w * h * 4));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[size_t((y * w + x) * 4)];
            // Blue rises along x and green along y, while red runs diagonally and wraps at 256, so
            // the channels vary independently.
            p[0] = uint8_t(x * 255 / w);
            p[1] = uint8_t(y * 255 / h);
            p[2] = uint8_t((x + 2 * y) % 256);
        }
    Planes ours(w, h), theirs(w, h);
    bgrxToYuv420(px.data(), w * 4, w, h, ours.data(), ours.stride);
    // Source and target sizes are equal, so the comparison is about colour conversion and chroma
    // averaging, not scaling.
    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_BGR0, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                     nullptr, nullptr);
    ASSERT_NE(sws, nullptr);
    const uint8_t* src[1] = {px.data()};
    const int srcStride[1] = {w * 4};
    sws_scale(sws, src, srcStride, 0, h, theirs.data(), theirs.stride);
    sws_freeContext(sws);
    int worstY = 0, worstC = 0;
    for (size_t i = 0; i < ours.y.size(); ++i) worstY = std::max(worstY, std::abs(ours.y[i] - theirs.y[i]));
    // Away from the one sharp edge of the pattern (red wraps from 255 to 0).
    for (int cy = 0; cy < h / 2; ++cy)
        for (int cx = 0; cx < w / 2; ++cx) {
            const int x = 2 * cx, y = 2 * cy;
            // A block holds red v to v + 3, so v = 254 mixes 254 and 255 with 0 and 1. There the
            // averaging method outweighs the colour arithmetic, so such blocks are left out.
            if ((x + 2 * y) % 256 > 250 || (x + 2 * y) % 256 < 6) continue;
            const size_t i = size_t(cy * (w / 2) + cx);
            worstC = std::max({worstC, std::abs(ours.u[i] - theirs.u[i]), std::abs(ours.v[i] - theirs.v[i])});
        }
    EXPECT_LE(worstY, 1);
    EXPECT_LE(worstC, 2);

    // A 2x2 block of red and blue halves gives the colour between them.
    std::vector<uint8_t> split = solid(2, 2, 255, 0, 0);
    // Pixels take 4 bytes, so offsets 4 and 12 are the right-hand pixels of the two rows.
    split[4] = 255, split[5] = 0, split[6] = 0;     // top right blue
    split[12] = 255, split[13] = 0, split[14] = 0;  // bottom right blue
    Planes mixed(2, 2);
    bgrxToYuv420(split.data(), 8, 2, 2, mixed.data(), mixed.stride);
    // Expected U is (90 + 240) / 2 = 165 and V is 175; taking one pixel instead of the average
    // would give 90 or 240 for U.
    EXPECT_NEAR(mixed.u[0], (90 + 240) / 2, 1);
    EXPECT_NEAR(mixed.v[0], (240 + 110) / 2, 1);
}

}  // namespace
}  // namespace mr
