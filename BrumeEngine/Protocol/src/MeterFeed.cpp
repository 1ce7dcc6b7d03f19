// MeterFeed: raw values and JSON form.
#include <Protocol/MeterFeed.hpp>

#include <string>

namespace brume {

// Translates meter feeds to text and back and uses that for their JSON strings. Reading compares
// exactly, so "Clients" yields nullopt from makeMeterFeed and a dataCorrupted error from decode. A
// new feed needs a branch in both functions; with the switch alone it could be written but not
// read.
std::string_view rawValue(MeterFeed value) noexcept {
    switch (value) {
    case MeterFeed::routeLevels:
        return "routeLevels";
    case MeterFeed::inputSpectrum:
        return "inputSpectrum";
    case MeterFeed::clients:
        return "clients";
    }
    // Falls through to here for a number that is no enumerator.
    return "?";
}

std::optional<MeterFeed> makeMeterFeed(std::string_view rawValue) noexcept {
    if (rawValue == "routeLevels") {
        return MeterFeed::routeLevels;
    }
    if (rawValue == "inputSpectrum") {
        return MeterFeed::inputSpectrum;
    }
    if (rawValue == "clients") {
        return MeterFeed::clients;
    }
    return std::nullopt;
}

MeterFeed JsonCoding<MeterFeed>::decode(const JsonValueReader& reader) {
    const auto text = reader.decode<std::string_view>();
    if (const auto value = makeMeterFeed(text)) {
        return *value;
    }
    throw reader.dataCorruptedError("Cannot initialize MeterFeed from invalid String value " +
                                    std::string(text));
}

void JsonCoding<MeterFeed>::encode(JsonEncoder& encoder, const MeterFeed& value) {
    encoder.write(rawValue(value));
}

JsonValue JsonCoding<MeterFeed>::encode(const MeterFeed& value) { return JsonValue(rawValue(value)); }

}  // namespace brume
