// MeterFeed: a meter stream a client leases with setMeters: the route levels and the input spectrum
// (the route level meter) and the client lists (the client watcher). Written as its raw value text.
#pragma once

#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brume {

enum class MeterFeed : std::uint8_t { routeLevels, inputSpectrum, clients };

// Every case, in declaration order.
inline constexpr std::array<MeterFeed, 3> allMeterFeeds{MeterFeed::routeLevels, MeterFeed::inputSpectrum,
                                                        MeterFeed::clients};

// "routeLevels", "inputSpectrum", "clients".
std::string_view rawValue(MeterFeed value) noexcept;

// Exact, case-sensitive match of the raw values; nothing for any other text.
std::optional<MeterFeed> makeMeterFeed(std::string_view rawValue) noexcept;

template <>
struct JsonCoding<MeterFeed> {
    // A string; any text but the raw values is dataCorrupted.
    static MeterFeed decode(const JsonValueReader& reader);
    static void encode(JsonEncoder& encoder, const MeterFeed& value);
    static JsonValue encode(const MeterFeed& value);
};

}  // namespace brume
