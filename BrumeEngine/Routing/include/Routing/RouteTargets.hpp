// Which physical device a route coordinator turns to when a control session starts or its device vanished
// while the virtual device is the system default: the most recently used device still listed, else the first
// listed one.
#pragma once

#include <Routing/PhysicalDeviceIOFactory.hpp>
#include <Routing/RouteMemory.hpp>

#include <BrumeCore/AudioDeviceIdentity.hpp>
#include <BrumeCore/AudioDirection.hpp>

#include <optional>
#include <vector>

namespace brume {

// The first device of `devices` whose UID is, in order, one of the memory's recent UIDs (none without a
// memory); otherwise the first device; none for an empty list.
std::optional<AudioDeviceIdentity> restoreTarget(const RouteMemory* memory, AudioDirection direction,
                                                 const std::vector<AudioDeviceIdentity>& devices);

// A physical system default as it is; otherwise the restore target over the factory's devices, or else the
// default as it was (none, or the virtual device).
std::optional<AudioDeviceIdentity> sessionTarget(PhysicalDeviceIOFactory& devices, const RouteMemory* memory,
                                                 AudioDirection direction);

}  // namespace brume
