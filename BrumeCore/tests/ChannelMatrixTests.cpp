/*
 * Tests the routing a ChannelMatrix derives from two speaker lists, then the audio that apply
 * produces from it. The routing half compares taps, silent destinations and losslessness with
 * hand-written tables, in which taps run destination by destination and by rising source channel
 * within one. The audio half fills Planes with repeatable noise, passes their pointer tables to
 * apply and rebuilds the result one rounded operation at a time through mul and add. Samples are
 * compared exactly, so tap order matters there too: it is the order in which they are summed.
 */
#include "SpeakerPrinting.hpp"

#include <BrumeCore/ChannelMatrix.hpp>
#include <BrumeCore/SpeakerLayout.hpp>

#include <BrumeTest/RealtimeGuard.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <vector>

namespace brume {
// Google Test finds this by argument-dependent lookup, so it has to sit in the namespace of
// ChannelMatrix. A tap from channel 2 to channel 0 then appears in a failure as (2 -> 0 x
// 0.707107).
inline void PrintTo(const ChannelMatrix::Tap& tap, std::ostream* out) {
    *out << '(' << tap.source() << " -> " << tap.dest() << " x " << tap.gain() << ')';
}
}  // namespace brume

namespace {

using brume::ChannelMatrix;
using brume::Speaker;
using brume::SpeakerList;
using S = Speaker;
using Tap = ChannelMatrix::Tap;
namespace layout = brume::SpeakerLayout;

// Used both in the expected taps and in the recomputed sums; a value one bit off would shift those
// sums and fail the exact comparisons.
constexpr float k = 0.70710677f;
constexpr float halfK = 0x1.6a09e6p-2f;  // 0.5 x 0.70710677, exact

static_assert(k == 0x1.6a09e6p-1f, "the float nearest to the square root of one half");
// Halving a float lowers its exponent and leaves the mantissa alone, so 0.5 x k needs no rounding.
static_assert(halfK == 0.5f * k);

SpeakerList ringList() { return layout::ringSpeakers(16); }
const SpeakerList stereo{S::left, S::right};
const SpeakerList fivePointOne{S::left, S::right, S::center, S::lfe, S::sideLeft, S::sideRight};

// Sixteen taps from fifteen sources: center appears on both sides, lfe on neither. Gains are not
// scaled down for the number of channels, so eight sources at 1.0 add up to 1 + 7 x 0.7071, about
// 5.95.
TEST(ChannelMatrix, RingToStereoFoldsEverySideIntoItsChannelAndDropsLfe) {
    const ChannelMatrix matrix(ringList(), stereo);
    // Ring channels: 0 left, 1 right, 2 center, 3 lfe, 4/5 side, 6/7 rear, 8/9 top front, 10/11 top rear,
    // 12/13 wide, 14/15 top middle.
    const std::vector<Tap> expected{
        {0, 0, 1.0f}, {2, 0, k}, {4, 0, k}, {6, 0, k}, {8, 0, k}, {10, 0, k}, {12, 0, k}, {14, 0, k},
        {1, 1, 1.0f}, {2, 1, k}, {5, 1, k}, {7, 1, k}, {9, 1, k}, {11, 1, k}, {13, 1, k}, {15, 1, k},
    };
    EXPECT_EQ(matrix.taps(), expected);
    EXPECT_EQ(matrix.sourceChannels(), 16);
    EXPECT_EQ(matrix.destChannels(), 2);
    EXPECT_TRUE(matrix.silentDests().empty());
    // Two reasons, each enough alone: lfe is dropped, and both destinations sum several sources.
    EXPECT_FALSE(matrix.isLossless());
}

// Lossless in this table means that each labelled source arrives somewhere at gain 1.0 and no
// destination mixes two. Silent destinations do not spoil it: stereo into 5.1 leaves channels 2 to
// 5 empty and still counts. Dropping a labelled source does spoil it, as lfe into stereo shows,
// while an unlabelled source has nothing to lose and an empty source list passes trivially.
TEST(ChannelMatrix, SmallLayoutsAndTheirLosslessness) {
    struct Case {
        const char* name;
        SpeakerList from;
        SpeakerList to;
        std::vector<Tap> taps;
        // Destination channels without a tap, in rising order. No tap writes to them, so apply has
        // to clear them separately.
        std::vector<std::int64_t> silent;
        bool lossless;
    };
    // Stereo into mono halves both sides, so equal signals keep their level: 0.5 x 1 + 0.5 x 1 =
    // 1. Mono into stereo goes out at full gain on both sides. A repeated destination label
    // resolves to its first channel, so {left, left, right} leaves channel 1 silent; repeated
    // source labels are both kept and summed.
    const Case cases[] = {
        {"stereo to stereo", stereo, stereo, {{0, 0, 1.0f}, {1, 1, 1.0f}}, {}, true},
        {"mono to stereo", {S::mono}, stereo, {{0, 0, 1.0f}, {0, 1, 1.0f}}, {}, true},
        {"stereo to mono", stereo, {S::mono}, {{0, 0, 0.5f}, {1, 0, 0.5f}}, {}, false},
        {"mono to center", {S::mono}, {S::lfe, S::center}, {{0, 1, 1.0f}}, {0}, true},
        {"mono to nothing it knows", {S::mono}, {S::lfe}, {}, {0}, false},
        {"5.1 to stereo",
         fivePointOne,
         stereo,
         {{0, 0, 1.0f}, {2, 0, k}, {4, 0, k}, {1, 1, 1.0f}, {2, 1, k}, {5, 1, k}},
         {},
         false},
        // center reaches mono through left and right, each with its own 0.5.
        {"5.1 to mono",
         fivePointOne,
         {S::mono},
         {{0, 0, 0.5f}, {1, 0, 0.5f}, {2, 0, halfK}, {2, 0, halfK}, {4, 0, halfK}, {5, 0, halfK}},
         {},
         false},
        {"stereo to 5.1",
         stereo,
         fivePointOne,
         {{0, 0, 1.0f}, {1, 1, 1.0f}},
         {2, 3, 4, 5},
         true},
        {"reversed order", {S::right, S::left}, stereo, {{1, 0, 1.0f}, {0, 1, 1.0f}}, {}, true},
        {"unlabelled source channels are not dropped", {std::nullopt, S::left}, {S::left}, {{1, 0, 1.0f}}, {}, true},
        {"unlabelled destination channels stay silent", stereo, {S::left, std::nullopt, S::right},
         {{0, 0, 1.0f}, {1, 2, 1.0f}}, {1}, true},
        {"only the first of a duplicated destination", stereo, {S::left, S::left, S::right},
         {{0, 0, 1.0f}, {1, 2, 1.0f}}, {1}, true},
        {"two sources into one destination", {S::left, S::left}, stereo, {{0, 0, 1.0f}, {1, 0, 1.0f}}, {1}, false},
        {"lfe into stereo is dropped", {S::lfe}, stereo, {}, {0, 1}, false},
        {"empty source", {}, stereo, {}, {0, 1}, true},
        {"empty destination", stereo, {}, {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChannelMatrix matrix(c.from, c.to);
        EXPECT_EQ(matrix.taps(), c.taps);
        EXPECT_EQ(matrix.silentDests(), c.silent);
        EXPECT_EQ(matrix.isLossless(), c.lossless);
        // Unlabelled entries count as well: the totals are list sizes, not numbers of routed
        // channels.
        EXPECT_EQ(matrix.sourceChannels(), static_cast<std::int64_t>(c.from.size()));
        EXPECT_EQ(matrix.destChannels(), static_cast<std::int64_t>(c.to.size()));
    }
}

// A group counts only its members' direct routes: a member's own fallbacks are never followed, so
// every fallback gain is one factor of 0.70710677 (times 0.5 for a member that reaches mono).
TEST(ChannelMatrix, FallbackGroupsTakeDirectRoutesOnly) {
    struct Case {
        Speaker source;
        SpeakerList to;
        std::vector<Tap> taps;
    };
    // The first group with a route wins, wherever its speaker stands in the list. topRearLeft into
    // {left, rearLeft, topMiddleLeft} takes topMiddleLeft at index 2; without it, rearLeft at
    // index 1. For center, left and right form one group, so into mono it gives two taps of 0.5 x
    // 0.7071 = 0.3536. A direct route shuts out the fallbacks: right into {mono, center} takes
    // mono at 0.5 and adds nothing for center.
    const Case cases[] = {
        // topFrontLeft would reach left through its own fallback; topMiddleLeft's walk must reach (left).
        {S::topMiddleLeft, stereo, {{0, 0, k}}},
        {S::topMiddleLeft, {S::sideLeft, S::left}, {{0, 0, k}}},
        {S::topMiddleLeft, {S::left, S::topRearLeft, S::topFrontLeft}, {{0, 2, k}}},
        {S::topRearLeft, {S::left, S::rearLeft, S::topMiddleLeft}, {{0, 2, k}}},
        {S::topRearLeft, {S::left, S::rearLeft}, {{0, 1, k}}},
        {S::topRearRight, {S::right, S::sideRight}, {{0, 1, k}}},
        {S::rearLeft, {S::left, S::sideLeft}, {{0, 1, k}}},
        {S::rearRight, {S::right}, {{0, 0, k}}},
        {S::topFrontRight, {S::right, S::topMiddleRight}, {{0, 1, k}}},
        {S::wideRight, {S::right, S::left}, {{0, 0, k}}},
        {S::sideLeft, {S::mono}, {{0, 0, halfK}}},
        {S::center, {S::right}, {{0, 0, k}}},
        {S::center, {S::mono}, {{0, 0, halfK}, {0, 0, halfK}}},
        {S::left, {S::center, S::right}, {{0, 0, k}}},
        {S::right, {S::mono, S::center}, {{0, 0, 0.5f}}},
        {S::mono, {S::right, S::center}, {{0, 0, 1.0f}}},
        // Nothing to fall back to: the group walk ends without a route.
        {S::topMiddleLeft, {S::right}, {}},
        {S::rearLeft, {S::center}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.source) + " into " + ::testing::PrintToString(c.to));
        const ChannelMatrix matrix({c.source}, c.to);
        EXPECT_EQ(matrix.taps(), c.taps);
    }
}

TEST(ChannelMatrix, ComparesFieldByField) {
    EXPECT_EQ(ChannelMatrix(stereo, stereo), ChannelMatrix(stereo, stereo));
    EXPECT_NE(ChannelMatrix(stereo, stereo), ChannelMatrix(stereo, {S::right, S::left}));
    EXPECT_NE(ChannelMatrix(stereo, stereo), ChannelMatrix(stereo, {S::left, S::right, std::nullopt}));
    // Both matrices have the single tap (0 -> 0 x 1) and leave channel 1 silent. The source count,
    // 1 against 2, is what separates them, so equality has to include it.
    EXPECT_NE(ChannelMatrix({S::left}, stereo), ChannelMatrix({S::left, std::nullopt}, stereo));
    EXPECT_NE(Tap(0, 0, 1.0f), Tap(0, 0, k));
}

// Rounds after every operation, whatever the test binary's own contraction setting.
float mul(float a, float b) {
    // The volatile store makes the product a rounded float before anything else uses it. Without
    // it the compiler could join this with the following addition into one fused multiply-add,
    // which rounds once, and the expected value could differ in its last bit.
    volatile float product = a * b;
    return product;
}
float add(float a, float b) {
    volatile float sum = a + b;
    return sum;
}

// Planes with a tail of sentinels past `frames`, so writes out of bounds show.
struct Planes {
    static constexpr std::size_t tail = 5;
    // Lies outside the -1 to 1 range of fillSignal and is exact as a float, so a plain != detects
    // an overwrite.
    static constexpr float sentinel = -12345.0f;

    Planes(std::size_t channels, std::size_t frameCount, float fill)
        : frames(frameCount), storage(channels, std::vector<float>(frameCount + tail, sentinel)) {
        for (auto& plane : storage) {
            std::fill_n(plane.begin(), frames, fill);
        }
        // Pointers are taken once the planes have their final size. Resizing a plane later would
        // invalidate them, and a copied Planes would still point into the original.
        for (auto& plane : storage) {
            pointers.push_back(plane.data());
            constPointers.push_back(plane.data());
        }
    }
    // Irregular values whose products and sums round differently from a fused multiply-add.
    void fillSignal(std::uint32_t seed) {
        for (auto& plane : storage) {
            for (std::size_t i = 0; i < frames; ++i) {
                // Unsigned arithmetic wraps modulo 2^32, so a seed always gives the same sequence.
                // It runs on from one plane to the next, which keeps the channels different from
                // each other.
                seed = seed * 1664525u + 1013904223u;
                // The shift leaves 24 bits, which a float holds exactly. Dividing by 2^23 gives 0
                // to just under 2, and subtracting 1 moves that to -1 to just under 1: a shifted
                // seed of 12582912 becomes 1.5 - 1 = 0.5.
                plane[i] = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
            }
        }
    }
    bool tailsIntact() const {
        for (const auto& plane : storage) {
            for (std::size_t i = frames; i < plane.size(); ++i) {
                if (plane[i] != sentinel) {
                    return false;
                }
            }
        }
        return true;
    }
    float at(std::size_t channel, std::size_t frame) const { return storage[channel][frame]; }

    std::size_t frames;
    std::vector<std::vector<float>> storage;
    std::vector<float*> pointers;
    std::vector<const float*> constPointers;
};

constexpr std::size_t frames = 67;  // not a multiple of any vector width
// NaN survives additions and multiplications, so a destination that is added to instead of
// overwritten stays NaN, and NaN fails ASSERT_EQ even against itself.
const float garbage = std::numeric_limits<float>::quiet_NaN();

TEST(ChannelMatrixApply, RingToStereoOverGarbageIsExactlyTheOrderedWeightedSum) {
    Planes source(16, frames, 0.0f);
    source.fillSignal(7);
    Planes dest(2, frames, garbage);
    ChannelMatrix(ringList(), stereo).apply(source.constPointers, dest.pointers, frames);

    for (std::size_t i = 0; i < frames; ++i) {
        // The first tap of each side has gain 1, so the sum starts from the plain sample and the
        // others follow by rising source channel. Float addition is not associative: another order
        // could change the last bit. Both loops begin with 2, the shared center.
        float left = source.at(0, i);
        float right = source.at(1, i);
        for (std::size_t channel : {2, 4, 6, 8, 10, 12, 14}) {
            left = add(left, mul(source.at(channel, i), k));
        }
        for (std::size_t channel : {2, 5, 7, 9, 11, 13, 15}) {
            right = add(right, mul(source.at(channel, i), k));
        }
        ASSERT_EQ(dest.at(0, i), left) << i;
        ASSERT_EQ(dest.at(1, i), right) << i;
    }
    EXPECT_TRUE(dest.tailsIntact());
}

TEST(ChannelMatrixApply, ScaledFirstTapsAndSilentChannelsOverwriteOldSamples) {
    Planes source(6, frames, 0.0f);
    source.fillSignal(11);

    // 5.1 into mono: the first tap is 0.5, not a copy.
    Planes mono(1, frames, garbage);
    ChannelMatrix(fivePointOne, {S::mono}).apply(source.constPointers, mono.pointers, frames);
    // Only fallback taps: stereo into a center speaker, beside a channel nothing feeds.
    Planes center(2, frames, 99.0f);
    // Both stereo speakers reach center at k, and the first of them must replace the old 99
    // instead of adding to it. The unlabelled channel 0 must drop from 99 to 0.
    ChannelMatrix(stereo, {std::nullopt, S::center}).apply(source.constPointers, center.pointers, frames);

    for (std::size_t i = 0; i < frames; ++i) {
        float sum = mul(source.at(0, i), 0.5f);
        sum = add(sum, mul(source.at(1, i), 0.5f));
        // Center is listed twice because its routes through left and right are separate taps. Two
        // additions at halfK round twice and need not equal one addition at k.
        for (std::size_t channel : {2, 2, 4, 5}) {
            sum = add(sum, mul(source.at(channel, i), halfK));
        }
        ASSERT_EQ(mono.at(0, i), sum) << i;
        ASSERT_EQ(center.at(0, i), 0.0f) << i;
        ASSERT_EQ(center.at(1, i), add(mul(source.at(0, i), k), mul(source.at(1, i), k))) << i;
    }
    EXPECT_TRUE(mono.tailsIntact());
    EXPECT_TRUE(center.tailsIntact());
}

TEST(ChannelMatrixApply, SixteenChannelLayoutIntoTheRingMovesChannelsBySpeaker) {
    const auto sixteen = *layout::speakers(16);
    const ChannelMatrix matrix(SpeakerList(sixteen.begin(), sixteen.end()), ringList());
    EXPECT_TRUE(matrix.isLossless());

    Planes source(16, frames, 0.0f);
    source.fillSignal(3);
    Planes dest(16, frames, garbage);
    matrix.apply(source.constPointers, dest.pointers, frames);
    for (std::size_t ringChannel = 0; ringChannel < 16; ++ringChannel) {
        // Finds by label which source channel carries this ring position's speaker.
        auto from = static_cast<std::size_t>(
            std::find(sixteen.begin(), sixteen.end(), layout::ring[ringChannel]) - sixteen.begin());
        // Comparing whole planes covers the tail too, since both sides hold the same sentinel
        // there.
        EXPECT_EQ(dest.storage[ringChannel], source.storage[from]) << ringChannel;
    }
}

TEST(ChannelMatrixApply, UnityCopyOntoItselfKeepsTheSamples) {
    Planes planes(2, frames, 0.0f);
    planes.fillSignal(5);
    // Has to be a deep copy: the call below reads and writes the same memory through its two
    // tables.
    const auto before = planes.storage;
    ChannelMatrix(stereo, stereo).apply(planes.constPointers, planes.pointers, frames);
    EXPECT_EQ(planes.storage, before);
}

TEST(ChannelMatrixApply, DoesNothingWithoutFramesChannelsOrWholePlaneTables) {
    Planes source(2, frames, 0.5f);
    Planes dest(3, frames, garbage);
    // A call that went ahead would leave finite samples, if only the zeros in channel 2, which
    // stereo does not feed.
    auto untouched = [&] {
        return std::all_of(dest.storage.begin(), dest.storage.end(), [](const std::vector<float>& plane) {
            return std::all_of(plane.begin(), plane.begin() + frames, [](float sample) { return std::isnan(sample); });
        });
    };
    const ChannelMatrix matrix(stereo, {S::left, S::right, S::center});
    const ChannelMatrix fromNothing({}, {S::left, S::right, S::center});
    const ChannelMatrix intoNothing(stereo, {});

    matrix.apply(source.constPointers, dest.pointers, 0);
    matrix.apply(source.constPointers, dest.pointers, -1);
    matrix.apply(std::span(source.constPointers).first(1), dest.pointers, frames);
    matrix.apply(source.constPointers, std::span(dest.pointers).first(2), frames);
    // With no source channels the destinations are not even cleared, although nothing feeds them.
    fromNothing.apply({}, dest.pointers, frames);
    intoNothing.apply(source.constPointers, {}, frames);
    // The null is at index 1, after a usable plane. Tables must therefore be checked in full
    // before the first write, or channel 0 would already hold samples.
    const float* withNull[] = {source.constPointers[0], nullptr};
    matrix.apply(withNull, dest.pointers, frames);
    float* destWithNull[] = {dest.pointers[0], nullptr, dest.pointers[2]};
    matrix.apply(source.constPointers, destWithNull, frames);
    EXPECT_TRUE(untouched());

    // Longer tables are fine: only the matrix's channels are touched.
    Planes wide(4, frames, garbage);
    matrix.apply(source.constPointers, wide.pointers, frames);
    EXPECT_EQ(wide.at(2, 0), 0.0f);
    EXPECT_TRUE(std::isnan(wide.at(3, 0)));
    EXPECT_TRUE(wide.tailsIntact());
}

TEST(ChannelMatrixApply, IsRealtimeSafe) {
    constexpr std::int64_t block = 4096;
    const ChannelMatrix ringToStereo(ringList(), stereo);
    const ChannelMatrix ringToMonoAndSilence(ringList(), {S::mono, std::nullopt});
    const auto sixteen = *layout::speakers(16);
    const ChannelMatrix sixteenToRing(SpeakerList(sixteen.begin(), sixteen.end()), ringList());
    Planes source(16, block, 0.25f);
    Planes dest(16, block, garbage);

    // Planes and matrices exist beforehand, so the guard covers apply alone. The four calls differ
    // in path: unity plus weighted sums, a scaled first tap beside a cleared channel, unity
    // copies, and the early return for an empty destination table.
    EXPECT_REALTIME_SAFE(ringToStereo.apply(source.constPointers, dest.pointers, block));
    EXPECT_REALTIME_SAFE(ringToMonoAndSilence.apply(source.constPointers, dest.pointers, block));
    EXPECT_REALTIME_SAFE(sixteenToRing.apply(source.constPointers, dest.pointers, block));
    EXPECT_REALTIME_SAFE(ringToStereo.apply(source.constPointers, {}, block));
    EXPECT_TRUE(dest.tailsIntact());
}

}  // namespace
