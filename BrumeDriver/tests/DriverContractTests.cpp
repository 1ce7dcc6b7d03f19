// The static contract and the stream records.
#include "DriverContract.hpp"
#include "DriverStream.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace brume {
namespace {

// One stream runs through all the cases, so each starts with the width the last accepted one left.
// The count 3 passes although it is not an advertised width.
TEST(DriverStream, UpdateChannelsTakesAnyCountFromOneToThirtyTwo) {
    DriverStream stream{DriverContract::streams()[1], 2, 48000.0};
    const struct {
        std::uint32_t channels;
        bool accepted;
    } cases[] = {{0, false}, {1, true}, {3, true}, {32, true}, {33, false}, {0xFFFFFFFF, false}};
    for (const auto& c : cases) {
        // A refusal must leave the width alone, and the expected width depends on the earlier
        // rows: when 33 is refused the stream still has 32 channels, not the 2 it was built with.
        const auto before = stream.channels();
        EXPECT_EQ(stream.updateChannels(c.channels), c.accepted) << c.channels;
        EXPECT_EQ(stream.channels(), c.accepted ? c.channels : before) << c.channels;
    }
}

// NaN needs its own case because every ordered comparison with it is false, so a test for rate <=
// 0 alone would let it through. Negative zero compares equal to zero and is ignored too.
TEST(DriverStream, UpdateSampleRateIgnoresRatesThatAreNotFinitePositive) {
    DriverStream stream{DriverContract::streams()[0], 2, 48000.0};
    for (const double rate : {0.0, -0.0, -96000.0, std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        stream.updateSampleRate(rate);
        EXPECT_EQ(stream.sampleRate(), 48000.0) << rate;
    }
    stream.updateSampleRate(22050.0);  // no processing-rate check here
    EXPECT_EQ(stream.sampleRate(), 22050.0);
}

// The extra parentheses keep the commas inside the braces from being read as separators between
// macro arguments.
TEST(DriverStream, RefusesAWidthOutsideOneToThirtyTwo) {
    EXPECT_THROW((DriverStream{DriverContract::streams()[0], 0, 48000.0}), std::invalid_argument);
    EXPECT_THROW((DriverStream{DriverContract::streams()[0], 33, 48000.0}), std::invalid_argument);
}

// Width and rate are both changed after construction, so the format has to be built from the
// current values. Six channels of 4-byte floats give 24 bytes per frame, and a packet holds one
// frame.
TEST(DriverStream, FormatIsPackedInterleavedFloatAtTheCurrentWidthAndRate) {
    DriverStream stream{DriverContract::streams()[1], 2, 48000.0};
    ASSERT_TRUE(stream.updateChannels(6));
    stream.updateSampleRate(96000.0);
    const auto format = stream.format();
    EXPECT_EQ(format.mSampleRate, 96000.0);
    EXPECT_EQ(format.mFormatID, 0x6C70636Du);  // 'lpcm'
    // Flags 9 combine float (1) and packed (8). Interleaving shows only by the absence of the
    // non-interleaved flag (32), which is why bytes per frame cover all channels.
    EXPECT_EQ(format.mFormatFlags, 9u);
    EXPECT_EQ(format.mBytesPerPacket, 24u);
    EXPECT_EQ(format.mFramesPerPacket, 1u);
    EXPECT_EQ(format.mBytesPerFrame, 24u);
    EXPECT_EQ(format.mChannelsPerFrame, 6u);
    EXPECT_EQ(format.mBitsPerChannel, 32u);
    EXPECT_EQ(format.mReserved, 0u);
}

// Each range has equal ends, so it stands for a single rate and not a span. At 16 channels a frame
// takes 16 times 4, or 64 bytes.
TEST(DriverContract, AdvertisesOneRangedFormatPerRateInOrder) {
    const auto formats = DriverContract::advertisedFormats(16);
    ASSERT_EQ(formats.size(), 6u);
    const double rates[] = {44100, 48000, 88200, 96000, 176400, 192000};
    for (std::size_t i = 0; i < formats.size(); ++i) {
        EXPECT_EQ(formats[i].mFormat, DriverContract::streamDescription(16, rates[i]));
        EXPECT_EQ(formats[i].mSampleRateRange.mMinimum, rates[i]);
        EXPECT_EQ(formats[i].mSampleRateRange.mMaximum, rates[i]);
    }
    EXPECT_EQ(formats.front().mFormat.mBytesPerFrame, 64u);
}

// Device UIDs in Core Audio are lasting identifiers that applications store to find a device
// again, so changing these strings would lose saved selections.
TEST(DriverContract, ConstantsAndDefaultDeviceRoles) {
    EXPECT_EQ(DriverContract::deviceUID(), "com.northfen.Brume.driver");
    EXPECT_EQ(DriverContract::inputUID(), "com.northfen.Brume.driver.input");
    EXPECT_EQ(DriverContract::outputUID(), "com.northfen.Brume.driver.output");
    EXPECT_EQ(DriverContract::modelUID, "com.northfen.Brume.driver.model");
    EXPECT_EQ(DriverContract::advertisedChannelCounts(), (std::vector<std::uint32_t>{1, 2, 4, 6, 8, 12, 16}));
    EXPECT_EQ(DriverContract::sampleRates(), (std::vector<double>{44100, 48000, 88200, 96000, 176400, 192000}));
    // The order matters as well as the contents: other tests take index 0 as the input and 1 as
    // the output. The numbers 3 and 4 are the object IDs by which the device tests address the
    // streams.
    EXPECT_EQ(DriverContract::streams()[0],
              (DriverStreamContract{AudioDirection::input, 3, "com.northfen.Brume.driver.input", "Processed Input"}));
    EXPECT_EQ(DriverContract::streams()[1], (DriverStreamContract{AudioDirection::output, 4,
                                                                  "com.northfen.Brume.driver.output", "Processed Output"}));
    EXPECT_TRUE(DriverContract::canBeDefaultDevice(AudioDirection::input));
    EXPECT_TRUE(DriverContract::canBeDefaultDevice(AudioDirection::output));
    EXPECT_FALSE(DriverContract::canBeDefaultSystemDevice(AudioDirection::input));
    EXPECT_TRUE(DriverContract::canBeDefaultSystemDevice(AudioDirection::output));
}

// Validity takes any width from 1 to 32 but only listed rates, so 3 channels at 44100 pass and 2
// channels at 48000.5 do not. The last row is refused only for its third member, the
// non-interleaved flag, which format() leaves false.
TEST(DriverContract, FormatValidity) {
    const struct {
        DriverFormatContract format;
        bool valid;
    } cases[] = {
        {DriverContract::format(2, 48000.0), true},
        {DriverContract::format(32, 192000.0), true},
        {DriverContract::format(3, 44100.0), true},  // any width 1 to 32, not only the advertised ones
        {DriverContract::format(0, 48000.0), false},
        {DriverContract::format(33, 48000.0), false},
        {DriverContract::format(2, 48000.5), false},
        {DriverContract::format(2, std::nan("")), false},
        {DriverFormatContract{2, 48000.0, true}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.format.isValid(), c.valid) << c.format.channels() << " ch at " << c.format.sampleRate();
    }
    EXPECT_FALSE(DriverContract::format(2, 48000.0).isNonInterleavedFloat32());
}

}  // namespace
}  // namespace brume
