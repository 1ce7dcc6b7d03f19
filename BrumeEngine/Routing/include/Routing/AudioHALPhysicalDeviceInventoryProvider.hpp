// AudioHALPhysicalDeviceInventoryProvider: the inventory read from the audio hardware, the device lists of
// PhysicalDeviceFormatDiscovery. No state.
#pragma once

#include <Routing/PhysicalDeviceInventoryProvider.hpp>

namespace brume {

class AudioHALPhysicalDeviceInventoryProvider final : public PhysicalDeviceInventoryProvider {
public:
    std::vector<AudioDeviceIdentity> devices(AudioDirection direction) override;
};

}  // namespace brume
