// DriverMappedTransportControl: how the two mapped regions reach the driver, held as this interface so that
// another way of handing them over can stand in for the virtual device's custom property.
#pragma once

#include <Routing/MappedAudioRegion.hpp>

namespace brume {

class DriverMappedTransportControl {
public:
    virtual ~DriverMappedTransportControl() = default;
    // Hands both regions to the driver; true when it attached them. A control thread; blocks on the
    // platform.
    virtual bool attachPair(const MappedAudioRegion& input, const MappedAudioRegion& output) = 0;
};

}  // namespace brume
