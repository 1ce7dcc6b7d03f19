/*
 * Packs four characters into a 32-bit code, first character in the top byte, and unpacks one
 * again.
 */
#include <BrumeCore/FourCharCode.hpp>

#include <gtest/gtest.h>

TEST(FourCharCode, FirstCharacterIsMostSignificant) {
    static_assert(brume::fourCharCode("glob") == 0x676C6F62u);
    EXPECT_EQ(brume::fourCharCode("QMCH"), 0x514D4348u);
    EXPECT_EQ(brume::fourCharCode("dIn "), 0x64496E20u);
    EXPECT_EQ(brume::fourCharCodeText(brume::fourCharCode("!obj")), "!obj");
}
