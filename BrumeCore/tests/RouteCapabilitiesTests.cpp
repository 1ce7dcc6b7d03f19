// Route capabilities: the virtual channel hint, equality and the JSON form.
#include <BrumeCore/ConfigurationValidationError.hpp>
#include <BrumeCore/FourCharCode.hpp>
#include <BrumeCore/RouteCapabilities.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace brume {
namespace {

// Checks the capabilities value from three sides: turning a channel hint into a virtual channel
// count, equality, and JSON in both directions. Two builders supply fixed values, so a test states
// little more than the part it varies. The refusal test feeds documents with one fault apiece and
// compares the kind and coding path of the error thrown. Its last two checks mark where decoding
// stops judging: a bad embedded descriptor is refused, while an unusable format is let through.
RouteCapabilities capabilities(std::vector<AUComponentDescriptor> components) {
    return RouteCapabilities{AudioStreamFormat{44100.0, 6, false, AudioSampleRepresentation::float32}, 8, "dac-1",
                             AudioDirection::input, std::move(components)};
}

// Everything but the display name is fixed, so two results differ solely in the part that equality
// is expected to ignore.
AUComponentDescriptor equaliser(std::string name = "EQ") {
    return AUComponentDescriptor{fourCharCode("aufx"), fourCharCode("eqlz"), fourCharCode("Brme"), 2, std::move(name)};
}

TEST(RouteCapabilities, VirtualChannelsFromHint) {
    // The hint is clamped to the range 1 to 32: 0 rises to 1, 31 and 32 stay, 33 and the largest
    // 32-bit value fall to 32.
    const std::pair<std::uint32_t, std::uint32_t> rows[] = {
        {0, 1}, {1, 1}, {2, 2}, {31, 31}, {32, 32}, {33, 32}, {std::numeric_limits<std::uint32_t>::max(), 32}};
    for (const auto& [hint, expected] : rows) EXPECT_EQ(RouteCapabilities::virtualChannels(hint), expected) << hint;
    static_assert(RouteCapabilities::maximumSupportedComponents == 256);
}

TEST(RouteCapabilities, EqualityComparesComponentsInOrderIgnoringDisplayNames) {
    const auto delay = AUComponentDescriptor{fourCharCode("aufx"), fourCharCode("dely"), fourCharCode("Brme"), 1, "D"};
    EXPECT_EQ(capabilities({equaliser("EQ"), delay}), capabilities({equaliser("Renamed"), delay}));
    // The same two components in swapped order are unequal, so the list is compared as a sequence
    // and not as a set.
    EXPECT_NE(capabilities({equaliser(), delay}), capabilities({delay, equaliser()}));
    EXPECT_NE(capabilities({equaliser()}), capabilities({}));
    // Only the direction differs from the builder's value. The outer parentheses are needed
    // because the preprocessor would otherwise split the macro's arguments at the commas inside
    // the braces.
    EXPECT_NE(capabilities({}), (RouteCapabilities{AudioStreamFormat{44100.0, 6, false, AudioSampleRepresentation::float32},
                                                   8, "dac-1", AudioDirection::output, {}}));
}

TEST(RouteCapabilitiesJson, WritesFieldOrderAndRoundTrips) {
    const auto value = capabilities({equaliser()});
    // Four-character codes are written as big-endian numbers: aufx is 0x61756678, which is
    // 1635083896. The text is compared whole, so key order and the form 44100.0 are part of what
    // is pinned.
    const std::string json =
        R"({"format":{"sampleRate":44100.0,"channels":6,"interleaved":false,"sampleRepresentation":{"float32":{}}},)"
        R"("maximumChannels":8,"deviceUID":"dac-1","direction":"input","supportedComponents":[{"type":1635083896,)"
        R"("subtype":1701932154,"manufacturer":1114795365,"version":2,"displayName":"EQ"}]})";
    EXPECT_EQ(encodeJson(value), json);
    const auto decoded = decodeJson<RouteCapabilities>(json);
    EXPECT_EQ(decoded, value);
    // Checked apart from the equality above, which would hold even if the name were lost in
    // decoding.
    EXPECT_EQ(decoded.supportedComponents().at(0).displayName(), "EQ");
}

TEST(RouteCapabilitiesJson, RefusesMissingKeysAndBadValues) {
    // A complete, decodable format shared by the rows, so that the fault a row adds elsewhere is
    // the one reported. The last row brings its own incomplete format instead.
    const std::string format = R"({"sampleRate":1,"channels":1,"interleaved":false,"sampleRepresentation":{"float32":{}}})";
    // The text is a std::string because it is joined at run time around the shared format; path is
    // the expected coding path in its printed form, with dots for keys and brackets for array
    // positions.
    const struct {
        std::string json;
        JsonDecodingError::Case kind;
        const char* path;
    } rows[] = {
        {R"({"format":)" + format + R"(,"maximumChannels":1,"deviceUID":"d","direction":"input"})",
         JsonDecodingError::Case::keyNotFound, "supportedComponents"},
        {R"({"format":)" + format + R"(,"maximumChannels":-1,"deviceUID":"d","direction":"input","supportedComponents":[]})",
         JsonDecodingError::Case::typeMismatch, "maximumChannels"},
        {R"({"format":)" + format + R"(,"maximumChannels":1,"deviceUID":"d","direction":"Input","supportedComponents":[]})",
         JsonDecodingError::Case::dataCorrupted, "direction"},
        {R"({"format":)" + format + R"(,"maximumChannels":1,"deviceUID":null,"direction":"input","supportedComponents":[]})",
         JsonDecodingError::Case::valueNotFound, "deviceUID"},
        {R"({"format":)" + format + R"(,"maximumChannels":1,"deviceUID":"d","direction":"input","supportedComponents":{}})",
         JsonDecodingError::Case::typeMismatch, "supportedComponents"},
        {R"({"format":)" + format + R"(,"maximumChannels":1,"deviceUID":"d","direction":"input","supportedComponents":[)"
         R"({"type":1,"subtype":1,"manufacturer":1,"version":1}]})",
         JsonDecodingError::Case::keyNotFound, "supportedComponents[0].displayName"},
        {R"({"format":{"sampleRate":1},"maximumChannels":1,"deviceUID":"d","direction":"input","supportedComponents":[]})",
         JsonDecodingError::Case::keyNotFound, "format.channels"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        try {
            decodeJson<RouteCapabilities>(row.json);
            // Reached only when decoding did not throw, which would otherwise let a malformed
            // document pass unnoticed.
            ADD_FAILURE() << "decoded";
        } catch (const JsonDecodingError& error) {
            EXPECT_EQ(error.kind(), row.kind) << error.what();
            // The kind alone would not tell which key failed; the path does, down to
            // supportedComponents[0].displayName inside an array element.
            EXPECT_EQ(describe(error.codingPath()), row.path) << error.what();
        }
    }
    // The embedded descriptor's own check applies; no other limit does.
    EXPECT_THROW(decodeJson<RouteCapabilities>(R"({"format":)" + format +
                                               R"(,"maximumChannels":1,"deviceUID":"","direction":"input",)"
                                               R"("supportedComponents":[{"type":0,"subtype":1,"manufacturer":1,)"
                                               R"("version":1,"displayName":"x"}]})"),
                 ConfigurationValidationError);
    // A rate of -5, 4000 channels, a maximum of 0 and an empty UID all decode. Decoding checks
    // shape and types, so code that needs a usable route has to check these values afterwards.
    EXPECT_NO_THROW(decodeJson<RouteCapabilities>(
        R"({"format":{"sampleRate":-5,"channels":4000,"interleaved":true,"sampleRepresentation":{"uint8":{}}},)"
        R"("maximumChannels":0,"deviceUID":"","direction":"output","supportedComponents":[]})"));
}

}  // namespace
}  // namespace brume
