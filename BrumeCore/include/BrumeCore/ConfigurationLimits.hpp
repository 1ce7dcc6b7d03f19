// ConfigurationLimits: the bounds of the configuration document, enforced by its constructors, decoders
// and store.
#pragma once

#include <cstdint>

namespace brume::ConfigurationLimits {

// Bytes of the encoded configuration document, on reading and on writing.
inline constexpr std::int64_t maximumEncodedConfigurationBytes = 1048576;
// Bytes of one node's saved plug-in state.
inline constexpr std::int64_t maximumAudioUnitStateBytes = 524288;
inline constexpr std::int64_t maximumPipelineCount = 256;
inline constexpr std::int64_t maximumPresetCount = 256;
// User-perceived characters of a preset name.
inline constexpr std::int64_t maximumPresetNameLength = 80;
inline constexpr std::int64_t maximumNodesPerPipeline = 64;
inline constexpr std::int64_t maximumParametersPerNode = 256;

}  // namespace brume::ConfigurationLimits
