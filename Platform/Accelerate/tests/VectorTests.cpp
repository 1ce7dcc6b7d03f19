// The element-wise product and the maximum magnitude, with strides and the non-finite cases the peak
// rule depends on.
#include <Accelerate/Accelerate.hpp>

#include <BrumeTest/RealtimeGuard.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace platform::accelerate {
namespace {

// Checks the two vector routines against small hand-worked inputs, then against blocks long enough
// for the SSE loop where it is compiled in. For the maximum, a NaN anywhere among the visited
// elements must make the result NaN, while an infinity counts as an ordinary largest value.
// Strides, zero lengths and use inside the real-time guard are covered as well.
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

TEST(Vector, MaxMagnitudeTable) {
    struct Case {
        std::vector<float> samples;
        float expected;  // NaN means "not a number"
    };
    const Case cases[] = {
        {{}, 0.0F},
        {{-0.0F}, 0.0F},
        {{0.5F, -3.0F, 2.0F}, 3.0F},
        {{1.0F, -inf, 2.0F}, inf},
        {{inf}, inf},
        {{nan, 5.0F}, nan},
        {{5.0F, nan}, nan},
        {{-inf, nan, 1.0F}, nan},
        {{1e-45F, -1e-45F}, 1e-45F},
    };
    for (const auto& c : cases) {
        // No magnitude is negative, so the empty case passes only if the call really writes 0.
        float result = -1.0F;
        vDSP_maxmgv(c.samples.data(), 1, &result, c.samples.size());
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(result)) << testing::PrintToString(c.samples);
        } else {
            EXPECT_EQ(result, c.expected) << testing::PrintToString(c.samples);
            // -0.0F compares equal to 0.0F, so the sign needs its own check.
            EXPECT_FALSE(std::signbit(result));
        }
    }
}

// Long blocks take the wide path and its scalar tail: the largest magnitude or a NaN counts wherever it sits.
TEST(Vector, MaxMagnitudeFindsEveryPositionOfLongBlocks) {
    // With blocks of 16, these leave tails of 0, 1, 15, 15 and 3 elements.
    for (const std::size_t n : {16u, 17u, 31u, 47u, 4099u}) {
        for (std::size_t at = 0; at < n; at += (n > 64 ? 511 : 1)) {
            std::vector<float> samples(n);
            for (std::size_t i = 0; i < n; ++i) {
                // Background magnitudes are 0, 0.25 or 0.5, so the planted -7 is the sole maximum.
                samples[i] = (i % 2 == 0 ? 0.25F : -0.25F) * static_cast<float>(i % 3);
            }
            samples[at] = -7.0F;
            float result = 0.0F;
            vDSP_maxmgv(samples.data(), 1, &result, n);
            EXPECT_EQ(result, 7.0F) << n << " " << at;
            samples[at] = nan;
            vDSP_maxmgv(samples.data(), 1, &result, n);
            EXPECT_TRUE(std::isnan(result)) << n << " " << at;
        }
    }
}

TEST(Vector, StridesPickTheElementsAndMayRunBackwards) {
    const std::vector<float> samples{1.0F, -9.0F, -2.0F, nan, 3.0F, 100.0F};
    float result = 0.0F;
    vDSP_maxmgv(samples.data(), 2, &result, 3);  // 1, -2, 3
    EXPECT_EQ(result, 3.0F);
    // Starting at index 4 and stepping by -2 visits 4, 2 and 0, missing the NaN at 3 and the 100
    // at 5.
    vDSP_maxmgv(samples.data() + 4, -2, &result, 3);  // 3, -2, 1
    EXPECT_EQ(result, 3.0F);

    const std::vector<float> a{1.0F, 2.0F, 3.0F, 4.0F};
    const std::vector<float> b{10.0F, 20.0F, 30.0F, 40.0F};
    std::vector<float> c(8, 0.0F);
    // b is read from its last element back: 1 * 40, 2 * 30, 3 * 20, 4 * 10. The output stride of 2
    // must leave the odd slots at zero.
    vDSP_vmul(a.data(), 1, b.data() + 3, -1, c.data(), 2, 4);
    EXPECT_EQ(c, (std::vector<float>{40.0F, 0.0F, 60.0F, 0.0F, 60.0F, 0.0F, 40.0F, 0.0F}));
    vDSP_vmul(a.data(), 1, b.data(), 1, c.data(), 1, 0);  // nothing
    EXPECT_EQ(c[0], 40.0F);
}

TEST(Vector, ProductsAndMaximaAreRealtimeSafe) {
    std::vector<float> a(4096, 0.5F), b(4096, -2.0F), c(4096);
    float peak = 0.0F;
    EXPECT_REALTIME_SAFE({
        vDSP_vmul(a.data(), 1, b.data(), 1, c.data(), 1, c.size());
        vDSP_maxmgv(c.data(), 1, &peak, c.size());
    });
    // Each product is 0.5 * -2 = -1, whose magnitude is 1.
    EXPECT_EQ(peak, 1.0F);
}

}  // namespace
}  // namespace platform::accelerate
