/*
 * Pins the speaker list to a fixed table of cases and raw numbers, checking order, number and the
 * way back from number to case, then checks that numbers outside the table give no case. The
 * printing header comes in so that failed comparisons show names.
 */
#include "SpeakerPrinting.hpp"

#include <BrumeCore/Speaker.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

using brume::Speaker;

TEST(Speaker, CasesInDeclarationOrderWithTheirChannelLabelNumbers) {
    const std::pair<Speaker, std::uint32_t> expected[] = {
        {Speaker::left, 1},           {Speaker::right, 2},          {Speaker::center, 3},
        {Speaker::lfe, 4},            {Speaker::sideLeft, 5},       {Speaker::sideRight, 6},
        {Speaker::rearLeft, 33},      {Speaker::rearRight, 34},     {Speaker::wideLeft, 35},
        {Speaker::wideRight, 36},     {Speaker::topFrontLeft, 13},  {Speaker::topFrontRight, 15},
        {Speaker::topMiddleLeft, 49}, {Speaker::topMiddleRight, 51}, {Speaker::topRearLeft, 52},
        {Speaker::topRearRight, 54},  {Speaker::mono, 42},
    };
    // Stops the test on a size mismatch, since the loop indexes both arrays with the same index.
    ASSERT_EQ(brume::allSpeakerCases.size(), std::size(expected));
    for (std::size_t index = 0; index < std::size(expected); ++index) {
        auto [speaker, raw] = expected[index];
        EXPECT_EQ(brume::allSpeakerCases[index], speaker) << index;
        EXPECT_EQ(brume::rawValue(speaker), raw);
        EXPECT_EQ(brume::makeSpeaker(raw), speaker) << raw;
    }
}

TEST(Speaker, OtherRawValuesMakeNothing) {
    // Mostly the neighbours of valid numbers: 12 and 14 lie around 13, 32 and 37 enclose 33 to 36.
    for (std::uint32_t raw : {0u, 7u, 12u, 14u, 32u, 37u, 41u, 43u, 50u, 53u, 55u, 100u, 0xFFFFFFFFu}) {
        EXPECT_EQ(brume::makeSpeaker(raw), std::nullopt) << raw;
    }
}
