// BrumeDriverInterface: the plug-in's outer shell. `BrumeFactory` is what the bundle names: it makes the
// driver state and a driver reference (a pointer to a pointer to the 22-operation interface table, whose
// reserved first slot holds the state). Each table operation is a thin adapter that checks its arguments,
// finds the state through reference -> table -> reserved slot, and forwards to one of the Brume_* entry
// points.
//
// The last Release (the one that takes the count from 1 to 0) destroys the state and frees the table and the
// reference, exactly once.
#pragma once

#include <AudioServerPlugIn/DriverInterface.hpp>
#include <CoreFoundation/Base.hpp>
#include <CoreFoundation/UUID.hpp>

#include "BrumeDriverEntryPoints.hpp"

extern "C" {

// A driver reference for the audio-server plug-in type, or null for any other (or a missing) type and when
// the driver cannot be built.
BRUME_DRIVER_EXPORT void* BrumeFactory(platform::cf::AllocatorRef allocator, platform::cf::UUIDRef requestedType);

}  // extern "C"

static_assert(std::is_same_v<decltype(&BrumeFactory), platform::audioserverplugin::AudioServerPlugInFactory>);

namespace brume::BrumeDriverInterface {

// The state a driver reference leads to; null when any link is missing.
BrumeDriverState* stateOf(const void* driver) noexcept;

}  // namespace brume::BrumeDriverInterface
