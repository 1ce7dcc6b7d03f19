// PermissionState: where one audio permission stands. Written as its raw value text.
#pragma once

#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace brume {

enum class PermissionState : std::uint8_t { notDetermined, granted, denied };

// "notDetermined", "granted", "denied".
std::string_view rawValue(PermissionState value) noexcept;

// Exact, case-sensitive match of the raw values; nothing for any other text.
std::optional<PermissionState> makePermissionState(std::string_view rawValue) noexcept;

template <>
struct JsonCoding<PermissionState> {
    // A string; any text but the raw values is dataCorrupted.
    static PermissionState decode(const JsonValueReader& reader);
    static void encode(JsonEncoder& encoder, const PermissionState& value);
    static JsonValue encode(const PermissionState& value);
};

}  // namespace brume
