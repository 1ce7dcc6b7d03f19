// PhysicalDeviceInventoryProvider: where the control service gets the physical devices it lists in its
// devices event, so that a different inventory can stand in for the hardware's.
#pragma once

#include <BrumeCore/AudioDeviceIdentity.hpp>
#include <BrumeCore/AudioDirection.hpp>

#include <vector>

namespace brume {

class PhysicalDeviceInventoryProvider {
public:
    virtual ~PhysicalDeviceInventoryProvider() = default;
    // The physical devices of that direction, in the platform's order. Any non-real-time thread.
    virtual std::vector<AudioDeviceIdentity> devices(AudioDirection direction) = 0;
};

}  // namespace brume
