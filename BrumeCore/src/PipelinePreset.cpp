// Preset name rule and JSON form.
#include <BrumeCore/PipelinePreset.hpp>

#include <BrumeCore/ConfigurationLimits.hpp>
#include <BrumeCore/TextRules.hpp>

#include "ConfigurationHashing.hpp"

namespace brume {

// Holds a preset's name rule, its JSON form, and the equality and hash that go with it.
// Construction runs the name through validatedName, and decode ends in the same constructor, so a
// name read from JSON is trimmed and checked like one passed in directly. Equality and hash both
// treat names by canonical equivalence rather than byte by byte.
std::string PipelinePreset::validatedName(std::string_view name) {
    std::string trimmed = text::trimmingWhitespaceAndNewlines(name);
    const auto length = text::characterCount(trimmed);
    if (length == 0 || length > static_cast<std::size_t>(ConfigurationLimits::maximumPresetNameLength)) {
        throw PipelinePresetError{PipelinePresetError::Case::invalidName};
    }
    return trimmed;
}

PipelinePreset::PipelinePreset(UUID id, std::string_view name, DevicePipelineConfiguration configuration)
    : id_(id), name_(validatedName(name)), configuration_(std::move(configuration)) {}

// A malformed id is reported as corrupt data at the id's own value, whereas a name that breaks the
// rule surfaces as PipelinePresetError from the constructor.
PipelinePreset PipelinePreset::decode(const JsonValueReader& reader) {
    const JsonKeyedReader object = reader.object();
    const JsonValueReader idValue = object.value("id");
    const auto id = UUID::make(idValue.decode<std::string>());
    if (!id) {
        throw idValue.dataCorruptedError("Attempted to decode UUID from invalid UUID string.");
    }
    const auto name = object.require<std::string>("name");
    auto configuration = object.require<DevicePipelineConfiguration>("configuration");
    return PipelinePreset{*id, name, std::move(configuration)};
}

void PipelinePreset::encode(JsonEncoder& encoder) const {
    encoder.writeObject([&](JsonObjectEncoder& object) {
        object.write("id", id_.uuidString()).write("name", name_).write("configuration", configuration_);
    });
}

JsonValue PipelinePreset::encode() const { return toJsonValue(*this); }

bool operator==(const PipelinePreset& lhs, const PipelinePreset& rhs) {
    return lhs.id_ == rhs.id_ && text::canonicallyEqual(lhs.name_, rhs.name_) &&
           lhs.configuration_ == rhs.configuration_;
}

}  // namespace brume

std::size_t std::hash<brume::PipelinePreset>::operator()(const brume::PipelinePreset& preset) const {
    using brume::detail::hashCombine;
    std::size_t seed = std::hash<brume::UUID>{}(preset.id());
    // Equal presets must hash alike: "é" as one code point or as "e" plus a combining accent
    // compares equal above, so the canonical form is hashed, not the raw bytes.
    seed = hashCombine(seed, std::hash<std::string>{}(brume::text::canonicalForm(preset.name())));
    return hashCombine(seed, std::hash<brume::DevicePipelineConfiguration>{}(preset.configuration()));
}
