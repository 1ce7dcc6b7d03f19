/*
 * Checks how a mix between two channel counts is classified and worded, and then how a route over
 * virtual, chain and hardware channels is built from two such mixes. The topology test compares
 * both adapters with ChannelMixPlan values made from neighbouring counts, so it rests on plan
 * equality, and its summaries reuse the wording that the plan test pins down.
 */
#include <BrumeCore/ChannelMixPlan.hpp>
#include <BrumeCore/ChannelRouteTopology.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using brume::ChannelMixPlan;
using brume::ChannelRouteTopology;

// One flag is true in each row: 2 to 2 is a wire, 16 to 2 a downmix, 1 to 2 an upmix. Zero counts
// like any other number.
TEST(ChannelMixPlan, KindOfEachPlan) {
    struct Case {
        std::uint32_t source;
        std::uint32_t dest;
        bool wire;
        bool downmix;
        bool upmix;
    };
    for (const Case& c : {Case{2, 2, true, false, false}, Case{0, 0, true, false, false},
                          Case{16, 2, false, true, false}, Case{1, 2, false, false, true},
                          Case{0, 1, false, false, true}}) {
        const ChannelMixPlan plan(c.source, c.dest);
        EXPECT_EQ(plan.isWire(), c.wire) << c.source << " to " << c.dest;
        EXPECT_EQ(plan.isDownmix(), c.downmix) << c.source << " to " << c.dest;
        EXPECT_EQ(plan.isUpmix(), c.upmix) << c.source << " to " << c.dest;
    }
}

TEST(ChannelMixPlan, DescriptionUsesAUtf8Arrow) {
    EXPECT_EQ(ChannelMixPlan(2, 2).describe("in"), std::nullopt);
    EXPECT_EQ(ChannelMixPlan(16, 2).describe("in"), std::optional<std::string>("in: 16ch \xE2\x86\x92 2ch"));
    // An empty label still leaves its colon and space, and the largest 32-bit count prints
    // unsigned.
    EXPECT_EQ(ChannelMixPlan(0, 4294967295u).describe(""), std::optional<std::string>(": 0ch \xE2\x86\x92 4294967295ch"));
}

TEST(ChannelRouteTopology, AdaptersAndSummary) {
    struct Case {
        std::uint32_t virtualChannels;
        std::uint32_t chainChannels;
        std::uint32_t hardwareChannels;
        std::optional<std::string> summary;
    };
    const Case cases[] = {
        {2, 2, 2, std::nullopt},
        {16, 2, 2, "in: 16ch \xE2\x86\x92 2ch"},
        {2, 2, 6, "out: 2ch \xE2\x86\x92 6ch"},
        {16, 2, 6, "in: 16ch \xE2\x86\x92 2ch \xC2\xB7 out: 2ch \xE2\x86\x92 6ch"},
        {1, 8, 1, "in: 1ch \xE2\x86\x92 8ch \xC2\xB7 out: 8ch \xE2\x86\x92 1ch"},
    };
    // A stage with equal counts drops out of the summary. With 16, 2, 2 only "in" remains, and
    // with 2, 2, 2 the result is nullopt, not an empty string.
    for (const Case& c : cases) {
        const ChannelRouteTopology topology(c.virtualChannels, c.chainChannels, c.hardwareChannels);
        EXPECT_EQ(topology.inputAdapter(), ChannelMixPlan(c.virtualChannels, c.chainChannels));
        EXPECT_EQ(topology.outputAdapter(), ChannelMixPlan(c.chainChannels, c.hardwareChannels));
        EXPECT_EQ(topology.summary(), c.summary);
    }
    EXPECT_NE(ChannelRouteTopology(16, 2, 2), ChannelRouteTopology(16, 2, 6));
}

}  // namespace
