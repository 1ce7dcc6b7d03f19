// PermissionState: raw values and JSON form.
#include <Protocol/PermissionState.hpp>

#include <string>

namespace brume {

// Carries a permission's state as a JSON string. Encoding goes through rawValue and decoding
// through makePermissionState, whose nullopt becomes a dataCorrupted error quoting the refused
// text. An unknown text such as "maybe" is thus an error and does not fall back to notDetermined.
std::string_view rawValue(PermissionState value) noexcept {
    switch (value) {
    case PermissionState::notDetermined:
        return "notDetermined";
    case PermissionState::granted:
        return "granted";
    case PermissionState::denied:
        return "denied";
    }
    // Keeps the function defined for a value that is no enumerator; the text itself is one that
    // decode refuses.
    return "?";
}

std::optional<PermissionState> makePermissionState(std::string_view rawValue) noexcept {
    if (rawValue == "notDetermined") {
        return PermissionState::notDetermined;
    }
    if (rawValue == "granted") {
        return PermissionState::granted;
    }
    if (rawValue == "denied") {
        return PermissionState::denied;
    }
    return std::nullopt;
}

PermissionState JsonCoding<PermissionState>::decode(const JsonValueReader& reader) {
    const auto text = reader.decode<std::string_view>();
    if (const auto value = makePermissionState(text)) {
        return *value;
    }
    throw reader.dataCorruptedError("Cannot initialize PermissionState from invalid String value " +
                                    std::string(text));
}

void JsonCoding<PermissionState>::encode(JsonEncoder& encoder, const PermissionState& value) {
    encoder.write(rawValue(value));
}

JsonValue JsonCoding<PermissionState>::encode(const PermissionState& value) { return JsonValue(rawValue(value)); }

}  // namespace brume
