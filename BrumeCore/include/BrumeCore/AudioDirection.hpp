// AudioDirection: which way a route carries audio. Its JSON form is the raw value text; the shared region
// header stores it as a case index.
#pragma once

#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace brume {

enum class AudioDirection : std::uint8_t { input, output };

inline constexpr std::array<AudioDirection, 2> allAudioDirections{AudioDirection::input, AudioDirection::output};

// "input" or "output".
std::string_view rawValue(AudioDirection direction) noexcept;

// Exact, case-sensitive match of the two raw values; nothing for any other text.
std::optional<AudioDirection> makeAudioDirection(std::string_view rawValue) noexcept;

// The direction word of a shared region header: 0 for input, 1 for output.
constexpr std::uint32_t sharedHeaderIndex(AudioDirection direction) noexcept {
    return direction == AudioDirection::input ? 0 : 1;
}

template <>
struct JsonCoding<AudioDirection> {
    // A string; any text but the two raw values is dataCorrupted.
    static AudioDirection decode(const JsonValueReader& reader);
    static void encode(JsonEncoder& encoder, const AudioDirection& direction);
    static JsonValue encode(const AudioDirection& direction);
};

}  // namespace brume

template <>
struct std::hash<brume::AudioDirection> {
    std::size_t operator()(brume::AudioDirection direction) const noexcept {
        return std::hash<std::string_view>{}(brume::rawValue(direction));
    }
};
