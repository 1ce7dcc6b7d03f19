// PipelinePreset: a named pipeline the user saved. Identified by its `id`; its name is unique per device UID and
// direction, ignoring letter case. JSON: "id", "name", "configuration".
#pragma once

#include <BrumeCore/DevicePipelineConfiguration.hpp>
#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>
#include <BrumeCore/PipelinePresetError.hpp>
#include <BrumeCore/UUID.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace brume {

class PipelinePreset {
public:
    // Stores the name trimmed of white space and line breaks. Throws PipelinePresetError `invalidName` when the
    // trimmed name is empty or longer than 80 user-perceived characters. The configuration is taken as it is.
    PipelinePreset(UUID id, std::string_view name, DevicePipelineConfiguration configuration);

    const UUID& id() const noexcept { return id_; }
    const std::string& name() const noexcept { return name_; }
    const DevicePipelineConfiguration& configuration() const noexcept { return configuration_; }

    // The name rule: the trimmed name, or PipelinePresetError `invalidName`.
    static std::string validatedName(std::string_view name);

    static PipelinePreset decode(const JsonValueReader& reader);
    void encode(JsonEncoder& encoder) const;
    JsonValue encode() const;

    // Names compare by canonical equivalence, as all user texts do.
    friend bool operator==(const PipelinePreset& lhs, const PipelinePreset& rhs);

private:
    UUID id_;
    std::string name_;
    DevicePipelineConfiguration configuration_;
};

}  // namespace brume

template <>
struct std::hash<brume::PipelinePreset> {
    std::size_t operator()(const brume::PipelinePreset& preset) const;
};
