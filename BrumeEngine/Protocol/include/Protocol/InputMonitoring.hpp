// InputMonitoring: whether the processed input is heard on the physical output; carried by the
// setMonitoring command and the monitoring event. Written as its raw value text.
#pragma once

#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace brume {

enum class InputMonitoring : std::uint8_t { off, on };

// "off" or "on".
std::string_view rawValue(InputMonitoring value) noexcept;

// Exact, case-sensitive match of the raw values; nothing for any other text.
std::optional<InputMonitoring> makeInputMonitoring(std::string_view rawValue) noexcept;

template <>
struct JsonCoding<InputMonitoring> {
    // A string; any text but the raw values is dataCorrupted.
    static InputMonitoring decode(const JsonValueReader& reader);
    static void encode(JsonEncoder& encoder, const InputMonitoring& value);
    static JsonValue encode(const InputMonitoring& value);
};

}  // namespace brume
