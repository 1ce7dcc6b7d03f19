// AUComponentListing: the component lists of the engine's catalogue, as the service's components events
// carry them. The hosting subsystem's component catalogue implements it.
#pragma once

#include <BrumeCore/AUComponentDescriptor.hpp>
#include <BrumeCore/AudioDirection.hpp>

#include <cstdint>
#include <vector>

namespace brume {

class AUComponentListing {
public:
    virtual ~AUComponentListing() = default;
    // The effect components usable for that direction at that channel count; throws the catalogue's
    // error for a direction or channel count it refuses. Any non-real-time thread.
    virtual std::vector<AUComponentDescriptor> components(AudioDirection direction, std::uint32_t channels) const = 0;
};

}  // namespace brume
