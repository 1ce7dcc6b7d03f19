// Pipeline checks and JSON form.
#include <BrumeCore/DevicePipelineConfiguration.hpp>

#include <BrumeCore/ConfigurationLimits.hpp>
#include <BrumeCore/ConfigurationValidationError.hpp>

#include "ConfigurationHashing.hpp"

#include <unordered_set>

namespace brume {
namespace {

using Error = ConfigurationValidationError;
// Holds the chain of nodes for one device and direction, and guards two rules: a bounded number of
// nodes and no repeated node ID. The constructor enforces both, and decode ends in that
// constructor, so JSON input meets the same rules. The hash folds in all the fields that the
// encoder writes.
constexpr auto maximumNodes = static_cast<std::size_t>(ConfigurationLimits::maximumNodesPerPipeline);

}  // namespace

DevicePipelineConfiguration::DevicePipelineConfiguration(AudioDirection direction, AudioDeviceIdentity device,
                                                         bool bypassed, std::vector<AUNodeConfiguration> nodes)
    : direction_(direction), device_(std::move(device)), bypassed_(bypassed), nodes_(std::move(nodes)) {
    if (nodes_.size() > maximumNodes) {
        throw Error{Error::Case::tooManyNodes};
    }
    std::unordered_set<UUID> seen;
    for (const auto& node : nodes_) {
        // insert reports false for an ID already seen, so the second of two nodes sharing an ID is
        // the one that triggers the error.
        if (!seen.insert(node.id()).second) {
            throw Error{Error::Case::duplicateNodeID};
        }
    }
}

DevicePipelineConfiguration DevicePipelineConfiguration::decode(const JsonValueReader& reader) {
    const JsonKeyedReader object = reader.object();

    JsonArrayReader elements = object.nestedArray("nodes");
    // Tested ahead of reserve, so the size of the allocation is bounded by the node limit and not
    // by the input.
    if (elements.count() > maximumNodes) {
        throw Error{Error::Case::tooManyNodes};
    }
    std::vector<AUNodeConfiguration> nodes;
    nodes.reserve(elements.count());
    while (!elements.isAtEnd()) {
        if (nodes.size() == maximumNodes) {
            throw Error{Error::Case::tooManyNodes};
        }
        nodes.push_back(elements.next<AUNodeConfiguration>());
    }

    // Members are looked up by key, so their order in the text does not matter. As nodes are read
    // first, a bad node is reported before a missing direction or device.
    const auto direction = object.require<AudioDirection>("direction");
    auto device = object.require<AudioDeviceIdentity>("device");
    const bool bypassed = object.require<bool>("bypassed");
    return DevicePipelineConfiguration{direction, std::move(device), bypassed, std::move(nodes)};
}

void DevicePipelineConfiguration::encode(JsonEncoder& encoder) const {
    encoder.writeObject([&](JsonObjectEncoder& object) {
        object.write("direction", direction_).write("device", device_).write("bypassed", bypassed_).write("nodes", nodes_);
    });
}

JsonValue DevicePipelineConfiguration::encode() const { return toJsonValue(*this); }

}  // namespace brume

std::size_t std::hash<brume::DevicePipelineConfiguration>::operator()(
    const brume::DevicePipelineConfiguration& pipeline) const noexcept {
    using brume::detail::hashCombine;
    std::size_t seed = std::hash<brume::AudioDirection>{}(pipeline.direction());
    seed = hashCombine(seed, std::hash<brume::AudioDeviceIdentity>{}(pipeline.device()));
    seed = hashCombine(seed, std::hash<bool>{}(pipeline.bypassed()));
    // Each step mixes the running seed with the next hash, so the order of the nodes counts: the
    // same nodes in another order generally hash differently.
    for (const auto& node : pipeline.nodes()) {
        seed = hashCombine(seed, std::hash<brume::AUNodeConfiguration>{}(node));
    }
    return seed;
}
