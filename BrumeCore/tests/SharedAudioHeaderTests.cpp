// The shared counter and the region header: the formatted bytes, validation in its order, and the
// output-control word with its generation.
#include <BrumeCore/SharedAudioCounter.hpp>
#include <BrumeCore/SharedAudioHeader.hpp>

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>

namespace brume {
namespace {

using HeaderBytes = std::array<unsigned char, 64>;

// std::bit_cast compiles only if the storage is trivially copyable and exactly 64 bytes, so a
// change of size stops the build here.
HeaderBytes bytesOf(const SharedAudioHeaderStorage& storage) { return std::bit_cast<HeaderBytes>(storage); }

// The counter reads and writes unsigned values over a signed 64-bit word, which is either its own
// or one the caller keeps alive. Both forms are exercised here, with the arithmetic taken modulo
// 2^64.
TEST(SharedAudioCounter, OwnedAndViewedWords) {
    SharedAudioCounter owned{5};
    EXPECT_TRUE(owned.ownsStorage());
    EXPECT_EQ(owned.load(), 5u);
    EXPECT_EQ(owned.advance(3), 8u);
    // 8 + (2^64 - 1) is 7 modulo 2^64, so callers can step back without a separate subtract.
    EXPECT_EQ(owned.advance(~0ULL), 7u);  // adding the two's complement subtracts
    owned.store(0xFFFFFFFFFFFFFFFFULL);
    EXPECT_EQ(owned.advance(2), 1u);      // wraps
    EXPECT_EQ(*owned.storage(), 1);

    // -1 has all 64 bits set, so the unsigned load below must give the largest value: the bits are
    // reinterpreted, not range checked.
    std::int64_t word = -1;
    auto view = SharedAudioCounter::view(&word);
    EXPECT_FALSE(view.ownsStorage());
    EXPECT_EQ(view.storage(), &word);
    EXPECT_EQ(view.load(), 0xFFFFFFFFFFFFFFFFULL);
    view.store(42);
    EXPECT_EQ(word, 42);
    // The expected value is passed by reference. The first swap fails because the word is 42, and
    // it writes 42 back, so the second call succeeds without a fresh load.
    std::uint64_t expected = 41;
    EXPECT_FALSE(view.compareAndSwap(expected, 0));
    EXPECT_EQ(expected, 42u) << "a failed swap reports the word";
    EXPECT_TRUE(view.compareAndSwap(expected, 0));
    EXPECT_EQ(word, 0);
}

TEST(SharedAudioHeader, PrivateHeaderIsFormattedAndGolden) {
    const auto layout = *SharedAudioLayout::make(16, 4096);
    const SharedAudioHeader header{layout, AudioDirection::output};
    EXPECT_TRUE(header.ownsRegion());
    EXPECT_EQ(SharedAudioHeader::expectedMagic, 0x514D4155u);
    // Fields are little-endian: the magic 0x514D4155 appears as 55 41 4D 51, 16 channels as 10,
    // 4096 frames as 00 10 and the capacity of 16384 as 00 40. The 80 3F near the end is the top
    // of the initial output-control word, whose volume of 1.0F has the bits 0x3F800000. Changing
    // any of these bytes changes what the other process reads.
    const HeaderBytes golden{
        0x55, 0x41, 0x4D, 0x51, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
        0x00, 0x10, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    };
    EXPECT_EQ(bytesOf(*header.region()), golden);
    EXPECT_TRUE(header.validate(layout, AudioDirection::output));
    EXPECT_FALSE(header.validate(layout, AudioDirection::input));
    EXPECT_EQ(header.outputControls(), SharedOutputControlState::unavailable);

    const SharedAudioHeader input{*SharedAudioLayout::make(2, 512), AudioDirection::input};
    EXPECT_EQ(input.region()->direction, 0u);
    EXPECT_EQ(input.direction(), AudioDirection::input);
    EXPECT_TRUE(input.validate(*SharedAudioLayout::make(2, 512), AudioDirection::input));
}

TEST(SharedAudioHeader, DirectionReadsAnyNonZeroWordAsOutputButValidatesExactly) {
    const auto layout = *SharedAudioLayout::make(2, 512);
    SharedAudioHeader header{layout, AudioDirection::input};
    // Written straight into the region, because setDirection() stores only the words for the two
    // directions. Reading treats 7 as output, but validation compares the word itself and wants
    // exactly 1.
    header.region()->direction = 7;
    EXPECT_EQ(header.direction(), AudioDirection::output);
    EXPECT_FALSE(header.validate(layout, AudioDirection::output));
    header.setDirection(AudioDirection::output);
    EXPECT_EQ(header.region()->direction, 1u);
    EXPECT_TRUE(header.validate(layout, AudioDirection::output));
}

// One damaged field per row, in the order the checks run; a refused header is left as it was.
TEST(SharedAudioHeader, ValidationFailuresInOrder) {
    const auto layout = *SharedAudioLayout::make(2, 512);
    // The damage is a function because some rows use setters while others must write raw region
    // fields to reach a state the setters do not offer.
    const struct {
        const char* name;
        std::function<void(SharedAudioHeader&)> damage;
    } cases[] = {
        {"magic", [](SharedAudioHeader& h) { h.setMagic(fourCharCode("QMAV")); }},
        {"schema", [](SharedAudioHeader& h) { h.setSchema(1); }},
        {"direction 2", [](SharedAudioHeader& h) { h.region()->direction = 2; }},
        {"direction input", [](SharedAudioHeader& h) { h.setDirection(AudioDirection::input); }},
        {"channels", [](SharedAudioHeader& h) { h.setChannels(16); }},
        {"frames per block", [](SharedAudioHeader& h) { h.setFramesPerBlock(4096); }},
        {"capacity", [](SharedAudioHeader& h) { h.setCapacity(8192); }},
        {"read ahead of write", [](SharedAudioHeader& h) {
             // A reader at 5 with a writer at 3 would have consumed frames that were never
             // written.
             h.region()->readPosition = 5;
             h.region()->writePosition = 3;
         }},
        {"more than a capacity pending", [](SharedAudioHeader& h) { h.region()->writePosition = 16385; }},
    };
    for (const auto& c : cases) {
        // A fresh header for each row keeps the damage from adding up, so a refusal can be put
        // down to that row alone.
        SharedAudioHeader header{layout, AudioDirection::output};
        c.damage(header);
        // Taken after the damage and before validation, to show that validate() does not repair or
        // otherwise write to the region.
        const auto before = bytesOf(*header.region());
        EXPECT_FALSE(header.validate(layout, AudioDirection::output)) << c.name;
        EXPECT_EQ(bytesOf(*header.region()), before) << c.name;
    }
    SharedAudioHeader full{layout, AudioDirection::output};
    // The read position is not zero, so the check must use the difference: 16484 - 100 = 16384 is
    // a full ring and passes, while the 16385 pending in the last row above is one too many.
    full.region()->readPosition = 100;
    full.region()->writePosition = 100 + 16384;
    EXPECT_TRUE(full.validate(layout, AudioDirection::output)) << "exactly a capacity pending";
}

TEST(SharedAudioHeader, OutputControlsAndGenerations) {
    SharedAudioHeader header{*SharedAudioLayout::make(2, 512), AudioDirection::output};
    const SharedOutputControlState state{true, true, 0.5F, true};
    // The return value is the generation after the store. Passing true advances it by one and
    // false leaves it alone, even though the controls are written either way: the calls here give
    // 0, 1, 2, 2.
    EXPECT_EQ(header.storeOutputControls(state, false), 0u);
    EXPECT_EQ(header.outputControls(), state);
    EXPECT_EQ(header.storeOutputControls(SharedOutputControlState::unavailable, true), 1u);
    EXPECT_EQ(header.storeOutputControls(state, true), 2u);
    EXPECT_EQ(header.storeOutputControls(state, false), 2u);
    EXPECT_EQ(header.outputControlGeneration(), 2u);
    // The upper half holds the bits of 0.5F, 0x3F000000, and the low three bits are the three
    // flags, all set: 4 + 2 + 1 = 7.
    EXPECT_EQ(static_cast<std::uint64_t>(header.region()->outputControlState), 0x3F00000000000007ULL);

    // Writes the raw word to place a NaN volume there, which the state's constructor would have
    // replaced. Decoding must fall back to 1.0 and still keep the one flag that is set, bit 1.
    header.region()->outputControlState = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(std::numeric_limits<float>::quiet_NaN())) << 32) |
        0x2);
    EXPECT_EQ(header.outputControls(), (SharedOutputControlState{false, true, 1.0F, false}));
}

}  // namespace
}  // namespace brume
