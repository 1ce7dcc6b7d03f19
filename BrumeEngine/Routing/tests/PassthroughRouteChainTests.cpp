// The pass-through chain: what it copies, what it refuses, and that it renders without allocating.
#include <Routing/PassthroughRouteChain.hpp>

#include <BrumeTest/RealtimeGuard.hpp>

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using brume::PassthroughRouteChain;

// Checks the chain's render by handing it lists of plane pointers and then reading the samples
// back through the vectors that own them. Input and output start with different fills, so an
// untouched sample can be told from a copied one. Planes hold 4097 samples, one more than the
// largest block accepted here, which leaves room to see a write past the requested count.
struct Planes {
    explicit Planes(std::size_t count, float fill) : data(count, std::vector<float>(4097, fill)) {
        for (auto& plane : data) {
            pointers.push_back(plane.data());
        }
    }
    std::vector<std::vector<float>> data;
    // These point into the heap storage of data, so a plane must not reallocate once they are
    // taken.
    std::vector<float*> pointers;
};

TEST(PassthroughRouteChain, CopiesEachPlaneForTheFrameCountAndRefusesMoreThanABlock) {
    struct Case {
        std::uint32_t frames;
        int status;
        std::size_t copied;  // samples of each plane that now hold the input
    };
    for (const Case& c : std::to_array<Case>({{0, 0, 0}, {1, 0, 1}, {512, 0, 512}, {4096, 0, 4096}, {4097, -50, 0}})) {
        Planes in(3, 1.0F);
        Planes out(3, -1.0F);
        // Refilling at the same size keeps the storage, so in.pointers[1] stays valid; the
        // distinct value exposes swapped planes.
        in.data[1].assign(4097, 2.0F);
        PassthroughRouteChain chain(3);
        int status = 0;
        EXPECT_REALTIME_SAFE(status = chain.render({in.pointers.data(), 3}, out.pointers, c.frames));
        EXPECT_EQ(status, c.status) << c.frames;
        for (std::size_t plane = 0; plane < 3; ++plane) {
            const float expected = plane == 1 ? 2.0F : 1.0F;
            for (std::size_t i = 0; i < 4097; ++i) {
                // For 512 frames, samples 0 to 511 hold the input and 512 onwards keep -1; a
                // refused 4097 leaves all at -1.
                ASSERT_EQ(out.data[plane][i], i < c.copied ? expected : -1.0F) << c.frames << " " << plane << " " << i;
            }
        }
    }
}

TEST(PassthroughRouteChain, CopiesOnlyItsOwnChannelsAndLeavesInPlacePlanesAlone) {
    Planes in(4, 3.0F);
    Planes out(4, 0.0F);
    // Plane 0 now reads and writes in.data[0], so its result is checked there and not in
    // out.data[0].
    out.pointers[0] = in.pointers[0];  // rendering in place
    PassthroughRouteChain chain(2);
    EXPECT_EQ(chain.render({in.pointers.data(), 4}, out.pointers, 64), 0);
    EXPECT_EQ(in.data[0][63], 3.0F);
    EXPECT_EQ(out.data[1][63], 3.0F);
    EXPECT_EQ(out.data[2][0], 0.0F);  // beyond the chain's width
    EXPECT_EQ(chain.latencyFrames(), 0U);
    EXPECT_EQ(chain.channels(), 2);
    EXPECT_EQ(chain.audioUnit(brume::UUID{}), nullptr);
    EXPECT_EQ(chain.auAudioUnit(brume::UUID{}), nullptr);
    EXPECT_NO_THROW(chain.prepare());
}

TEST(PassthroughRouteChain, ReadsNoFurtherThanThePlaneListsGo) {
    Planes in(1, 5.0F);
    Planes out(1, 0.0F);
    // Eight channels against one-entry lists: index 1 would already lie outside both.
    PassthroughRouteChain chain(8);
    EXPECT_EQ(chain.render({in.pointers.data(), 1}, out.pointers, 16), 0);
    EXPECT_EQ(out.data[0][15], 5.0F);
}

}  // namespace
