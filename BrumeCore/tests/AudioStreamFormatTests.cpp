// Sample representations and stream formats: their JSON forms and the equality of formats.
#include <BrumeCore/AudioSampleRepresentation.hpp>
#include <BrumeCore/AudioStreamFormat.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace brume {
namespace {

// Pins the JSON text of sample representations and stream formats by encoding a value, comparing
// the result with literal text and decoding that text again. A representation is an object whose
// single recognised key is the case name, and a stream format nests such an object among its own
// fields, so the format tests build on the rules the representation tests settle. Refusals are
// caught as exceptions and inspected for kind, description and coding path. The last test leaves
// decoding aside and covers how formats compare.
TEST(AudioSampleRepresentationJson, EveryCaseRoundTripsAsANamedEmptyObject) {
    const char* names[] = {"float32", "float64", "int8",  "int16",  "int24",
                           "int32",   "int64",   "uint8", "uint16", "uint32"};
    // The loop uses one index for both lists, so names must follow the order of
    // allAudioSampleRepresentations. A length mismatch stops the test here, before names could be
    // read past its end.
    ASSERT_EQ(std::size(names), allAudioSampleRepresentations.size());
    for (std::size_t index = 0; index < allAudioSampleRepresentations.size(); ++index) {
        const auto representation = allAudioSampleRepresentations[index];
        const std::string json = std::string("{\"") + names[index] + "\":{}}";
        EXPECT_EQ(caseName(representation), names[index]);
        EXPECT_EQ(encodeJson(representation), json);
        EXPECT_EQ(decodeJson<AudioSampleRepresentation>(json), representation);
    }
}

TEST(AudioSampleRepresentationJson, CountsOnlyCaseNames) {
    // The key x is no case name, so one recognised key remains and decoding succeeds. In the next
    // line the contents of the case's object are ignored.
    EXPECT_EQ(decodeJson<AudioSampleRepresentation>(R"({"float32":{},"x":1})"), AudioSampleRepresentation::float32);
    EXPECT_EQ(decodeJson<AudioSampleRepresentation>(R"({"int24":{"ignored":[1,2]}})"), AudioSampleRepresentation::int24);

    // These hold no case name, two of them, an unknown one, and one in the wrong letter case. All
    // four end in the same error, so an unknown name is reported as a wrong key count.
    for (const char* json : {R"({})", R"({"float32":{},"int8":{}})", R"({"x":{}})", R"({"Float32":{}})"}) {
        SCOPED_TRACE(json);
        try {
            decodeJson<AudioSampleRepresentation>(json);
            ADD_FAILURE() << "decoded";
        } catch (const JsonDecodingError& error) {
            EXPECT_EQ(error.kind(), JsonDecodingError::Case::typeMismatch);
            EXPECT_EQ(error.debugDescription(), "Invalid number of keys found, expected one.");
        }
    }
    // The one case name must hold an object.
    for (const char* json : {R"({"float32":1})", R"({"float32":[]})", R"("float32")"}) {
        SCOPED_TRACE(json);
        EXPECT_THROW(decodeJson<AudioSampleRepresentation>(json), JsonDecodingError);
    }
}

TEST(AudioStreamFormatJson, WritesFieldOrderAndReadsAnyOrder) {
    const AudioStreamFormat format{48000.0, 2, false, AudioSampleRepresentation::float32};
    const std::string json =
        R"({"sampleRate":48000.0,"channels":2,"interleaved":false,"sampleRepresentation":{"float32":{}}})";
    EXPECT_EQ(encodeJson(format), json);
    EXPECT_EQ(decodeJson<AudioStreamFormat>(json), format);
    // 4294967295 is the largest 32-bit unsigned count and still decodes. The rate may be written
    // as an integer and may be negative, since decoding sets no range for it.
    EXPECT_EQ(decodeJson<AudioStreamFormat>(R"({"interleaved":true,"sampleRepresentation":{"int16":{}},"x":0,)"
                                            R"("channels":4294967295,"sampleRate":-1})"),
              (AudioStreamFormat{-1.0, 4294967295u, true, AudioSampleRepresentation::int16}));
}

TEST(AudioStreamFormatJson, RefusesMissingKeysWrongTypesAndOutOfRangeCounts) {
    // Each row breaks one field and names the path the error must carry, even for a key that is
    // absent. 4294967296 is one more than 32 bits hold, 1e999 is too large for a double, and 0 is
    // not taken as false.
    const struct {
        const char* json;
        JsonDecodingError::Case kind;
        const char* path;
    } rows[] = {
        {R"({"channels":2,"interleaved":false,"sampleRepresentation":{"float32":{}}})",
         JsonDecodingError::Case::keyNotFound, "sampleRate"},
        {R"({"sampleRate":1,"channels":-1,"interleaved":false,"sampleRepresentation":{"float32":{}}})",
         JsonDecodingError::Case::typeMismatch, "channels"},
        {R"({"sampleRate":1,"channels":4294967296,"interleaved":false,"sampleRepresentation":{"float32":{}}})",
         JsonDecodingError::Case::typeMismatch, "channels"},
        {R"({"sampleRate":1,"channels":2,"interleaved":0,"sampleRepresentation":{"float32":{}}})",
         JsonDecodingError::Case::typeMismatch, "interleaved"},
        {R"({"sampleRate":1,"channels":2,"interleaved":false,"sampleRepresentation":{}})",
         JsonDecodingError::Case::typeMismatch, "sampleRepresentation"},
        {R"({"sampleRate":1e999,"channels":2,"interleaved":false,"sampleRepresentation":{"float32":{}}})",
         JsonDecodingError::Case::typeMismatch, "sampleRate"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        try {
            decodeJson<AudioStreamFormat>(row.json);
            ADD_FAILURE() << "decoded";
        } catch (const JsonDecodingError& error) {
            EXPECT_EQ(error.kind(), row.kind) << error.what();
            EXPECT_EQ(describe(error.codingPath()), row.path) << error.what();
        }
    }
}

TEST(AudioStreamFormat, EqualityUsesFloatingPointRate) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const AudioStreamFormat nanFormat{nan, 2, false, AudioSampleRepresentation::float32};
    // NaN differs from itself, so a format with such a rate is not even equal to the same object.
    EXPECT_NE(nanFormat, nanFormat);
    // The two zeros differ in their bits but compare equal, which a bytewise comparison of formats
    // would get wrong.
    EXPECT_EQ((AudioStreamFormat{0.0, 1, false, AudioSampleRepresentation::float32}),
              (AudioStreamFormat{-0.0, 1, false, AudioSampleRepresentation::float32}));
    EXPECT_NE((AudioStreamFormat{48000.0, 1, false, AudioSampleRepresentation::float32}),
              (AudioStreamFormat{48000.0, 1, false, AudioSampleRepresentation::float64}));
    // JSON has no notation for NaN, so the encoder has to throw instead of writing text that no
    // reader accepts.
    EXPECT_THROW(encodeJson(nanFormat), JsonEncodingError);
}

}  // namespace
}  // namespace brume
