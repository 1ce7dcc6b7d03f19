// The driver's exported C entry points: the operations the interface table forwards to, each working on an
// opaque BrumeDriverState that may be missing (each entry point answers that case with its own status).
// Nothing but status codes leaves them; no exception crosses this boundary.
#pragma once

#include <AudioServerPlugIn/HostInterface.hpp>
#include <AudioServerPlugIn/Types.hpp>
#include <CoreFoundation/Base.hpp>
#include <CoreFoundation/UUID.hpp>

#include <cstdint>

#define BRUME_DRIVER_EXPORT __attribute__((visibility("default")))

namespace brume {
class BrumeDriverState;
}

extern "C" {

// A new state (reference count 1), or null when it cannot be built. Neither argument is looked at.
BRUME_DRIVER_EXPORT brume::BrumeDriverState* Brume_Create(platform::cf::AllocatorRef allocator,
                                                          platform::cf::UUIDRef requestedType);
BRUME_DRIVER_EXPORT void Brume_Destroy(brume::BrumeDriverState* state);
// The new count; 0 without a state. Release answers 0 at or below zero.
BRUME_DRIVER_EXPORT std::uint32_t Brume_AddRef(brume::BrumeDriverState* state);
BRUME_DRIVER_EXPORT std::uint32_t Brume_Release(brume::BrumeDriverState* state);
BRUME_DRIVER_EXPORT platform::audioserverplugin::OSStatus
Brume_Initialize(brume::BrumeDriverState* state, platform::audioserverplugin::AudioServerPlugInHostRef host);

BRUME_DRIVER_EXPORT bool Brume_HasProperty(brume::BrumeDriverState* state, std::uint32_t objectID, std::uint32_t scope,
                                           std::uint32_t selector);
BRUME_DRIVER_EXPORT bool Brume_IsPropertySettable(brume::BrumeDriverState* state, std::uint32_t objectID,
                                                  std::uint32_t scope, std::uint32_t selector);
// Status in the high 32 bits, byte size in the low 32 bits.
BRUME_DRIVER_EXPORT std::int64_t Brume_GetPropertyDataSize(brume::BrumeDriverState* state, std::uint32_t objectID,
                                                           std::uint32_t scope, std::uint32_t selector);
BRUME_DRIVER_EXPORT platform::audioserverplugin::OSStatus
Brume_GetPropertyData(brume::BrumeDriverState* state, std::uint32_t objectID, std::uint32_t scope,
                      std::uint32_t selector, std::uint32_t inSize, std::uint32_t* outSize, void* outData);
BRUME_DRIVER_EXPORT platform::audioserverplugin::OSStatus
Brume_GetPropertyDataWithQualifier(brume::BrumeDriverState* state, std::uint32_t objectID, std::uint32_t scope,
                                   std::uint32_t selector, std::uint32_t qualifierSize, const void* qualifier,
                                   std::uint32_t inSize, std::uint32_t* outSize, void* outData);
// 'qmtr' takes the 24 raw bytes of the pair here (8-aligned).
BRUME_DRIVER_EXPORT platform::audioserverplugin::OSStatus
Brume_SetPropertyData(brume::BrumeDriverState* state, std::uint32_t objectID, std::uint32_t scope,
                      std::uint32_t selector, std::uint32_t dataSize, const void* data);

BRUME_DRIVER_EXPORT platform::audioserverplugin::OSStatus
Brume_PerformConfigurationChange(brume::BrumeDriverState* state, std::uint64_t action);
BRUME_DRIVER_EXPORT platform::audioserverplugin::OSStatus
Brume_AbortConfigurationChange(brume::BrumeDriverState* state, std::uint64_t action);

BRUME_DRIVER_EXPORT platform::audioserverplugin::OSStatus Brume_GetZeroTimestamp(brume::BrumeDriverState* state,
                                                                                 double* outSampleTime,
                                                                                 std::uint64_t* outHostTime,
                                                                                 std::uint64_t* outSeed);
// Real-time thread: allocates nothing, takes only the stream's channel lock and the ring gate.
BRUME_DRIVER_EXPORT platform::audioserverplugin::OSStatus Brume_DoIOOperation(brume::BrumeDriverState* state,
                                                                              std::uint32_t streamID,
                                                                              std::uint32_t operation,
                                                                              std::uint32_t frames, void* buffer);
// `pair` points at a 24-byte SharedMappedTransportPair, 8-aligned.
BRUME_DRIVER_EXPORT platform::audioserverplugin::OSStatus Brume_AttachMappedTransportPair(brume::BrumeDriverState* state,
                                                                                          const void* pair);
BRUME_DRIVER_EXPORT platform::audioserverplugin::OSStatus Brume_StartIO(brume::BrumeDriverState* state,
                                                                        std::uint32_t deviceID, std::uint32_t clientID);
BRUME_DRIVER_EXPORT platform::audioserverplugin::OSStatus Brume_StopIO(brume::BrumeDriverState* state,
                                                                       std::uint32_t deviceID, std::uint32_t clientID);

}  // extern "C"
