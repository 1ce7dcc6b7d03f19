// RouteFidelity: the tag an active route state carries, telling whether the route processes the
// signal or passes it bit for bit. Its JSON form is the raw value text.
#pragma once

#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace brume {

enum class RouteFidelity : std::uint8_t { processed, bitPerfect };

// "processed" or "bitPerfect".
std::string_view rawValue(RouteFidelity fidelity) noexcept;

// Exact, case-sensitive match of the two raw values; nothing for any other text.
std::optional<RouteFidelity> makeRouteFidelity(std::string_view rawValue) noexcept;

// The raw value string; any other string is corrupted data.
template <>
struct JsonCoding<RouteFidelity> {
    static RouteFidelity decode(const JsonValueReader& reader);
    static void encode(JsonEncoder& encoder, const RouteFidelity& fidelity);
    static JsonValue encode(const RouteFidelity& fidelity);
};

}  // namespace brume

template <>
struct std::hash<brume::RouteFidelity> {
    std::size_t operator()(brume::RouteFidelity fidelity) const noexcept {
        return std::hash<std::string_view>{}(brume::rawValue(fidelity));
    }
};
