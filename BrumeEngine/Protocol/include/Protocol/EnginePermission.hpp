// EnginePermission: an audio permission the control client may ask the engine to request. Written as its
// raw value text.
#pragma once

#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brume {

enum class EnginePermission : std::uint8_t { microphone, audioCapture };

// Every case, in declaration order.
inline constexpr std::array<EnginePermission, 2> allEnginePermissions{EnginePermission::microphone,
                                                                      EnginePermission::audioCapture};

// "microphone" or "audioCapture".
std::string_view rawValue(EnginePermission value) noexcept;

// Exact, case-sensitive match of the raw values; nothing for any other text.
std::optional<EnginePermission> makeEnginePermission(std::string_view rawValue) noexcept;

template <>
struct JsonCoding<EnginePermission> {
    // A string; any text but the raw values is dataCorrupted.
    static EnginePermission decode(const JsonValueReader& reader);
    static void encode(JsonEncoder& encoder, const EnginePermission& value);
    static JsonValue encode(const EnginePermission& value);
};

}  // namespace brume
