// AudioHALPhysicalDeviceInventoryProvider: forwards to discovery.
#include <Routing/AudioHALPhysicalDeviceInventoryProvider.hpp>

#include <Routing/PhysicalDeviceFormatDiscovery.hpp>

namespace brume {

// Answers an inventory query by asking discovery for the given direction on each call; nothing is
// stored here in between.
std::vector<AudioDeviceIdentity> AudioHALPhysicalDeviceInventoryProvider::devices(AudioDirection direction) {
    return PhysicalDeviceFormatDiscovery::devices(direction);
}

}  // namespace brume
