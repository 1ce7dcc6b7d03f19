// InputMonitoring: raw values and JSON form.
#include <Protocol/InputMonitoring.hpp>

#include <string>

namespace brume {

// Gives the two monitoring states their texts and reads them back by exact match, so "On" is
// refused. The JSON coding adds nothing of its own beyond the error: encoders write rawValue's
// text, and decode reports the rejected text when makeInputMonitoring finds no match.
std::string_view rawValue(InputMonitoring value) noexcept {
    switch (value) {
    case InputMonitoring::off:
        return "off";
    case InputMonitoring::on:
        return "on";
    }
    // A value outside the enumerators ends up here, and the text it gets cannot be read back.
    return "?";
}

std::optional<InputMonitoring> makeInputMonitoring(std::string_view rawValue) noexcept {
    if (rawValue == "off") {
        return InputMonitoring::off;
    }
    if (rawValue == "on") {
        return InputMonitoring::on;
    }
    return std::nullopt;
}

InputMonitoring JsonCoding<InputMonitoring>::decode(const JsonValueReader& reader) {
    const auto text = reader.decode<std::string_view>();
    if (const auto value = makeInputMonitoring(text)) {
        return *value;
    }
    throw reader.dataCorruptedError("Cannot initialize InputMonitoring from invalid String value " +
                                    std::string(text));
}

void JsonCoding<InputMonitoring>::encode(JsonEncoder& encoder, const InputMonitoring& value) {
    encoder.write(rawValue(value));
}

JsonValue JsonCoding<InputMonitoring>::encode(const InputMonitoring& value) { return JsonValue(rawValue(value)); }

}  // namespace brume
