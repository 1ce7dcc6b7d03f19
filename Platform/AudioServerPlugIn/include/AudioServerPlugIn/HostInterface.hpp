// The audio server's side of the plug-in interface: what a driver may call back. Both operations may be
// missing (null); a driver checks each pointer before calling it.
#pragma once

#include <AudioServerPlugIn/Types.hpp>

namespace platform::audioserverplugin {

struct AudioServerPlugInHostInterface;
using AudioServerPlugInHostRef = const AudioServerPlugInHostInterface*;

struct AudioServerPlugInHostInterface {
    // Tells the server that the values of `addressCount` properties of an object have changed.
    OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef host, AudioObjectID objectID, std::uint32_t addressCount,
                                  const AudioObjectPropertyAddress* addresses);
    // Asks the server to pause I/O and call the driver's PerformDeviceConfigurationChange with `action` (and
    // `changeInfo`) on its own schedule.
    OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef host, AudioObjectID deviceID,
                                                 std::uint64_t action, void* changeInfo);
};

}  // namespace platform::audioserverplugin
