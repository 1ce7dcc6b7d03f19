// The plain vocabulary of the Audio Toolbox stand-in: component descriptions, component and instance
// handles, unit property ids and scopes, time stamps, render callbacks and the statuses the stand-in
// answers. Records that callers fill byte for byte are pinned in size and layout; buffer lists, stream
// descriptions and time stamps are the HAL's.
#pragma once

#include <HAL/TimeStamp.hpp>
#include <HAL/Types.hpp>

#include <cstddef>
#include <cstdint>

namespace platform::audiotoolbox {

using hal::AudioBuffer;
using hal::AudioBufferList;
using hal::AudioStreamBasicDescription;
using hal::fourCC;
using hal::OSStatus;

using AudioUnitPropertyID = std::uint32_t;
using AudioUnitScope = std::uint32_t;
using AudioUnitElement = std::uint32_t;
using AudioUnitParameterID = std::uint32_t;
using AudioUnitParameterValue = float;
using AudioUnitRenderActionFlags = std::uint32_t;

// What a component is: type, subtype and manufacturer codes, flags, and (in a search) the mask under which
// flags are compared.
struct AudioComponentDescription {
    std::uint32_t componentType;
    std::uint32_t componentSubType;
    std::uint32_t componentManufacturer;
    std::uint32_t componentFlags;
    std::uint32_t componentFlagsMask;
    friend bool operator==(const AudioComponentDescription&, const AudioComponentDescription&) = default;
};
static_assert(sizeof(AudioComponentDescription) == 20);
static_assert(offsetof(AudioComponentDescription, componentFlagsMask) == 16);

namespace detail {
struct Component;
struct Instance;
}  // namespace detail

// A registered component; stays valid as long as it is registered.
using AudioComponent = detail::Component*;
// A live instance of a component; an Audio Unit is one.
using AudioComponentInstance = detail::Instance*;
using AudioUnit = AudioComponentInstance;

namespace componentType {
inline constexpr std::uint32_t output = fourCC("auou");
inline constexpr std::uint32_t effect = fourCC("aufx");
inline constexpr std::uint32_t musicEffect = fourCC("aumf");
}  // namespace componentType
namespace componentSubType {
inline constexpr std::uint32_t halOutput = fourCC("ahal");
// The stand-in's own effects (see EffectComponents.hpp).
inline constexpr std::uint32_t gain = fourCC("gain");
inline constexpr std::uint32_t equaliser = fourCC("eq3b");
inline constexpr std::uint32_t delay = fourCC("dely");
inline constexpr std::uint32_t asynchronousGain = fourCC("gnv3");
}  // namespace componentSubType
namespace componentManufacturer {
inline constexpr std::uint32_t platform = fourCC("appl");
inline constexpr std::uint32_t standIn = fourCC("Stdn");
}  // namespace componentManufacturer

// Component flags: a version-3 unit, and one that must be made asynchronously.
namespace componentFlags {
inline constexpr std::uint32_t isV3AudioUnit = 0x4;
inline constexpr std::uint32_t requiresAsyncInstantiation = 0x8;
}  // namespace componentFlags

// Unit scopes and the main element.
namespace unitScope {
inline constexpr AudioUnitScope global = 0;
inline constexpr AudioUnitScope input = 1;
inline constexpr AudioUnitScope output = 2;
}  // namespace unitScope

// The unit property ids the stand-in answers.
namespace unitProperty {
inline constexpr AudioUnitPropertyID classInfo = 0;                // cf::PropertyListRef, 8 bytes
inline constexpr AudioUnitPropertyID streamFormat = 8;             // AudioStreamBasicDescription, 40 bytes
inline constexpr AudioUnitPropertyID latency = 12;                 // f64 seconds, read only
inline constexpr AudioUnitPropertyID maximumFramesPerSlice = 14;   // u32
inline constexpr AudioUnitPropertyID setRenderCallback = 23;       // AURenderCallbackStruct, 16 bytes
inline constexpr AudioUnitPropertyID classInfoFromDocument = 50;   // cf::PropertyListRef, 8 bytes
inline constexpr AudioUnitPropertyID currentDevice = 2000;         // u32 device id
inline constexpr AudioUnitPropertyID channelMap = 2002;            // s32 per client channel, -1: silence
inline constexpr AudioUnitPropertyID enableIO = 2003;              // u32 0 or 1
inline constexpr AudioUnitPropertyID setInputCallback = 2005;      // AURenderCallbackStruct, 16 bytes
}  // namespace unitProperty

// Time stamps are the HAL's.
using hal::AudioTimeStamp;
namespace timeStampFlags = hal::timeStampFlags;

// A render or input callback: called on the rendering (real-time) thread; `ioData` is the list to fill for
// a render callback and null for an input callback.
using AURenderCallback = OSStatus (*)(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                      const AudioTimeStamp* inTimeStamp, std::uint32_t inBusNumber,
                                      std::uint32_t inNumberFrames, AudioBufferList* ioData);

struct AURenderCallbackStruct {
    AURenderCallback inputProc;
    void* inputProcRefCon;
};
static_assert(sizeof(AURenderCallbackStruct) == 16);
static_assert(offsetof(AURenderCallbackStruct, inputProcRefCon) == 8);

// The statuses of the stand-in. -50 is the platform's parameter error; the rest are codes of our own.
namespace status {
inline constexpr OSStatus noError = 0;
inline constexpr OSStatus parameterError = -50;
inline constexpr OSStatus invalidComponent = static_cast<OSStatus>(fourCC("ucm?"));
inline constexpr OSStatus invalidInstance = static_cast<OSStatus>(fourCC("uin?"));
inline constexpr OSStatus invalidProperty = static_cast<OSStatus>(fourCC("upr?"));
inline constexpr OSStatus invalidScope = static_cast<OSStatus>(fourCC("usc?"));
inline constexpr OSStatus invalidElement = static_cast<OSStatus>(fourCC("uel?"));
inline constexpr OSStatus invalidPropertySize = static_cast<OSStatus>(fourCC("usz!"));
inline constexpr OSStatus invalidPropertyValue = static_cast<OSStatus>(fourCC("uvl!"));
inline constexpr OSStatus propertyNotWritable = static_cast<OSStatus>(fourCC("uwr!"));
inline constexpr OSStatus invalidParameter = static_cast<OSStatus>(fourCC("upa?"));
inline constexpr OSStatus invalidParameterValue = static_cast<OSStatus>(fourCC("upv!"));
// A render with no render callback to pull the input from.
inline constexpr OSStatus noConnection = static_cast<OSStatus>(fourCC("ucn?"));
inline constexpr OSStatus formatNotSupported = static_cast<OSStatus>(fourCC("ufmt"));
// A change that the unit's state does not allow now (initialised, running, or outside an input callback).
inline constexpr OSStatus cannotDoInCurrentContext = static_cast<OSStatus>(fourCC("uctx"));
inline constexpr OSStatus uninitialized = static_cast<OSStatus>(fourCC("uin!"));
inline constexpr OSStatus failedInitialization = static_cast<OSStatus>(fourCC("uini"));
inline constexpr OSStatus tooManyFramesToProcess = static_cast<OSStatus>(fourCC("ufr!"));
inline constexpr OSStatus unsupportedOperation = static_cast<OSStatus>(fourCC("uop?"));
// The HAL's refusal, for a device the output unit cannot use.
inline constexpr OSStatus noSuchDevice = hal::status::illegalOperation;
}  // namespace status

}  // namespace platform::audiotoolbox
