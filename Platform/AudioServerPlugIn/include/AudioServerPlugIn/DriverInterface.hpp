// The driver's side of the plug-in interface: the table of operations the audio server calls, the factory
// that makes a driver reference, and the UUIDs by which the server asks for them.
//
// A driver reference is a pointer to a pointer to the table. The table's first slot is reserved for the
// driver's own use; the 22 operations follow in a fixed order, so the table's layout is pinned below.
#pragma once

#include <AudioServerPlugIn/HostInterface.hpp>
#include <AudioServerPlugIn/Types.hpp>
#include <CoreFoundation/Base.hpp>
#include <CoreFoundation/String.hpp>
#include <CoreFoundation/UUID.hpp>

#include <sys/types.h>

namespace platform::audioserverplugin {

// The plug-in type a factory is asked for, the driver interface, and the base interface every object answers.
inline constexpr cf::UUIDBytes plugInTypeUUID{{0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, 0xBE, 0xB9,
                                               0x18, 0x70, 0x30, 0xDB}};
inline constexpr cf::UUIDBytes driverInterfaceUUID{{0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, 0x8F,
                                                    0x96, 0xE7, 0xD2, 0x3B, 0x17}};
inline constexpr cf::UUIDBytes baseInterfaceUUID{{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00,
                                                  0x00, 0x00, 0x00, 0x00, 0x46}};

// Who a device client is.
struct AudioServerPlugInClientInfo {
    std::uint32_t mClientID;
    pid_t mProcessID;
    bool mIsNativeEndian;
    cf::StringRef mBundleID;
};

// Timing of one I/O cycle, as the server hands it to the I/O operations.
struct AudioServerPlugInIOCycleInfo {
    std::uint64_t mIOCycleCounter;
    std::uint32_t mNominalIOBufferFrameSize;
    double mInputSampleTime;
    double mOutputSampleTime;
    std::uint64_t mCurrentHostTime;
};

struct AudioServerPlugInDriverInterface;
// What the factory returns and every operation receives first.
using AudioServerPlugInDriverRef = AudioServerPlugInDriverInterface**;

struct AudioServerPlugInDriverInterface {
    void* reserved;

    // The base-interface part.
    std::int32_t (*QueryInterface)(void* driver, cf::UUIDBytes interfaceID, void** outInterface);
    std::uint32_t (*AddRef)(void* driver);
    std::uint32_t (*Release)(void* driver);

    OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
    OSStatus (*CreateDevice)(AudioServerPlugInDriverRef driver, cf::TypeRef description,
                             const AudioServerPlugInClientInfo* clientInfo, AudioObjectID* outDeviceID);
    OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID);
    OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
                                const AudioServerPlugInClientInfo* clientInfo);
    OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
                                   const AudioServerPlugInClientInfo* clientInfo);
    OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
                                                 std::uint64_t action, void* changeInfo);
    OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
                                               std::uint64_t action, void* changeInfo);

    bool (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientPID,
                        const AudioObjectPropertyAddress* address);
    OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientPID,
                                   const AudioObjectPropertyAddress* address, bool* outIsSettable);
    OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientPID,
                                    const AudioObjectPropertyAddress* address, std::uint32_t qualifierSize,
                                    const void* qualifier, std::uint32_t* outSize);
    OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientPID,
                                const AudioObjectPropertyAddress* address, std::uint32_t qualifierSize,
                                const void* qualifier, std::uint32_t inSize, std::uint32_t* outSize, void* outData);
    OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientPID,
                                const AudioObjectPropertyAddress* address, std::uint32_t qualifierSize,
                                const void* qualifier, std::uint32_t inSize, const void* inData);

    OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, std::uint32_t clientID);
    OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, std::uint32_t clientID);
    OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, std::uint32_t clientID,
                                 double* outSampleTime, std::uint64_t* outHostTime, std::uint64_t* outSeed);
    OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, std::uint32_t clientID,
                                  std::uint32_t operationID, bool* outWillDo, bool* outWillDoInPlace);
    OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, std::uint32_t clientID,
                                 std::uint32_t operationID, std::uint32_t frames,
                                 const AudioServerPlugInIOCycleInfo* cycleInfo);
    OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, AudioObjectID streamID,
                              std::uint32_t clientID, std::uint32_t operationID, std::uint32_t frames,
                              const AudioServerPlugInIOCycleInfo* cycleInfo, void* mainBuffer, void* secondaryBuffer);
    OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, std::uint32_t clientID,
                               std::uint32_t operationID, std::uint32_t frames,
                               const AudioServerPlugInIOCycleInfo* cycleInfo);
};

// The reserved slot and the 22 operations, each one pointer wide, in this order.
inline constexpr std::size_t driverInterfaceOperationCount = 22;
static_assert(sizeof(AudioServerPlugInDriverInterface) == (1 + driverInterfaceOperationCount) * sizeof(void*));
static_assert(offsetof(AudioServerPlugInDriverInterface, QueryInterface) == 1 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInDriverInterface, Initialize) == 4 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInDriverInterface, PerformDeviceConfigurationChange) == 9 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInDriverInterface, HasProperty) == 11 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInDriverInterface, StartIO) == 16 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInDriverInterface, DoIOOperation) == 21 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInDriverInterface, EndIOOperation) == 22 * sizeof(void*));

// The factory function a plug-in bundle names: a driver reference for `requestedType`, or null.
using AudioServerPlugInFactory = void* (*)(cf::AllocatorRef allocator, cf::UUIDRef requestedType);

}  // namespace platform::audioserverplugin
