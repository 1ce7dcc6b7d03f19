// The plug-in interface records read and written as bytes, against golden images.
#include <AudioServerPlugIn/AudioServerPlugIn.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace asp = platform::audioserverplugin;

TEST(AudioServerPlugInTypes, StatusCodesAreTheirFourCharacters) {
    EXPECT_EQ(asp::status::unknownProperty, 0x77686F3F);  // 'who?'
    EXPECT_EQ(asp::status::badPropertySize, 0x2173697A);  // '!siz'
    EXPECT_EQ(asp::status::illegalOperation, 0x6E6F7065);  // 'nope'
    EXPECT_EQ(asp::status::badObject, 0x216F626A);  // '!obj'
    EXPECT_EQ(asp::status::unsupportedOperation, 0x756E6F70);  // 'unop'
    // Read as signed, 0x80004002 has its top bit set and comes out negative, while the codes above
    // start with an ASCII character below 0x80 and stay positive.
    EXPECT_LT(asp::status::noInterface, 0);
}

TEST(AudioServerPlugInTypes, StreamDescriptionMatchesItsGoldenBytes) {
    // 6 channels of interleaved float at 96 kHz, little-endian.
    const asp::AudioStreamBasicDescription format{96000.0, asp::linearPCMFormat, 9, 24, 1, 24, 6, 32, 0};
    // 96000.0 is the double 0x40F7700000000000, stored lowest byte first, so the image holds on a
    // little-endian host only. The flags value 9 is isFloat (1) plus isPacked (8), and 24 bytes
    // per frame are 6 channels of 4 bytes.
    const std::array<std::uint8_t, 40> golden{
        0x00, 0x00, 0x00, 0x00, 0x00, 0x70, 0xF7, 0x40,  // 96000.0
        0x6D, 0x63, 0x70, 0x6C,                          // 'lpcm'
        0x09, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x18, 0x00, 0x00, 0x00,
        0x06, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    std::array<std::uint8_t, 40> bytes{};
    std::memcpy(bytes.data(), &format, sizeof format);
    EXPECT_EQ(bytes, golden);

    asp::AudioStreamRangedDescription ranged{format, {96000.0, 96000.0}};
    std::array<std::uint8_t, 56> rangedBytes{};
    std::memcpy(rangedBytes.data(), &ranged, sizeof ranged);
    EXPECT_EQ(std::memcmp(rangedBytes.data(), golden.data(), 40), 0);
    // Both ends of the range are 96000.0, so the first eight golden bytes, the sample rate, serve
    // again for the minimum at offset 40 and the maximum at 48.
    EXPECT_EQ(std::memcmp(rangedBytes.data() + 40, golden.data(), 8), 0);
    EXPECT_EQ(std::memcmp(rangedBytes.data() + 48, golden.data(), 8), 0);
}

TEST(AudioServerPlugInTypes, ChannelLayoutSizes) {
    // A 12-byte head plus 20 bytes per description: 12 + 2 * 20 = 52, 12 + 16 * 20 = 332, and
    // description 9 starts at 12 + 9 * 20 = 192.
    EXPECT_EQ(asp::channelLayoutByteCount(2), 52u);
    EXPECT_EQ(asp::channelLayoutByteCount(16), 332u);
    EXPECT_EQ(asp::channelDescriptionOffset(9), 192u);
}

TEST(AudioServerPlugInTypes, UUIDsAreTheirTextsByteByByte) {
    // 443ABAB8-E7B3-491A-B985-BEB9187030DB and EEA5773D-CC43-49F1-8E00-8F96E7D23B17.
    EXPECT_EQ(asp::plugInTypeUUID.bytes[0], 0x44);
    EXPECT_EQ(asp::plugInTypeUUID.bytes[15], 0xDB);
    // Byte 8 opens the fourth group of the text, after groups of 4, 2 and 2 bytes.
    EXPECT_EQ(asp::driverInterfaceUUID.bytes[8], 0x8E);
    EXPECT_EQ(asp::baseInterfaceUUID.bytes[8], 0xC0);
    EXPECT_EQ(asp::baseInterfaceUUID.bytes[15], 0x46);
}
