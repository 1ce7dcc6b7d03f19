/*
 * Tests mixing by channel count: mixPlanes over tables of planes, copyRouting, which tells whether
 * such a mix is a plain copy, and mix over lists. expectedFrame restates the mixing rules for one
 * frame, with mul and add rounding after each step, and mixPlanes must match it exactly.
 * copyRouting is in turn held against what mixPlanes really wrote, so the two cannot drift apart.
 * Buffers supplies repeatable noise to read and NaN-filled planes, with sentinels behind them, to
 * write into.
 */
#include <BrumeCore/ChannelMixer.hpp>

#include <BrumeTest/RealtimeGuard.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace {

namespace mixer = brume::ChannelMixer;

constexpr float k = 0.70710677f;

// Rounds after every operation, whatever the test binary's own contraction setting.
float mul(float a, float b) {
    // Going through volatile keeps the compiler from fusing this with the next add, which would
    // skip the rounding of the product.
    volatile float product = a * b;
    return product;
}
float add(float a, float b) {
    volatile float sum = a + b;
    return sum;
}

using Frame = std::vector<float>;

// Gives left and right before any halving, and needs at least two channels. Of three channels, 2
// goes to both sides; of four, 2 goes left and 3 right; of six, 2 goes to both, 4 left and 5
// right, and 3 is left out. Other widths keep channels 0 and 1 and drop the rest, so 8 into 2 is a
// plain copy.
Frame leftRightFold(const Frame& c) {
    switch (c.size()) {
        case 3: return {add(mul(c[2], k), c[0]), add(mul(c[2], k), c[1])};
        case 4: return {add(c[0], mul(c[2], k)), add(c[1], mul(c[3], k))};
        // The nesting fixes the rounding order: channel 2 joins first, then 4 or 5. Channels 1, 2,
        // 0, 100, 4, 8 give 1 + 4k, about 3.828, and 2 + 8k, about 7.657.
        case 6: return {add(mul(c[4], k), add(mul(c[2], k), c[0])), add(mul(c[5], k), add(mul(c[2], k), c[1]))};
        default: return {c[0], c[1]};
    }
}

// What one destination frame must hold, from one source frame.
Frame expectedFrame(const Frame& c, std::size_t dests) {
    const std::size_t sources = c.size();
    Frame out(dests, 0.0f);
    // Tested before the other rules, so 2 to 2 stays a copy and 6 to 6 keeps its channel 3.
    if (sources == dests) {
        return c;
    }
    if (sources == 2 && dests == 1) {
        return {mul(add(c[0], c[1]), 0.5f)};
    }
    // Equal counts and 2 to 1 have returned already, so dests is at least 2 here and out[1]
    // exists. With one source, sources - 1 is 0 and both sides get the same sample; with two it
    // picks the right one.
    if (sources <= 2) {
        out[0] = c[0];
        out[1] = c[sources - 1];
        return out;
    }
    if (dests == 2) {
        return leftRightFold(c);
    }
    if (dests == 1) {
        const Frame fold = leftRightFold(c);
        // Five channels starting with 1 and 3 give (1 + 3) x 0.5 = 2, whatever the other three
        // hold.
        return {mul(add(fold[1], fold[0]), 0.5f)};
    }
    // Three or more channels on both sides, in different numbers, are copied without gains. 6 into
    // 4 keeps channels 0 to 3; 4 into 6 leaves 4 and 5 at the zeros they were built with.
    std::copy_n(c.begin(), std::min(sources, dests), out.begin());
    return out;
}

constexpr std::size_t frames = 61;
constexpr std::size_t tail = 4;
constexpr float sentinel = -777.0f;

struct Buffers {
    Buffers(std::size_t sources, std::size_t dests)
        : source(sources, std::vector<float>(frames)), dest(dests, std::vector<float>(frames + tail, sentinel)) {
        // The seed depends on the widths alone, so two Buffers of equal widths hold equal samples.
        std::uint32_t seed = static_cast<std::uint32_t>(sources * 31 + dests);
        for (auto& plane : source) {
            for (float& sample : plane) {
                seed = seed * 1664525u + 1013904223u;
                // Scales 24 random bits to -1 to just under 1 without rounding.
                sample = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
            }
            in.push_back(plane.data());
        }
        for (auto& plane : dest) {
            // NaN in the writable part exposes a frame that was skipped or added to. The sentinels
            // behind it remain for the overrun check.
            std::fill_n(plane.begin(), frames, std::numeric_limits<float>::quiet_NaN());
            out.push_back(plane.data());
        }
    }
    Frame sourceFrame(std::size_t i) const {
        Frame frame;
        for (const auto& plane : source) {
            frame.push_back(plane[i]);
        }
        return frame;
    }

    std::vector<std::vector<float>> source;
    std::vector<std::vector<float>> dest;
    std::vector<const float*> in;
    std::vector<float*> out;
};

TEST(ChannelMixer, MixPlanesAtSeveralWidths) {
    const std::pair<std::size_t, std::size_t> widths[] = {
        {1, 1}, {2, 2}, {6, 6}, {16, 16},         // copies
        {2, 1},                                     // halved sum
        {1, 2}, {1, 6}, {2, 3}, {2, 16},           // up-mix, the rest silent
        {3, 2}, {4, 2}, {6, 2}, {8, 2}, {16, 2},   // stereo fold
        {3, 1}, {4, 1}, {6, 1}, {8, 1}, {5, 1},    // fold, then halved sum
        {6, 4}, {4, 6}, {16, 8}, {8, 12}, {3, 16}, // plain copy, no fold
    };
    for (auto [sources, dests] : widths) {
        SCOPED_TRACE(std::to_string(sources) + " to " + std::to_string(dests));
        Buffers buffers(sources, dests);
        mixer::mixPlanes(buffers.in, static_cast<std::int64_t>(sources), buffers.out,
                         static_cast<std::int64_t>(dests), frames);
        for (std::size_t i = 0; i < frames; ++i) {
            const Frame expected = expectedFrame(buffers.sourceFrame(i), dests);
            for (std::size_t channel = 0; channel < dests; ++channel) {
                ASSERT_EQ(buffers.dest[channel][i], expected[channel]) << "channel " << channel << " frame " << i;
            }
        }
        for (const auto& plane : buffers.dest) {
            EXPECT_TRUE(std::all_of(plane.begin() + frames, plane.end(), [](float s) { return s == sentinel; }));
        }
    }
}

TEST(ChannelMixer, CopyRoutingNamesExactlyTheMixesThatCopy) {
    // Every pairing of 1 to 32 channels: where copyRouting claims a plain copy, mixPlanes must give each
    // destination exactly its named source plane or silence; where it declines, some destination must
    // hold something that is neither (a sum or a gain).
    for (std::size_t sources = 1; sources <= 32; ++sources) {
        for (std::size_t dests = 1; dests <= 32; ++dests) {
            SCOPED_TRACE(std::to_string(sources) + " to " + std::to_string(dests));
            Buffers buffers(sources, dests);
            mixer::mixPlanes(buffers.in, static_cast<std::int64_t>(sources), buffers.out,
                             static_cast<std::int64_t>(dests), frames);
            // With at most 32 sources, 99 is never a valid entry: one left unwritten after success
            // fails the range check, and a write after a refusal shows as a change.
            std::vector<std::int64_t> routing(dests, 99);
            const bool copies = mixer::copyRouting(static_cast<std::int64_t>(sources), static_cast<std::int64_t>(dests),
                                                   routing);
            bool eachCopiedOrSilent = true;
            for (std::size_t channel = 0; channel < dests; ++channel) {
                const auto& plane = buffers.dest[channel];
                // A negative index stands for silence, any other for a source plane. All frames
                // must agree, and the planes hold different noise, so a match identifies the
                // source.
                const auto matches = [&](std::int64_t from) {
                    for (std::size_t i = 0; i < frames; ++i) {
                        if (plane[i] != (from < 0 ? 0.0f : buffers.source[static_cast<std::size_t>(from)][i])) {
                            return false;
                        }
                    }
                    return true;
                };
                if (copies) {
                    // Has to be an ASSERT: matches uses this value as an index into the source
                    // planes, so one out of range must end the test first.
                    ASSERT_TRUE(routing[channel] >= -1 && routing[channel] < static_cast<std::int64_t>(sources));
                    EXPECT_TRUE(matches(routing[channel])) << "channel " << channel;
                } else {
                    // Tries silence, then each source. One destination without a match justifies
                    // the refusal: 6 into 2 holds sums, whereas 8 into 2 is channels 0 and 1
                    // unchanged and so must be claimed as a copy.
                    bool any = matches(-1);
                    for (std::size_t from = 0; from < sources && !any; ++from) {
                        any = matches(static_cast<std::int64_t>(from));
                    }
                    eachCopiedOrSilent = eachCopiedOrSilent && any;
                }
            }
            if (!copies) {
                EXPECT_FALSE(eachCopiedOrSilent) << "a plain copy that copyRouting declined";
                EXPECT_EQ(routing, std::vector<std::int64_t>(dests, 99)) << "the table was touched";
            }
        }
    }
    // Four entries suffice for the first two calls, which must fail on the zero count alone.
    std::vector<std::int64_t> table(4);
    EXPECT_FALSE(mixer::copyRouting(0, 2, table));
    EXPECT_FALSE(mixer::copyRouting(2, 0, table));
    EXPECT_FALSE(mixer::copyRouting(2, 5, table)) << "a table shorter than the destination";
}

TEST(ChannelMixer, SixChannelFoldIgnoresTheLowFrequencyChannel) {
    Buffers buffers(6, 2);
    Buffers louder(6, 2);
    // Both sides have the same shape, so the samples go into the planes already there and the
    // pointers in louder.in keep their targets.
    louder.source = buffers.source;
    std::fill(louder.source[3].begin(), louder.source[3].end(), 1000.0f);
    mixer::mixPlanes(buffers.in, 6, buffers.out, 2, frames);
    mixer::mixPlanes(louder.in, 6, louder.out, 2, frames);
    // Exact equality would reveal even a small share of the 1000, and a leftover NaN would fail it
    // too, being unequal to itself.
    EXPECT_EQ(buffers.dest, louder.dest);
}

TEST(ChannelMixer, CopyOntoItselfKeepsTheSamples) {
    // Needs no destination planes, since the source planes serve as both input and output.
    Buffers buffers(4, 0);
    const auto before = buffers.source;
    std::vector<float*> same;
    for (auto& plane : buffers.source) {
        same.push_back(plane.data());
    }
    mixer::mixPlanes(buffers.in, 4, same, 4, frames);
    EXPECT_EQ(buffers.source, before);
}

TEST(ChannelMixer, MixPlanesDoesNothingWithoutFramesChannelsOrWholePlaneTables) {
    Buffers buffers(2, 2);
    std::span<const float* const> in(buffers.in);
    std::span<float* const> out(buffers.out);
    // Each of these tables still has one usable pointer. A null entry must stop the whole call,
    // not just its own channel, so plane 1 has to stay NaN as well.
    const float* nullSource[] = {buffers.in[0], nullptr};
    float* nullDest[] = {nullptr, buffers.out[1]};
    mixer::mixPlanes(in, 2, out, 2, 0);
    mixer::mixPlanes(in, 2, out, 2, -5);
    mixer::mixPlanes(in, 0, out, 2, frames);
    mixer::mixPlanes(in, 2, out, 0, frames);
    mixer::mixPlanes(in, -1, out, 2, frames);
    mixer::mixPlanes(in.first(1), 2, out, 2, frames);
    mixer::mixPlanes(in, 2, out.first(1), 2, frames);
    mixer::mixPlanes({}, 1, out, 2, frames);
    mixer::mixPlanes(nullSource, 2, out, 2, frames);
    mixer::mixPlanes(in, 2, nullDest, 2, frames);
    for (const auto& plane : buffers.dest) {
        EXPECT_TRUE(std::all_of(plane.begin(), plane.begin() + frames, [](float s) { return std::isnan(s); }));
    }
}

TEST(ChannelMixer, MixOverLists) {
    const std::vector<std::vector<float>> stereo{{1.0f, 2.0f, 3.0f}, {3.0f, 4.0f, -3.0f}};
    // (1 + 3) x 0.5 = 2, (2 + 4) x 0.5 = 3 and (3 - 3) x 0.5 = 0, all exact as floats.
    EXPECT_EQ(mixer::mix(stereo, 1), (std::vector<std::vector<float>>{{2.0f, 3.0f, 0.0f}}));
    EXPECT_EQ(mixer::mix(stereo, 3),
              (std::vector<std::vector<float>>{{1.0f, 2.0f, 3.0f}, {3.0f, 4.0f, -3.0f}, {0.0f, 0.0f, 0.0f}}));
    EXPECT_EQ(mixer::mix({{0.5f, -0.5f}}, 2), (std::vector<std::vector<float>>{{0.5f, -0.5f}, {0.5f, -0.5f}}));
    EXPECT_EQ(mixer::mix({{1.0f}, {2.0f}, {0.0f}, {100.0f}, {4.0f}, {8.0f}}, 2),
              (std::vector<std::vector<float>>{{add(mul(4.0f, k), 1.0f)}, {add(mul(8.0f, k), 2.0f)}}));

    // The requested count decides how many channels come back, even without input; they are then
    // empty.
    EXPECT_EQ(mixer::mix({}, 2), (std::vector<std::vector<float>>{{}, {}}));
    EXPECT_TRUE(mixer::mix(stereo, 0).empty());
    EXPECT_EQ(mixer::mix({{}, {}}, 1), (std::vector<std::vector<float>>{{}}));
    // The first channel sets the length; a shorter channel reads as silence, a longer one is cut.
    EXPECT_EQ(mixer::mix({{2.0f, 4.0f, 6.0f}, {2.0f}}, 1), (std::vector<std::vector<float>>{{2.0f, 2.0f, 3.0f}}));
    EXPECT_EQ(mixer::mix({{2.0f}, {2.0f, 8.0f}}, 2), (std::vector<std::vector<float>>{{2.0f}, {2.0f}}));
}

TEST(ChannelMixer, MixPlanesIsRealtimeSafe) {
    constexpr std::int64_t block = 4096;
    std::vector<std::vector<float>> source(16, std::vector<float>(block, 0.5f));
    std::vector<std::vector<float>> dest(16, std::vector<float>(block));
    std::vector<const float*> in;
    std::vector<float*> out;
    for (std::size_t channel = 0; channel < 16; ++channel) {
        in.push_back(source[channel].data());
        out.push_back(dest[channel].data());
    }
    // The first pair names the type for the whole list. Both tables keep 16 planes throughout, so
    // they may be longer than the counts, and 1 into 0 covers the call that has nothing to write.
    for (auto [sources, dests] : {std::pair<std::int64_t, std::int64_t>{16, 2}, {2, 16}, {6, 2}, {6, 1}, {2, 1},
                                  {16, 16}, {8, 12}, {1, 0}}) {
        SCOPED_TRACE(std::to_string(sources) + " to " + std::to_string(dests));
        EXPECT_REALTIME_SAFE(mixer::mixPlanes(in, sources, out, dests, block));
    }
}

}  // namespace
