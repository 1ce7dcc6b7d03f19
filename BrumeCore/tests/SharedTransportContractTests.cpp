// The contract both processes agree on: rates, ring layout and region size, the output-control word,
// and the transport pair with its identifiers, tokens, file names and wire checks.
#include <BrumeCore/ProcessingRates.hpp>
#include <BrumeCore/SharedAudioLayout.hpp>
#include <BrumeCore/SharedMappedTransportPair.hpp>
#include <BrumeCore/SharedOutputControlState.hpp>

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace brume {
namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

TEST(ProcessingRates, MembershipIsExact) {
    // The array type is spelled out, so adding or removing a rate fails here even if the
    // membership rows below still hold.
    EXPECT_EQ(ProcessingRates::supported,
              (std::array<double, 6>{44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0}));
    EXPECT_EQ(ProcessingRates::standard, 48000.0);
    // The two near misses around 48000 show that no tolerance is applied. NaN compares unequal to
    // everything, itself included, so it can never be a member.
    const struct {
        double rate;
        bool contained;
    } cases[] = {
        {48000.0, true},   {192000.0, true},  {44100.0, true},
        {48000.5, false},  {47999.999999, false}, {22050.0, false},
        {0.0, false},      {-48000.0, false}, {std::numeric_limits<double>::quiet_NaN(), false},
        {std::numeric_limits<double>::infinity(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProcessingRates::contains(c.rate), c.contained) << c.rate;
    }
}

// Valid layouts have 1 to 32 channels and 1 to 4096 frames per block; the refused rows sit just
// outside those limits. The region size is 64 header bytes plus capacity x channels x 4 bytes per
// sample: for 16 channels, 16384 x 16 x 4 + 64 = 1048640. The block length does not enter into it,
// which is why 16 channels give the same size for 1 frame and for 4096.
TEST(SharedAudioLayout, ChecksBoundsAndSizesRegions) {
    const struct {
        std::uint32_t channels;
        std::uint32_t framesPerBlock;
        // No value means that the size function and make() must both refuse the pair, so the two
        // cannot drift apart on the bounds.
        std::optional<std::int64_t> byteCount;
    } cases[] = {
        {0, 4096, std::nullopt},  {33, 4096, std::nullopt}, {2, 0, std::nullopt}, {2, 4097, std::nullopt},
        {1, 1, 65600},            {16, 4096, 1048640},      {16, 1, 1048640},     {32, 4096, 2097216},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.framesPerBlock << " frames");
        const auto layout = SharedAudioLayout::make(c.channels, c.framesPerBlock);
        EXPECT_EQ(SharedAudioLayout::mappedRegionByteCount(c.channels, c.framesPerBlock), c.byteCount);
        ASSERT_EQ(layout.has_value(), c.byteCount.has_value());
        if (layout) {
            EXPECT_EQ(layout->channels(), c.channels);
            EXPECT_EQ(layout->framesPerBlock(), c.framesPerBlock);
            EXPECT_EQ(layout->capacity(), 16384u);
            EXPECT_EQ(layout->mappedRegionByteCount(), *c.byteCount);
            EXPECT_EQ(SharedAudioLayout::mappedRegionByteCount(*layout), *c.byteCount);
        }
    }
    // make() returns an optional, so the inequalities below also need the differing layouts to
    // differ in value, not just in presence.
    EXPECT_EQ(SharedAudioLayout::make(2, 512), SharedAudioLayout::make(2, 512));
    EXPECT_NE(SharedAudioLayout::make(2, 512), SharedAudioLayout::make(2, 256));
    EXPECT_NE(SharedAudioLayout::make(2, 512), SharedAudioLayout::make(4, 512));
}

TEST(SharedOutputControlState, ConstructionClampsVolume) {
    // Anything that is not finite becomes 1.0, including negative infinity, which a plain clamp
    // would turn into 0.0. Finite values are clamped to 0 to 1, and the tiny 1e-30 must survive
    // without being flushed to zero.
    const struct {
        float given;
        float kept;
    } cases[] = {{nan, 1.0F}, {infinity, 1.0F}, {-infinity, 1.0F}, {-0.5F, 0.0F}, {-0.0F, 0.0F},
                 {0.0F, 0.0F}, {0.25F, 0.25F}, {1.0F, 1.0F}, {7.0F, 1.0F}, {1e-30F, 1e-30F}};
    for (const auto& c : cases) {
        const SharedOutputControlState state{true, false, c.given, false};
        // Compares bits because -0.0F == 0.0F would hide a kept minus sign; a negative zero must
        // come out as positive zero so that equal states encode to the same word.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(state.volume()), std::bit_cast<std::uint32_t>(c.kept)) << c.given;
    }
    EXPECT_EQ(SharedOutputControlState::unavailable, (SharedOutputControlState{false, false, 1.0F, false}));
    EXPECT_FALSE(SharedOutputControlState::unavailable.hasAnyControl());
    EXPECT_TRUE((SharedOutputControlState{true, false, 1.0F, false}.hasAnyControl()));
    EXPECT_TRUE((SharedOutputControlState{false, true, 1.0F, false}.hasAnyControl()));
    // The fourth argument does not count as a control, so a state with only that flag has none,
    // yet the last line of this test shows it still takes part in equality.
    EXPECT_FALSE((SharedOutputControlState{false, false, 1.0F, true}.hasAnyControl()));
    EXPECT_NE((SharedOutputControlState{false, false, 0.5F, false}), (SharedOutputControlState{false, false, 0.25F, false}));
    EXPECT_NE((SharedOutputControlState{false, false, 1.0F, true}), SharedOutputControlState::unavailable);
}

TEST(SharedOutputControlState, WordEncodingAndDecoding) {
    // The unavailable state is not the zero word: its volume of 1.0F puts 0x3F800000 in the upper
    // half. A zero word decodes to volume 0, as the last row below shows.
    EXPECT_EQ(SharedOutputControlState::encode(SharedOutputControlState::unavailable), 0x3F80000000000000ULL);
    EXPECT_EQ(SharedOutputControlState::decode(SharedOutputControlState::initialWord),
              SharedOutputControlState::unavailable);
    EXPECT_EQ(SharedOutputControlState::encode({true, true, 0.5F, true}), 0x3F00000000000007ULL);
    // With the volume bits all clear, only the second flag remains, which places it at bit 1.
    EXPECT_EQ(SharedOutputControlState::encode({false, true, 0.0F, false}), 0x0000000000000002ULL);

    // Builds words that encode() cannot produce, since a state's volume is already clamped by
    // construction. Such words can still turn up in shared memory, so decode() has to apply the
    // same volume rules itself.
    const auto withVolumeBits = [](float volume, std::uint64_t low) {
        return (static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(volume)) << 32) | low;
    };
    const struct {
        const char* name;
        std::uint64_t word;
        SharedOutputControlState decoded;
    } cases[] = {
        {"flags", withVolumeBits(0.25F, 0x5), {true, false, 0.25F, true}},
        {"bits 3-31 ignored", withVolumeBits(0.25F, 0xFFFFFFF8U | 0x2U), {false, true, 0.25F, false}},
        {"volume 2.0", withVolumeBits(2.0F, 0), {false, false, 1.0F, false}},
        {"volume -1", withVolumeBits(-1.0F, 0), {false, false, 0.0F, false}},
        {"volume NaN", withVolumeBits(nan, 0x1), {true, false, 1.0F, false}},
        {"volume -infinity", withVolumeBits(-infinity, 0), {false, false, 1.0F, false}},
        {"volume 0", 0, {false, false, 0.0F, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SharedOutputControlState::decode(c.word), c.decoded) << c.name;
    }
    // Starts from the decoded states, not the raw words: a clamped volume or an ignored bit is
    // lost on the first decode, and from then on the round trip must be exact.
    for (const auto& c : cases) {
        EXPECT_EQ(SharedOutputControlState::decode(SharedOutputControlState::encode(c.decoded)), c.decoded) << c.name;
    }
}

TEST(SharedMappedTransportPair, IdentifiersAndTokens) {
    // The top bit is the tag. An identifier is non-zero with the tag clear, and a token is an
    // identifier with the tag set, so no value is both. The bare tag, 0x8000000000000000, is
    // neither, because removing the tag leaves 0. For 0x8000000000000001 the recovered identifier
    // is 1.
    const struct {
        std::uint64_t value;
        bool validIdentifier;
        bool token;
        std::optional<std::uint64_t> identifier;
    } cases[] = {
        {0, false, false, std::nullopt},
        {1, true, false, std::nullopt},
        {0x7FFFFFFFFFFFFFFFULL, true, false, std::nullopt},
        {0x8000000000000000ULL, false, false, std::nullopt},
        {0x8000000000000001ULL, false, true, 1},
        {0xFFFFFFFFFFFFFFFFULL, false, true, 0x7FFFFFFFFFFFFFFFULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.value);
        EXPECT_EQ(SharedMappedTransportPair::isValidMappingIdentifier(c.value), c.validIdentifier);
        EXPECT_EQ(SharedMappedTransportPair::isMappingToken(c.value), c.token);
        EXPECT_EQ(SharedMappedTransportPair::mappingIdentifier(c.value), c.identifier);
    }
}

TEST(SharedMappedTransportPair, MappingNamesAndPaths) {
    EXPECT_EQ(SharedMappedTransportPair::mappingName(255), "/tmp/brume-ff");
    EXPECT_EQ(SharedMappedTransportPair::mappingName(0x7FFFFFFFFFFFFFFFULL), "/tmp/brume-7fffffffffffffff");
    // Naming does no validity check: 0 gets a name here, although the path check below refuses
    // that same name for identifier 0.
    EXPECT_EQ(SharedMappedTransportPair::mappingName(0), "/tmp/brume-0");
    // A path is valid only if the identifier is valid and the path matches the generated name
    // character for character. Upper case, leading zeros, a trailing space or another spelling of
    // the directory all fail, so one mapping has exactly one accepted path. The last row has the
    // right form but fails because its identifier carries the tag.
    const struct {
        const char* path;
        std::uint64_t identifier;
        bool valid;
    } cases[] = {
        {"/tmp/brume-ff", 255, true},
        {"/tmp/brume-7fffffffffffffff", 0x7FFFFFFFFFFFFFFFULL, true},
        {"/tmp/brume-FF", 255, false},
        {"/tmp/brume-0ff", 255, false},
        {"/tmp/brume-00ff", 255, false},
        {"/tmp/brume-ff ", 255, false},
        {"/tmp/brume-fe", 255, false},
        {"/private/tmp/brume-ff", 255, false},
        {"/tmp/brume-0", 0, false},
        {"/tmp/brume-", 0, false},
        {"/tmp/brume-8000000000000000", 0x8000000000000000ULL, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SharedMappedTransportPair::isValidMappingPath(c.path, c.identifier), c.valid) << c.path;
    }
}

TEST(SharedMappedTransportPair, IdentifierConstructorBounds) {
    // Uses the largest identifier and the largest 32-bit count, so an off-by-one in either upper
    // bound shows here. The stored addresses are the identifiers with the tag added: 1 becomes
    // 0x8000000000000001.
    const auto pair = SharedMappedTransportPair::makeWithMappingIdentifiers(1, 1048640, 0x7FFFFFFFFFFFFFFFULL,
                                                                            4294967295ULL);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->inputAddress(), 0x8000000000000001ULL);
    EXPECT_EQ(pair->outputAddress(), 0xFFFFFFFFFFFFFFFFULL);
    EXPECT_EQ(pair->inputByteCount(), 1048640u);
    EXPECT_EQ(pair->outputByteCount(), 4294967295u);
    EXPECT_TRUE(pair->hasValidTaggedWireFields());

    // Each row breaks one rule. A count of 2^32 must be refused before it is narrowed, because it
    // would become 0 in the pair's 32-bit field.
    const struct {
        const char* name;
        std::uint64_t input;
        std::uint64_t inputCount;
        std::uint64_t output;
        std::uint64_t outputCount;
    } refused[] = {
        {"input identifier 0", 0, 64, 2, 64},
        {"output identifier 0", 1, 64, 0, 64},
        {"identifier with the tag", 0x8000000000000000ULL, 64, 2, 64},
        {"token as identifier", 0x8000000000000005ULL, 64, 2, 64},
        {"input count 0", 1, 0, 2, 64},
        {"output count 2^32", 1, 64, 2, 4294967296ULL},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(SharedMappedTransportPair::makeWithMappingIdentifiers(c.input, c.inputCount, c.output,
                                                                           c.outputCount))
            << c.name;
    }
}

TEST(SharedMappedTransportPair, WireChecks) {
    // The factory taking addresses refuses bad counts at once, but it does not judge the
    // addresses: the rows below all construct, and the two wire checks then classify them.
    EXPECT_FALSE(SharedMappedTransportPair::makeWithAddresses(0x1008, 0, 0x2000, 64));
    EXPECT_FALSE(SharedMappedTransportPair::makeWithAddresses(0x1008, 64, 0x2000, 4294967296ULL));
    // The general check accepts a token or a non-zero raw address that is a multiple of 8, so
    // 0x1008 passes and 0x1004 does not. The tagged check accepts tokens only. Alignment does not
    // apply to tokens, so 0x8000000000000003 passes both, while the bare tag is no token but
    // counts as an aligned raw address.
    const struct {
        const char* name;
        std::uint64_t input;
        std::uint64_t output;
        bool wire;
        bool tagged;
    } cases[] = {
        {"two tokens", 0x8000000000000001ULL, 0x8000000000000002ULL, true, true},
        {"raw 0x1008", 0x1008, 0x8000000000000002ULL, true, false},
        {"raw 0x1004", 0x1004, 0x8000000000000002ULL, false, false},
        {"raw 0x1004 as output", 0x8000000000000001ULL, 0x1004, false, false},
        {"zero address", 0, 0x8000000000000002ULL, false, false},
        {"bare tag passes as raw", 0x8000000000000000ULL, 0x8000000000000002ULL, true, false},
        {"odd token", 0x8000000000000003ULL, 0x8000000000000002ULL, true, true},
    };
    for (const auto& c : cases) {
        const auto pair = SharedMappedTransportPair::makeWithAddresses(c.input, 64, c.output, 64);
        // Stops the test on an empty optional, which the two lines below would otherwise
        // dereference.
        ASSERT_TRUE(pair) << c.name;
        EXPECT_EQ(pair->hasValidWireFields(), c.wire) << c.name;
        EXPECT_EQ(pair->hasValidTaggedWireFields(), c.tagged) << c.name;
    }
    // A zero count can only arrive through the wire image.
    struct Image {
        // Field order and widths must mirror the pair, both addresses first and then both counts,
        // or the casts below would put the zero in the wrong field.
        std::uint64_t input;
        std::uint64_t output;
        std::uint32_t inputCount;
        std::uint32_t outputCount;
    };
    for (const Image image : {Image{0x8000000000000001ULL, 0x8000000000000002ULL, 0, 64},
                              Image{0x8000000000000001ULL, 0x8000000000000002ULL, 64, 0}}) {
        // The cast goes around the factories, as memory filled by another process would, so the
        // wire checks must repeat the count rule on their own.
        const auto pair = std::bit_cast<SharedMappedTransportPair>(image);
        EXPECT_FALSE(pair.hasValidWireFields());
        EXPECT_FALSE(pair.hasValidTaggedWireFields());
    }
}

TEST(SharedMappedTransportPair, WireImageIsTheMemoryImage) {
    // Checked while compiling, so a field added to the pair stops the build before any process can
    // disagree about the layout.
    static_assert(sizeof(SharedMappedTransportPair) == SharedMappedTransportPair::wireSize);
    static_assert(alignof(SharedMappedTransportPair) == SharedMappedTransportPair::wireAlignment);
    // The bytes of each number differ, so a swapped field or a reversed byte order cannot go
    // unnoticed. The tag changes the input identifier's top byte from 0x01 to 0x81, which is
    // stored last in little-endian order.
    const auto pair = SharedMappedTransportPair::makeWithMappingIdentifiers(0x0102030405060708ULL, 0x11223344,
                                                                            0xA1, 0x01000040);
    ASSERT_TRUE(pair);
    // The array accounts for two 8-byte addresses and two 4-byte counts, 24 bytes in all, which
    // leaves no room for padding.
    const auto bytes = std::bit_cast<std::array<unsigned char, 24>>(*pair);
    const std::array<unsigned char, 24> golden{
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x81,  // input token
        0xA1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80,  // output token
        0x44, 0x33, 0x22, 0x11,                          // input count
        0x40, 0x00, 0x00, 0x01,                          // output count
    };
    EXPECT_EQ(bytes, golden);
    // The reverse direction: the golden bytes alone must rebuild an equal pair, so a receiver can
    // use the image as it arrives.
    EXPECT_EQ(std::bit_cast<SharedMappedTransportPair>(golden), *pair);
}

}  // namespace
}  // namespace brume
