// The DFT against a direct O(n^2) transform in double precision, its lengths, its failures and its
// real-time behaviour.
#include <Accelerate/Accelerate.hpp>

#include <BrumeTest/RealtimeGuard.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace platform::accelerate {
namespace {

// Checks the transform two ways: random input is compared with a double-precision sum worked out
// here, and simple signals with results known in advance. Each test gets its setup through
// makeForward, whose owning pointer destroys the setup at scope end, and then passes separate real
// and imaginary arrays to the execute call. The remaining tests cover which setups are refused,
// how injected failures are used up, and execution inside the real-time guard.
struct SetupDelete {
    void operator()(DFTSetupObject* setup) const noexcept { vDSP_DFT_DestroySetup(setup); }
};
using Setup = std::unique_ptr<DFTSetupObject, SetupDelete>;

// A refused request gives an empty Setup, which tests false; unique_ptr doesn't run its deleter on
// null.
Setup makeForward(std::size_t length) { return Setup{vDSP_DFT_zop_CreateSetup(nullptr, length, DFTDirection::forward)}; }

std::vector<std::complex<double>> directDFT(const std::vector<float>& re, const std::vector<float>& im) {
    const std::size_t n = re.size();
    std::vector<std::complex<double>> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::complex<double> sum;
        for (std::size_t j = 0; j < n; ++j) {
            // The index product is reduced first, so the angle stays exact for large n.
            const double angle = -2.0 * std::numbers::pi * static_cast<double>((k * j) % n) / static_cast<double>(n);
            sum += std::complex<double>(static_cast<double>(re[j]), static_cast<double>(im[j])) * std::polar(1.0, angle);
        }
        out[k] = sum;
    }
    return out;
}

TEST(DFT, MatchesTheDirectTransformAtEveryLengthFamily) {
    std::mt19937 random(20240611);
    std::uniform_real_distribution<float> sample(-1.0F, 1.0F);
    // The lengths are powers of two times 1, 3, 5 or 15: 12 is 4 * 3, 40 is 8 * 5, 960 is 64 * 15.
    for (const std::size_t n : {1u, 2u, 12u, 40u, 120u, 960u, 2048u, 1920u}) {
        SCOPED_TRACE(n);
        const auto setup = makeForward(n);
        ASSERT_TRUE(setup);
        std::vector<float> re(n), im(n), outRe(n, NAN), outIm(n, NAN);
        for (std::size_t i = 0; i < n; ++i) {
            re[i] = sample(random);
            im[i] = sample(random);
        }
        vDSP_DFT_Execute(setup.get(), re.data(), im.data(), outRe.data(), outIm.data());
        const auto expected = directDFT(re, im);
        double largestError = 0.0;
        double largestMagnitude = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            largestError = std::max(largestError, std::abs(std::complex<double>(static_cast<double>(outRe[k]), static_cast<double>(outIm[k])) - expected[k]));
            largestMagnitude = std::max(largestMagnitude, std::abs(expected[k]));
        }
        // The worst error is measured against the largest expected bin, so the bound holds across
        // lengths and near-zero bins don't inflate it.
        EXPECT_LT(largestError / largestMagnitude, 1e-4);
    }
}

TEST(DFT, IsUnnormalisedAndMayWriteOverItsInput) {
    // A full-scale cosine on bin 64 of 2048 puts n/2 into bins 64 and 2048 - 64, nothing elsewhere.
    constexpr std::size_t n = 2048;
    const auto setup = makeForward(n);
    ASSERT_TRUE(setup);
    std::vector<float> re(n), im(n, 0.0F);
    for (std::size_t i = 0; i < n; ++i) {
        // A real cosine is half the sum of two opposite exponentials, so each of its two bins gets
        // 2048 / 2 = 1024, at 64 and 1984.
        re[i] = static_cast<float>(std::cos(2.0 * std::numbers::pi * 64.0 * static_cast<double>(i) / n));
    }
    vDSP_DFT_Execute(setup.get(), re.data(), im.data(), re.data(), im.data());
    for (std::size_t k = 0; k < n; ++k) {
        const double expected = (k == 64 || k == n - 64) ? n / 2.0 : 0.0;
        ASSERT_NEAR(re[k], expected, 1e-2) << k;
        ASSERT_NEAR(im[k], 0.0, 1e-2) << k;
    }
}

TEST(DFT, OnlyForwardSetupsOfTheSupportedLengthsAreMade) {
    // Refused are zero, lengths with another prime factor such as 7, and repeated odd factors: 9
    // is 3 * 3, 45 is 9 * 5.
    for (const std::size_t n : {0u, 7u, 9u, 25u, 45u, 2047u, 2049u}) {
        EXPECT_FALSE(makeForward(n)) << n;
    }
    for (const std::size_t n : {6u, 10u, 30u, 4096u, 3u << 10, 15u << 7}) {
        EXPECT_TRUE(makeForward(n)) << n;
    }
    EXPECT_EQ(vDSP_DFT_zop_CreateSetup(nullptr, 2048, DFTDirection::inverse), nullptr);
    vDSP_DFT_DestroySetup(nullptr);
}

TEST(DFT, InjectedFailuresTakeTheNextSetupsOnly) {
    test::failNextDFTSetups(2);
    EXPECT_FALSE(makeForward(2048));
    EXPECT_FALSE(makeForward(2048));
    EXPECT_TRUE(makeForward(2048));
    test::failNextDFTSetups(1);
    // The new count replaces the pending one instead of adding to it, so the next setup succeeds.
    test::failNextDFTSetups(0);
    EXPECT_TRUE(makeForward(2048));
}

TEST(DFT, ExecutingIsRealtimeSafe) {
    constexpr std::size_t n = 2048;
    const auto setup = makeForward(n);
    ASSERT_TRUE(setup);
    std::vector<float> re(n, 0.25F), im(n, 0.0F), outRe(n), outIm(n);
    // The setup and the arrays are made before the guarded block, leaving only the execute calls
    // inside it.
    EXPECT_REALTIME_SAFE(for (int i = 0; i < 10; ++i) {
        vDSP_DFT_Execute(setup.get(), re.data(), im.data(), outRe.data(), outIm.data());
    });
    // Bin 0 is the plain sum of the input: 2048 * 0.25 = 512.
    EXPECT_FLOAT_EQ(outRe[0], 512.0F);
}

}  // namespace
}  // namespace platform::accelerate
