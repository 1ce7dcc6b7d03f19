// ConfigurationDocument: everything the configuration file holds, the pipeline of each device and direction and
// the saved presets, with the document-wide checks (counts, schema, duplicate pipelines, preset identities and
// names). JSON: "schema", "pipelines", "presets".
#pragma once

#include <BrumeCore/AudioDirection.hpp>
#include <BrumeCore/DevicePipelineConfiguration.hpp>
#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>
#include <BrumeCore/PipelinePreset.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brume {

// Key of the duplicate-pipeline and per-device preset-name checks. UIDs compare by canonical equivalence.
class PipelineIdentity {
public:
    PipelineIdentity(std::string_view uid, AudioDirection direction);

    const std::string& uid() const noexcept { return uid_; }
    AudioDirection direction() const noexcept { return direction_; }

    friend bool operator==(const PipelineIdentity& lhs, const PipelineIdentity& rhs) noexcept {
        return lhs.canonicalUID_ == rhs.canonicalUID_ && lhs.direction_ == rhs.direction_;
    }

private:
    friend struct std::hash<PipelineIdentity>;
    std::string uid_;
    std::string canonicalUID_;
    AudioDirection direction_;
};

class ConfigurationDocument {
public:
    static constexpr std::uint32_t currentSchema = 2;

    // Runs the pipeline checks with `schema`, then the preset checks; throws the first error they raise.
    // A schema other than 2 is therefore refused.
    ConfigurationDocument(std::uint32_t schema, std::vector<DevicePipelineConfiguration> pipelines,
                          std::vector<PipelinePreset> presets = {});

    std::uint32_t schema() const noexcept { return schema_; }
    const std::vector<DevicePipelineConfiguration>& pipelines() const noexcept { return pipelines_; }
    const std::vector<PipelinePreset>& presets() const noexcept { return presets_; }

    // Setters check nothing; the store checks again before it writes.
    void setPipelines(std::vector<DevicePipelineConfiguration> pipelines) { pipelines_ = std::move(pipelines); }
    void setPresets(std::vector<PipelinePreset> presets) { presets_ = std::move(presets); }

    // ConfigurationValidationError: tooManyPipelines (more than 256), unsupportedSchema (not 2),
    // duplicatePipeline (device UID and direction seen before).
    static void validatePipelines(std::uint32_t schema, const std::vector<DevicePipelineConfiguration>& pipelines);
    // PipelinePresetError: tooManyPresets (more than 256), then per preset duplicateID before duplicateName
    // (same lowercased name as an earlier preset of the same device UID and direction).
    static void validatePresets(const std::vector<PipelinePreset>& presets);

    // Accepts schema 1 and 2 and always yields schema 2.
    static ConfigurationDocument decode(const JsonValueReader& reader);
    void encode(JsonEncoder& encoder) const;
    JsonValue encode() const;

private:
    struct Checked {};
    ConfigurationDocument(Checked, std::uint32_t schema, std::vector<DevicePipelineConfiguration> pipelines,
                          std::vector<PipelinePreset> presets);

    std::uint32_t schema_;
    std::vector<DevicePipelineConfiguration> pipelines_;
    std::vector<PipelinePreset> presets_;
};

}  // namespace brume

template <>
struct std::hash<brume::PipelineIdentity> {
    std::size_t operator()(const brume::PipelineIdentity& identity) const noexcept;
};
