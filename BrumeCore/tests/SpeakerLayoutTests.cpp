/*
 * Pins the speaker tables for channel widths and the functions that read them. A ring table gives
 * a fixed order of sixteen speakers, while a named layout for each supported width gives its own
 * order, and the two part ways above channel 8 at width 16. Other tests go from a channel count to
 * a list, with unlabelled entries where no speaker applies, and back from a list to the width that
 * covers it. The functions take their input as arguments, so the tests can run in any order.
 */
#include "SpeakerPrinting.hpp"

#include <BrumeCore/SpeakerLayout.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using brume::Speaker;
using brume::SpeakerList;
namespace layout = brume::SpeakerLayout;
using S = Speaker;

TEST(SpeakerLayout, RingOrderAndWidths) {
    const std::vector<Speaker> ring(layout::ring.begin(), layout::ring.end());
    // A position in this list is a ring channel index, so reordering it would move audio to other
    // speakers even though the set stays the same.
    EXPECT_EQ(ring, (std::vector<Speaker>{S::left, S::right, S::center, S::lfe, S::sideLeft, S::sideRight,
                                          S::rearLeft, S::rearRight, S::topFrontLeft, S::topFrontRight,
                                          S::topRearLeft, S::topRearRight, S::wideLeft, S::wideRight,
                                          S::topMiddleLeft, S::topMiddleRight}));
    EXPECT_EQ(std::vector<std::uint32_t>(layout::widths.begin(), layout::widths.end()),
              (std::vector<std::uint32_t>{1, 2, 4, 6, 8, 12, 16}));
}

TEST(SpeakerLayout, NamesAndSpeakersOfEachWidth) {
    struct Case {
        std::uint32_t width;
        std::string name;
        // No value marks a width without a layout. Its name still has to be the decimal width
        // followed by "ch", up to the largest 32-bit value.
        std::optional<std::vector<Speaker>> speakers;
    };
    const std::vector<Speaker> fivePointOne{S::left, S::right, S::center, S::lfe, S::sideLeft, S::sideRight};
    // The wider lists are built by appending, which also states a rule: the first 6 channels of
    // 7.1 are 5.1 and the first 8 of 7.1.4 are 7.1. The 9.1.6 list is written out because its wide
    // pair comes before the top speakers.
    std::vector<Speaker> sevenPointOne = fivePointOne;
    sevenPointOne.insert(sevenPointOne.end(), {S::rearLeft, S::rearRight});
    std::vector<Speaker> sevenPointOneFour = sevenPointOne;
    sevenPointOneFour.insert(sevenPointOneFour.end(),
                             {S::topFrontLeft, S::topFrontRight, S::topRearLeft, S::topRearRight});
    const Case cases[] = {
        {1, "Mono", std::vector<Speaker>{S::mono}},
        {2, "Stereo", std::vector<Speaker>{S::left, S::right}},
        {4, "Quad", std::vector<Speaker>{S::left, S::right, S::sideLeft, S::sideRight}},
        {6, "5.1", fivePointOne},
        {8, "7.1", sevenPointOne},
        {12, "7.1.4", sevenPointOneFour},
        {16, "9.1.6",
         std::vector<Speaker>{S::left, S::right, S::center, S::lfe, S::sideLeft, S::sideRight, S::rearLeft,
                              S::rearRight, S::wideLeft, S::wideRight, S::topFrontLeft, S::topFrontRight,
                              S::topMiddleLeft, S::topMiddleRight, S::topRearLeft, S::topRearRight}},
        {0, "0ch", std::nullopt},
        {3, "3ch", std::nullopt},
        {5, "5ch", std::nullopt},
        {32, "32ch", std::nullopt},
        {4294967295u, "4294967295ch", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(layout::name(c.width), c.name);
        EXPECT_EQ(layout::speakers(c.width), c.speakers) << c.width;
    }
}

TEST(SpeakerLayout, SixteenChannelLayoutAndRingDifferOnlyInTheUpperEight) {
    const auto sixteen = *layout::speakers(16);
    // Must stop the test on a mismatch: the iterator arithmetic, the three-iterator is_permutation
    // and the indexing below all rely on both lists having sixteen entries.
    ASSERT_EQ(sixteen.size(), layout::ring.size());
    EXPECT_TRUE(std::equal(sixteen.begin(), sixteen.begin() + 8, layout::ring.begin()));
    EXPECT_EQ(std::vector<Speaker>(sixteen.begin() + 8, sixteen.end()),
              (std::vector<Speaker>{S::wideLeft, S::wideRight, S::topFrontLeft, S::topFrontRight, S::topMiddleLeft,
                                    S::topMiddleRight, S::topRearLeft, S::topRearRight}));
    EXPECT_TRUE(std::is_permutation(sixteen.begin(), sixteen.end(), layout::ring.begin()));
    // Same speakers, yet no upper channel agrees: channel 8 is wideLeft in the layout and
    // topFrontLeft in the ring. Code that mixes up the two orders would therefore misplace all
    // eight.
    for (std::size_t channel = 8; channel < 16; ++channel) {
        EXPECT_NE(sixteen[channel], layout::ring[channel]) << channel;
    }
}

TEST(SpeakerLayout, RingSpeakersPadsBeyondSixteenWithUnlabelledChannels) {
    // The count is signed, and zero or less yields an empty list instead of an error.
    EXPECT_TRUE(layout::ringSpeakers(0).empty());
    EXPECT_TRUE(layout::ringSpeakers(-3).empty());
    EXPECT_EQ(layout::ringSpeakers(3), (SpeakerList{S::left, S::right, S::center}));

    const auto eighteen = layout::ringSpeakers(18);
    // Guards the two indexed reads below; channels 16 and 17 lie past the ring and must exist
    // without a speaker.
    ASSERT_EQ(eighteen.size(), 18u);
    EXPECT_TRUE(std::equal(layout::ring.begin(), layout::ring.end(), eighteen.begin()));
    EXPECT_EQ(eighteen[16], std::nullopt);
    EXPECT_EQ(eighteen[17], std::nullopt);
}

TEST(SpeakerLayout, DiscreteIsMonoOrLeftRightThenUnlabelled) {
    // Unlike ringSpeakers(0), a count of zero gives one mono channel, so the result for 0 matches
    // the one for 1.
    EXPECT_EQ(layout::discrete(0), (SpeakerList{S::mono}));
    EXPECT_EQ(layout::discrete(1), (SpeakerList{S::mono}));
    EXPECT_EQ(layout::discrete(2), (SpeakerList{S::left, S::right}));
    EXPECT_EQ(layout::discrete(5), (SpeakerList{S::left, S::right, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(SpeakerLayout, WidthCoveringASpeakerList) {
    struct Case {
        SpeakerList speakers;
        std::uint32_t width;
    };
    // The answer is the narrowest layout that holds all the labelled speakers, and never less than
    // 2. Mono and unlabelled entries add nothing, so {sideRight, none, mono} needs only Quad. What
    // matters is which speakers appear, not how many: left, right and center need 6 because Quad
    // has no center, and topFrontLeft alone needs 12.
    const Case cases[] = {
        {{}, 2},
        {{S::mono}, 2},
        {{std::nullopt, std::nullopt}, 2},
        {{S::left, S::right}, 2},
        {{S::right}, 2},
        {{S::left, S::right, S::center}, 6},
        {{S::left, S::right, S::sideLeft, S::sideRight}, 4},
        {{S::sideRight, std::nullopt, S::mono}, 4},
        {{S::left, S::right, S::center, S::lfe, S::sideLeft, S::sideRight}, 6},
        {{S::lfe}, 6},
        {{S::left, S::rearLeft}, 8},
        {{S::topFrontLeft}, 12},
        {{S::topRearRight, S::rearRight}, 12},
        {{S::left, S::right, S::wideLeft}, 16},
        {{S::topMiddleLeft}, 16},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(layout::width(c.speakers), c.width) << ::testing::PrintToString(c.speakers);
    }
    SpeakerList everything(brume::allSpeakerCases.begin(), brume::allSpeakerCases.end());
    EXPECT_EQ(layout::width(everything), 16u);
}

}  // namespace
