// Case names of AudioSampleRepresentation.
#include <BrumeCore/AudioSampleRepresentation.hpp>

#include <string>

namespace brume {

namespace {

// Gives each sample representation a name and codes it in JSON as an object whose single known key
// is that name, as in {"int16": {}}. Both directions of the lookup use the position in this table,
// so its order must follow the enum's numeric values and allAudioSampleRepresentations alike;
// swapping two names would change the meaning of stored JSON.
constexpr std::array<std::string_view, allAudioSampleRepresentations.size()> names{
    "float32", "float64", "int8", "int16", "int24", "int32", "int64", "uint8", "uint16", "uint32",
};

}  // namespace

std::string_view caseName(AudioSampleRepresentation representation) noexcept {
    // An enum value past the table makes at throw, and noexcept turns that into termination
    // instead of a read out of bounds.
    return names.at(static_cast<std::size_t>(representation));
}

std::optional<AudioSampleRepresentation> makeAudioSampleRepresentation(std::string_view name) noexcept {
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (names[index] == name) return allAudioSampleRepresentations[index];
    }
    return std::nullopt;
}

AudioSampleRepresentation JsonCoding<AudioSampleRepresentation>::decode(const JsonValueReader& reader) {
    const auto object = reader.object();
    std::optional<AudioSampleRepresentation> found;
    std::size_t recognised = 0;
    // Unknown keys are skipped, not refused: {"int16": {}, "x": 1} decodes as int16, while {}
    // counts 0 and {"int8": {}, "int16": {}} counts 2, and both of those fail.
    for (const auto& key : object.keys()) {
        if (const auto representation = makeAudioSampleRepresentation(key)) {
            found = representation;
            ++recognised;
        }
    }
    // This test also guarantees that found holds a value before it is dereferenced below.
    if (recognised != 1) throw object.typeMismatchError("Invalid number of keys found, expected one.");
    object.nestedObject(caseName(*found));  // must be an object; its contents are ignored
    return *found;
}

void JsonCoding<AudioSampleRepresentation>::encode(JsonEncoder& encoder,
                                                   const AudioSampleRepresentation& representation) {
    encoder.writeObject([&](JsonObjectEncoder& object) {
        object.writeObject(caseName(representation), [](JsonObjectEncoder&) {});
    });
}

JsonValue JsonCoding<AudioSampleRepresentation>::encode(const AudioSampleRepresentation& representation) {
    JsonValue object = JsonValue::object();
    object[std::string(caseName(representation))] = JsonValue::object();
    return object;
}

}  // namespace brume
