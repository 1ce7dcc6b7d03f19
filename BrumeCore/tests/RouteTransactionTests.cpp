// Route transactions: the JSON form, which leaves every limit to the validator.
#include <BrumeCore/ConfigurationValidationError.hpp>
#include <BrumeCore/FourCharCode.hpp>
#include <BrumeCore/PipelineValidator.hpp>
#include <BrumeCore/RouteTransaction.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brume {
namespace {

AUComponentDescriptor equaliser() {
    return AUComponentDescriptor{fourCharCode("aufx"), fourCharCode("eqlz"), fourCharCode("Brme"), 1, "EQ"};
}

// The number lands in the last of the bytes and the rest stay zero, so different numbers give
// different ids and equal numbers give equal ones.
UUID nodeID(std::uint8_t n) {
    UUID::Bytes bytes{};
    bytes[15] = n;
    return UUID{bytes};
}

DevicePipelineConfiguration configuration() {
    return DevicePipelineConfiguration{AudioDirection::output, AudioDeviceIdentity{"dac-1", "DAC", "Maker"}, false,
                                       {AUNodeConfiguration{nodeID(1), equaliser(), false, {{3, 0.5f}}}}};
}

// The defaults agree with configuration(): the same device uid, the same direction, and a
// supported list that holds the equaliser. A test that needs a mismatch overrides just the
// argument it cares about.
RouteCapabilities capabilities(std::string uid = "dac-1", std::vector<AUComponentDescriptor> supported = {equaliser()}) {
    return RouteCapabilities{AudioStreamFormat{48000.0, 2, false, AudioSampleRepresentation::float32}, 2,
                             std::move(uid), AudioDirection::output, std::move(supported)};
}

TEST(RouteTransactionJson, WritesFieldOrderReadsAnyOrderAndRoundTrips) {
    const RouteTransaction transaction{configuration(), capabilities()};
    // The expected text is assembled from the parts' own encodings, so this test pins only the
    // outer object: the two keys, their order and the absence of whitespace. A change in how
    // either part is encoded does not break it.
    const std::string configurationJson = encodeJson(configuration());
    const std::string capabilitiesJson = encodeJson(capabilities());
    EXPECT_EQ(encodeJson(transaction),
              R"({"configuration":)" + configurationJson + R"(,"capabilities":)" + capabilitiesJson + "}");
    EXPECT_EQ(decodeJson<RouteTransaction>(encodeJson(transaction)), transaction);
    // The keys come in the opposite order and an unknown key comes first; decoding must skip
    // "extra" and still yield an equal transaction.
    EXPECT_EQ(decodeJson<RouteTransaction>(R"({"extra":[1],"capabilities":)" + capabilitiesJson +
                                           R"(,"configuration":)" + configurationJson + "}"),
              transaction);
}

TEST(RouteTransactionJson, MissingPartsAndEmbeddedChecksFail) {
    const std::string configurationJson = encodeJson(configuration());
    const std::string capabilitiesJson = encodeJson(capabilities());
    // The second column names the key that the JSON leaves out, which is also the coding path the
    // error must report.
    const std::pair<std::string, const char*> missing[] = {
        {R"({"configuration":)" + configurationJson + "}", "capabilities"},
        {R"({"capabilities":)" + capabilitiesJson + "}", "configuration"},
    };
    for (const auto& [json, path] : missing) {
        try {
            decodeJson<RouteTransaction>(json);
            // Reached only when decoding does not throw; without it a decoder that accepted the
            // input would pass unnoticed.
            ADD_FAILURE() << "decoded " << json;
        } catch (const JsonDecodingError& error) {
            EXPECT_EQ(error.kind(), JsonDecodingError::Case::keyNotFound);
            EXPECT_EQ(describe(error.codingPath()), path);
        }
    }

    // Two nodes with one id: the configuration's own decoding check.
    auto duplicated = configuration();
    // Runs outside the try block, so the setter has to accept the repeated node; the refusal must
    // come from decoding.
    duplicated.setNodes({duplicated.nodes()[0], duplicated.nodes()[0]});
    try {
        decodeJson<RouteTransaction>(R"({"configuration":)" + encodeJson(duplicated) + R"(,"capabilities":)" +
                                     capabilitiesJson + "}");
        ADD_FAILURE() << "decoded";
    } catch (const ConfigurationValidationError& error) {
        // The configuration's error has to leave the transaction decoder with its own type, not
        // wrapped in a JsonDecodingError.
        EXPECT_EQ(error.kind(), ConfigurationValidationError::Case::duplicateNodeID);
    }
}

TEST(RouteTransactionJson, DecodingLeavesTheValidatorsLimitsToTheValidator) {
    std::vector<AUComponentDescriptor> many;
    // The loop index serves as the second code, which makes the 300 descriptors distinct from one
    // another.
    for (std::uint32_t i = 1; i <= 300; ++i) many.emplace_back(fourCharCode("aufx"), i, fourCharCode("Fill"), 0, "F");
    // The uid also differs from dac-1 and the list lacks the equaliser, yet decoding must accept
    // it all. The validator is then expected to name the component count, not those mismatches.
    const RouteTransaction transaction{configuration(), capabilities("someone-else", many)};
    const auto decoded = decodeJson<RouteTransaction>(encodeJson(transaction));
    EXPECT_EQ(decoded, transaction);
    const auto result = PipelineValidator::validate(decoded);
    ASSERT_TRUE(result.isFailure());
    EXPECT_EQ(result.error(), PipelineValidationError::tooManySupportedComponents(300));
}

}  // namespace
}  // namespace brume
