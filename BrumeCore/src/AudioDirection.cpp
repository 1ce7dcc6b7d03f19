// AudioDirection: raw values and JSON form.
#include <BrumeCore/AudioDirection.hpp>

#include <string>

namespace brume {

// Maps the audio direction to the texts "input" and "output" and back, and uses that mapping for
// JSON. Both encode forms go through rawValue and decode goes through makeAudioDirection, so the
// two functions must agree on the spelling.
std::string_view rawValue(AudioDirection direction) noexcept {
    return direction == AudioDirection::input ? "input" : "output";
}

std::optional<AudioDirection> makeAudioDirection(std::string_view rawValue) noexcept {
    // The match is exact: "Input" or " input" yields nothing, which decode turns into a
    // data-corrupted error.
    if (rawValue == "input") {
        return AudioDirection::input;
    }
    if (rawValue == "output") {
        return AudioDirection::output;
    }
    return std::nullopt;
}

AudioDirection JsonCoding<AudioDirection>::decode(const JsonValueReader& reader) {
    const auto text = reader.decode<std::string>();
    if (const auto direction = makeAudioDirection(text)) {
        return *direction;
    }
    throw reader.dataCorruptedError("Cannot initialize AudioDirection from invalid String value " + text);
}

void JsonCoding<AudioDirection>::encode(JsonEncoder& encoder, const AudioDirection& direction) {
    encoder.write(rawValue(direction));
}

JsonValue JsonCoding<AudioDirection>::encode(const AudioDirection& direction) {
    return JsonValue(rawValue(direction));
}

}  // namespace brume
