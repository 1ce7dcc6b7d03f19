// Document checks and JSON form.
#include <BrumeCore/ConfigurationDocument.hpp>

#include <BrumeCore/ConfigurationLimits.hpp>
#include <BrumeCore/ConfigurationValidationError.hpp>
#include <BrumeCore/TextRules.hpp>

#include "ConfigurationHashing.hpp"

#include <unordered_map>
#include <unordered_set>

namespace brume {
namespace {

using Error = ConfigurationValidationError;
// Builds a document of device pipelines and presets by two routes that end in the same checks.
// Callers with ready values use the public constructor, which validates its own members. JSON goes
// through decode, which bounds each array before reading its elements, runs the same validators
// and then uses the private constructor that skips them. Both validators detect duplicates by
// PipelineIdentity, whose hash at the end of the file must agree with its canonical UID.
constexpr auto maximumPipelines = static_cast<std::size_t>(ConfigurationLimits::maximumPipelineCount);
constexpr auto maximumPresets = static_cast<std::size_t>(ConfigurationLimits::maximumPresetCount);

PipelineIdentity identityOf(const DevicePipelineConfiguration& pipeline) {
    return PipelineIdentity{pipeline.device().uid(), pipeline.direction()};
}

}  // namespace

// The UID is held twice: as given, and in canonical form, which is what the hash reads. It is
// computed once here, so hashing does not normalise again.
PipelineIdentity::PipelineIdentity(std::string_view uid, AudioDirection direction)
    : uid_(uid), canonicalUID_(text::canonicalForm(uid)), direction_(direction) {}

// The checks run on the members, since the parameters have already been moved from. A throw from
// either check means no document comes into being.
ConfigurationDocument::ConfigurationDocument(std::uint32_t schema, std::vector<DevicePipelineConfiguration> pipelines,
                                             std::vector<PipelinePreset> presets)
    : schema_(schema), pipelines_(std::move(pipelines)), presets_(std::move(presets)) {
    validatePipelines(schema_, pipelines_);
    validatePresets(presets_);
}

// Skips validation, so the caller must have run both validators on these very values. The Checked
// tag keeps this overload apart from the validating one.
ConfigurationDocument::ConfigurationDocument(Checked, std::uint32_t schema,
                                             std::vector<DevicePipelineConfiguration> pipelines,
                                             std::vector<PipelinePreset> presets)
    : schema_(schema), pipelines_(std::move(pipelines)), presets_(std::move(presets)) {}

void ConfigurationDocument::validatePipelines(std::uint32_t schema,
                                              const std::vector<DevicePipelineConfiguration>& pipelines) {
    // The size is tested before the set is built, so an oversized list is refused without hashing
    // it.
    if (pipelines.size() > maximumPipelines) {
        throw Error{Error::Case::tooManyPipelines};
    }
    if (schema != currentSchema) {
        throw Error{Error::Case::unsupportedSchema};
    }
    std::unordered_set<PipelineIdentity> seen;
    for (const auto& pipeline : pipelines) {
        // insert reports false when an equal identity is already there. Direction is part of the
        // identity, so it takes the same device in the same direction to clash.
        if (!seen.insert(identityOf(pipeline)).second) {
            throw Error{Error::Case::duplicatePipeline};
        }
    }
}

void ConfigurationDocument::validatePresets(const std::vector<PipelinePreset>& presets) {
    if (presets.size() > maximumPresets) {
        throw PipelinePresetError{PipelinePresetError::Case::tooManyPresets};
    }
    std::unordered_set<UUID> ids;
    // Canonical lowercased names already taken, per device UID and direction.
    std::unordered_map<PipelineIdentity, std::unordered_set<std::string>> names;
    for (const auto& preset : presets) {
        // IDs must be unique across the whole document, whereas names need to differ only within
        // one device and direction.
        if (!ids.insert(preset.id()).second) {
            throw PipelinePresetError{PipelinePresetError::Case::duplicateID};
        }
        // Canonical form is applied last, so the string kept in the set is canonical and plain
        // string equality is enough. "Warm" and "WARM" both become "warm" and clash if they belong
        // to the same device and direction.
        auto name = text::canonicalForm(text::lowercased(preset.name()));
        if (!names[identityOf(preset.configuration())].insert(std::move(name)).second) {
            throw PipelinePresetError{PipelinePresetError::Case::duplicateName};
        }
    }
}

ConfigurationDocument ConfigurationDocument::decode(const JsonValueReader& reader) {
    const JsonKeyedReader object = reader.object();

    const auto schema = object.require<std::uint32_t>("schema");
    // Checked before the arrays are touched, so an unsupported schema is reported as such and not
    // as some element that failed to decode.
    if (schema != 1 && schema != currentSchema) {
        throw Error{Error::Case::unsupportedSchema};
    }

    JsonArrayReader pipelineElements = object.nestedArray("pipelines");
    // Comes before reserve and the loop, so too long an array costs neither the allocation nor the
    // decoding of its elements.
    if (pipelineElements.count() > maximumPipelines) {
        throw Error{Error::Case::tooManyPipelines};
    }
    std::vector<DevicePipelineConfiguration> pipelines;
    pipelines.reserve(pipelineElements.count());
    while (!pipelineElements.isAtEnd()) {
        if (pipelines.size() == maximumPipelines) {
            throw Error{Error::Case::tooManyPipelines};
        }
        pipelines.push_back(pipelineElements.next<DevicePipelineConfiguration>());
    }

    std::vector<PipelinePreset> presets;
    // A missing key means no presets. A key that is present but null still enters the branch, and
    // nestedArray throws for it.
    if (object.contains("presets")) {
        JsonArrayReader presetElements = object.nestedArray("presets");
        if (presetElements.count() > maximumPresets) {
            throw PipelinePresetError{PipelinePresetError::Case::tooManyPresets};
        }
        presets.reserve(presetElements.count());
        while (!presetElements.isAtEnd()) {
            if (presets.size() == maximumPresets) {
                throw PipelinePresetError{PipelinePresetError::Case::tooManyPresets};
            }
            presets.push_back(presetElements.next<PipelinePreset>());
        }
    }

    // Schema 1 differs in nothing on reading; the document is held, and later written, as schema 2.
    validatePipelines(currentSchema, pipelines);
    validatePresets(presets);
    // Both lists are moved only now, after the validators have read them.
    return ConfigurationDocument{Checked{}, currentSchema, std::move(pipelines), std::move(presets)};
}

void ConfigurationDocument::encode(JsonEncoder& encoder) const {
    encoder.writeObject([&](JsonObjectEncoder& object) {
        object.write("schema", schema_).write("pipelines", pipelines_).write("presets", presets_);
    });
}

JsonValue ConfigurationDocument::encode() const { return toJsonValue(*this); }

}  // namespace brume

// Hashes the canonical UID and not the spelling given, so that two canonically equal UIDs land in
// the same bucket; otherwise the duplicate checks would miss them.
std::size_t std::hash<brume::PipelineIdentity>::operator()(const brume::PipelineIdentity& identity) const noexcept {
    const std::size_t seed = std::hash<std::string>{}(identity.canonicalUID_);
    return brume::detail::hashCombine(seed, std::hash<std::string_view>{}(brume::rawValue(identity.direction())));
}
