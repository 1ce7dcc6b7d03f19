// EnginePermission: raw values and JSON form.
#include <Protocol/EnginePermission.hpp>

#include <string>

namespace brume {

// Maps permissions to their texts and back, and builds the JSON coding on that pair: both encoders
// call rawValue, while decode goes through makeEnginePermission and turns its nullopt into a
// dataCorrupted error. The two functions must keep the same spellings, or a written value no
// longer reads back.
std::string_view rawValue(EnginePermission value) noexcept {
    switch (value) {
    case EnginePermission::microphone:
        return "microphone";
    case EnginePermission::audioCapture:
        return "audioCapture";
    }
    // Reached by a number cast to the enum that matches no enumerator; makeEnginePermission
    // refuses this text.
    return "?";
}

std::optional<EnginePermission> makeEnginePermission(std::string_view rawValue) noexcept {
    if (rawValue == "microphone") {
        return EnginePermission::microphone;
    }
    if (rawValue == "audioCapture") {
        return EnginePermission::audioCapture;
    }
    return std::nullopt;
}

EnginePermission JsonCoding<EnginePermission>::decode(const JsonValueReader& reader) {
    const auto text = reader.decode<std::string_view>();
    if (const auto value = makeEnginePermission(text)) {
        return *value;
    }
    throw reader.dataCorruptedError("Cannot initialize EnginePermission from invalid String value " +
                                    std::string(text));
}

void JsonCoding<EnginePermission>::encode(JsonEncoder& encoder, const EnginePermission& value) {
    encoder.write(rawValue(value));
}

JsonValue JsonCoding<EnginePermission>::encode(const EnginePermission& value) { return JsonValue(rawValue(value)); }

}  // namespace brume
