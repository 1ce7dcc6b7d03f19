// DevicePipelineConfiguration: the chain of Audio Units for one physical device in one direction. Stored in the
// configuration file and carried by route transactions. JSON: "direction", "device", "bypassed", "nodes".
#pragma once

#include <BrumeCore/AUNodeConfiguration.hpp>
#include <BrumeCore/AudioDeviceIdentity.hpp>
#include <BrumeCore/AudioDirection.hpp>
#include <BrumeCore/JsonReader.hpp>
#include <BrumeCore/JsonWriter.hpp>

#include <cstddef>
#include <functional>
#include <vector>

namespace brume {

class DevicePipelineConfiguration {
public:
    // Throws ConfigurationValidationError: tooManyNodes (more than 64), then duplicateNodeID (the first node
    // whose identifier an earlier node already has).
    DevicePipelineConfiguration(AudioDirection direction, AudioDeviceIdentity device, bool bypassed,
                                std::vector<AUNodeConfiguration> nodes);

    AudioDirection direction() const noexcept { return direction_; }
    const AudioDeviceIdentity& device() const noexcept { return device_; }
    bool bypassed() const noexcept { return bypassed_; }
    const std::vector<AUNodeConfiguration>& nodes() const noexcept { return nodes_; }

    // Setters check nothing; the store checks again before it writes.
    void setBypassed(bool bypassed) noexcept { bypassed_ = bypassed; }
    void setNodes(std::vector<AUNodeConfiguration> nodes) { nodes_ = std::move(nodes); }

    // Reads "nodes" first, so an over-long array is refused before anything else is looked at.
    static DevicePipelineConfiguration decode(const JsonValueReader& reader);
    void encode(JsonEncoder& encoder) const;
    JsonValue encode() const;

    friend bool operator==(const DevicePipelineConfiguration&, const DevicePipelineConfiguration&) = default;

private:
    AudioDirection direction_;
    AudioDeviceIdentity device_;
    bool bypassed_;
    std::vector<AUNodeConfiguration> nodes_;
};

}  // namespace brume

template <>
struct std::hash<brume::DevicePipelineConfiguration> {
    std::size_t operator()(const brume::DevicePipelineConfiguration& pipeline) const noexcept;
};
