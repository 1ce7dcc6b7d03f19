// AudioSampleRepresentation: the sample encodings a stream format may name. Routes accept only float32.
// Its JSON form is an object with the case name as its one key and an empty object as the value.
#pragma once

#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brume {

enum class AudioSampleRepresentation : std::uint8_t {
    float32,
    float64,
    int8,
    int16,
    int24,
    int32,
    int64,
    uint8,
    uint16,
    uint32,
};

inline constexpr std::array<AudioSampleRepresentation, 10> allAudioSampleRepresentations{
    AudioSampleRepresentation::float32, AudioSampleRepresentation::float64, AudioSampleRepresentation::int8,
    AudioSampleRepresentation::int16,   AudioSampleRepresentation::int24,   AudioSampleRepresentation::int32,
    AudioSampleRepresentation::int64,   AudioSampleRepresentation::uint8,   AudioSampleRepresentation::uint16,
    AudioSampleRepresentation::uint32,
};

// The case name, which is also the JSON key: "float32", "int24", ...
std::string_view caseName(AudioSampleRepresentation representation) noexcept;

// Exact match of a case name; nothing otherwise.
std::optional<AudioSampleRepresentation> makeAudioSampleRepresentation(std::string_view caseName) noexcept;

// {"float32":{}}. On reading, exactly one of the object's keys must be a case name (others are ignored)
// and its value an object, whose contents are ignored.
template <>
struct JsonCoding<AudioSampleRepresentation> {
    static AudioSampleRepresentation decode(const JsonValueReader& reader);
    static void encode(JsonEncoder& encoder, const AudioSampleRepresentation& representation);
    static JsonValue encode(const AudioSampleRepresentation& representation);
};

}  // namespace brume
