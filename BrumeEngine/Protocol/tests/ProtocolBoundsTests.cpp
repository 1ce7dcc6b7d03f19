// The bounds shared by every message: the byte bound of an envelope, which the largest legal command must fit,
// and the cut of texts to a number of user-perceived characters.
#include "ProtocolFixtures.hpp"

#include <Protocol/EngineProtocolLimits.hpp>
#include <Protocol/LeadingCharacters.hpp>

#include <BrumeCore/ConfigurationLimits.hpp>
#include <BrumeCore/TextRules.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace brume {
namespace {

using test::expectProtocolError;

constexpr auto maximumBytes = static_cast<std::size_t>(EngineProtocolLimits::maximumEnvelopeBytes);

// Messages at the byte bound take seconds to parse in an instrumented debug build; the sizes are plain
// arithmetic that the normal build checks, so sanitizer builds leave those tests out.
#if defined(BRUME_SANITIZER_ADDRESS) || defined(BRUME_SANITIZER_THREAD)
constexpr bool instrumented = true;
#else
constexpr bool instrumented = false;
#endif

// A message padded with trailing white space to `size` bytes.
std::string padded(std::string json, std::size_t size) {
    json.resize(size, ' ');
    return json;
}

TEST(EnvelopeBound, ReadersRefuseMoreThanTheBoundBeforeParsing) {
    const std::string command = R"({"version":2,"command":{"status":true}})";
    expectProtocolError([&] { (void)EngineCommandEnvelope::fromJsonBytes(padded(command, maximumBytes + 1)); },
                        EngineProtocolError::payloadTooLarge());
    const std::string event = R"({"version":1,"event":{"monitoring":"off"}})";
    expectProtocolError([&] { (void)EngineEventEnvelope::fromJsonBytes(padded(event, maximumBytes + 1)); },
                        EngineProtocolError::payloadTooLarge());
    // Not even looked at: bytes that are no JSON at all get the same answer.
    expectProtocolError([&] { (void)EngineEventEnvelope::fromJsonBytes(std::string(maximumBytes + 1, '[')); },
                        EngineProtocolError::payloadTooLarge());
}

TEST(EnvelopeBound, ReadersTakeMessagesOfExactlyTheBound) {
    if (instrumented) {
        GTEST_SKIP() << "a message at the bound is too slow to parse in an instrumented build";
    }
    const std::string command = R"({"version":2,"command":{"status":true}})";
    EXPECT_EQ(EngineCommandEnvelope::fromJsonBytes(padded(command, maximumBytes)).command(), EngineCommand::status());
    const std::string event = R"({"version":1,"event":{"monitoring":"off"}})";
    EXPECT_EQ(EngineEventEnvelope::fromJsonBytes(padded(event, maximumBytes)).event(),
              EngineEvent::monitoring(InputMonitoring::off));
}

TEST(EnvelopeBound, WritersRefuseWhatReadersWouldRefuse) {
    if (instrumented) {
        GTEST_SKIP() << "a message past the bound is too slow to write in an instrumented build";
    }
    // Device names are not bounded by a character count, so only the byte bound stops this one.
    const EngineEventEnvelope huge{
        1, EngineEvent::devices(AudioDirection::output,
                                {AudioDeviceIdentity{"speakers", std::string(maximumBytes, 'n'), "Maker"}})};
    expectProtocolError([&] { (void)huge.toJsonBytes(); }, EngineProtocolError::payloadTooLarge());
}

// 64 nodes, each with the largest state and every parameter, on a route that may host 256 components.
TEST(EnvelopeBound, TheLargestLegalActivateFits) {
    if (instrumented) {
        GTEST_SKIP() << "the largest command is too slow to build and parse in an instrumented build";
    }
    const auto stateBytes = static_cast<std::size_t>(ConfigurationLimits::maximumAudioUnitStateBytes);
    const auto state = test::xmlStateOfSize(stateBytes);
    const AUComponentDescriptor widest{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, std::string(64, 'C')};
    std::vector<AUNodeConfiguration> nodes;
    for (std::int64_t n = 0; n < ConfigurationLimits::maximumNodesPerPipeline; ++n) {
        AUNodeConfiguration::Parameters parameters;
        for (std::int64_t p = 0; p < ConfigurationLimits::maximumParametersPerNode; ++p) {
            parameters.emplace(std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(p),
                               -std::numeric_limits<float>::min() * 1.2345678F);
        }
        nodes.emplace_back(UUID{}, widest, false, std::move(parameters), state);
    }
    DevicePipelineConfiguration pipeline{AudioDirection::output,
                                         AudioDeviceIdentity{std::string(256, 'u'), std::string(256, 'n'),
                                                             std::string(256, 'm')},
                                         false, std::move(nodes)};
    RouteCapabilities capabilities{AudioStreamFormat{192000, 32, false, AudioSampleRepresentation::float32}, 32,
                                   std::string(256, 'u'), AudioDirection::output,
                                   std::vector<AUComponentDescriptor>(256, widest)};
    const EngineCommandEnvelope activate{
        2, EngineCommand::activate(RouteTransaction{std::move(pipeline), std::move(capabilities)})};

    const std::string bytes = activate.toJsonBytes();
    RecordProperty("largestActivateBytes", std::to_string(bytes.size()));
    // The states alone make 64 times 699052 bytes of Base64.
    EXPECT_GT(bytes.size(), 64u * 699052u);
    EXPECT_LE(bytes.size(), maximumBytes);
    EXPECT_EQ(EngineCommandEnvelope::fromJsonBytes(bytes), activate);
}

TEST(LeadingCharacters, CutsBetweenUserPerceivedCharacters) {
    // Family emoji: four people joined by zero-width joiners, one character of 25 bytes.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D"
                               "\xF0\x9F\x91\xA6";
    // Two regional indicators make one flag.
    const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
    struct Row {
        std::string text;
        std::size_t maximum;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"", 0, ""},
        {"abc", 0, ""},
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"ab\r\ncd", 3, "ab\r\n"},
        {test::repeated(test::combiningE, 5), 3, test::repeated(test::combiningE, 3)},
        {"a" + family + "b", 2, "a" + family},
        {"a" + family + "b", 1, "a"},
        {flag + flag + flag, 2, flag + flag},
        {"caf" + std::string(test::combiningE) + "!", 4, "caf" + std::string(test::combiningE)},
        // Bytes that are not UTF-8 count one each and are kept as they are.
        {"a\xFF\xFE" "b", 3, "a\xFF\xFE"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const std::string cut = leadingCharacters(row.text, row.maximum);
        EXPECT_EQ(cut, row.expected);
        EXPECT_LE(text::characterCount(cut), row.maximum);
    }
    // Long texts: the cut keeps exactly the limit.
    const std::string mixed = test::repeated("x" + family + std::string(test::combiningE) + flag, 3000);
    const std::string cut = leadingCharacters(mixed, 4096);
    EXPECT_EQ(text::characterCount(cut), 4096u);
    EXPECT_EQ(mixed.substr(0, cut.size()), cut);
    EXPECT_EQ(text::characterCount(mixed.substr(0, cut.size() + 1)), 4097u);
}

}  // namespace
}  // namespace brume
