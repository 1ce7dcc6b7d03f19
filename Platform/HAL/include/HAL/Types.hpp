// The plain vocabulary of the hardware object model: object ids, property addresses and statuses (shared with
// the plug-in interface), the selectors and classes the stand-in answers, and the records that travel as
// property values (UID translation, buffer lists). Values cross as raw bytes, so layouts are pinned.
#pragma once

#include <AudioServerPlugIn/Types.hpp>

#include <cstddef>
#include <cstdint>

namespace platform::hal {

using audioserverplugin::AudioClassID;
using audioserverplugin::AudioObjectID;
using audioserverplugin::AudioObjectPropertyAddress;
using audioserverplugin::AudioObjectPropertyElement;
using audioserverplugin::AudioObjectPropertyScope;
using audioserverplugin::AudioObjectPropertySelector;
using audioserverplugin::AudioStreamBasicDescription;
using audioserverplugin::AudioValueRange;
using audioserverplugin::fourCC;
using audioserverplugin::OSStatus;

namespace status = audioserverplugin::status;
namespace scope = audioserverplugin::scope;

// The system object; every other id is handed out by the stand-in.
inline constexpr AudioObjectID systemObject = 1;
inline constexpr AudioObjectID unknownObject = 0;
inline constexpr AudioObjectPropertyElement mainElement = audioserverplugin::mainElement;

// Wildcards a listener may register with; a notice matches when every part matches.
inline constexpr AudioObjectPropertySelector selectorWildcard = fourCC("****");
inline constexpr AudioObjectPropertyScope scopeWildcard = fourCC("****");
inline constexpr AudioObjectPropertyElement elementWildcard = 0xFFFFFFFFu;

namespace property {
// System object.
inline constexpr AudioObjectPropertySelector devices = fourCC("dev#");
inline constexpr AudioObjectPropertySelector translateUIDToDevice = fourCC("duid");
inline constexpr AudioObjectPropertySelector defaultOutputDevice = fourCC("dOut");
inline constexpr AudioObjectPropertySelector defaultSystemOutputDevice = fourCC("sOut");
inline constexpr AudioObjectPropertySelector defaultInputDevice = fourCC("dIn ");
// Every object.
inline constexpr AudioObjectPropertySelector baseClass = fourCC("bcls");
inline constexpr AudioObjectPropertySelector objectClass = fourCC("clas");
inline constexpr AudioObjectPropertySelector owner = fourCC("stdv");
inline constexpr AudioObjectPropertySelector ownedObjects = fourCC("ownd");
inline constexpr AudioObjectPropertySelector name = fourCC("lnam");
inline constexpr AudioObjectPropertySelector manufacturer = fourCC("lmak");
// Plug-ins.
inline constexpr AudioObjectPropertySelector plugInTranslateUIDToDevice = fourCC("uidd");
// Devices.
inline constexpr AudioObjectPropertySelector deviceUID = fourCC("uid ");
inline constexpr AudioObjectPropertySelector relatedDevices = fourCC("akin");
inline constexpr AudioObjectPropertySelector streamConfiguration = fourCC("slay");
inline constexpr AudioObjectPropertySelector nominalSampleRate = fourCC("nsrt");
inline constexpr AudioObjectPropertySelector availableNominalSampleRates = fourCC("nsr#");
inline constexpr AudioObjectPropertySelector streams = fourCC("stm#");
inline constexpr AudioObjectPropertySelector controlList = fourCC("ctrl");
inline constexpr AudioObjectPropertySelector canBeDefaultDevice = fourCC("dflt");
inline constexpr AudioObjectPropertySelector canBeDefaultSystemDevice = fourCC("sflt");
inline constexpr AudioObjectPropertySelector deviceIsRunning = fourCC("goin");
inline constexpr AudioObjectPropertySelector preferredChannelLayout = fourCC("srnd");
inline constexpr AudioObjectPropertySelector preferredChannelsForStereo = fourCC("dch2");
inline constexpr AudioObjectPropertySelector volumeScalar = fourCC("vmvc");
inline constexpr AudioObjectPropertySelector mute = fourCC("mute");
// Streams.
inline constexpr AudioObjectPropertySelector streamDirection = fourCC("sdir");
inline constexpr AudioObjectPropertySelector virtualFormat = fourCC("sfmt");
inline constexpr AudioObjectPropertySelector physicalFormat = fourCC("pft ");
}  // namespace property

namespace objectClass {
inline constexpr AudioClassID object = fourCC("aobj");
inline constexpr AudioClassID system = fourCC("asys");
inline constexpr AudioClassID plugIn = fourCC("aplg");
inline constexpr AudioClassID device = fourCC("adev");
inline constexpr AudioClassID stream = fourCC("astr");
}  // namespace objectClass

// The 'duid' record: the caller points at a string reference (8 bytes) and at a 32-bit id to fill in.
struct AudioValueTranslation {
    void* mInputData;
    std::uint32_t mInputDataSize;
    void* mOutputData;
    std::uint32_t mOutputDataSize;
};
static_assert(sizeof(AudioValueTranslation) == 32);
static_assert(offsetof(AudioValueTranslation, mInputDataSize) == 8);
static_assert(offsetof(AudioValueTranslation, mOutputData) == 16);
static_assert(offsetof(AudioValueTranslation, mOutputDataSize) == 24);

// One buffer of a buffer list; in a stream configuration ('slay') only the channel count means anything.
struct AudioBuffer {
    std::uint32_t mNumberChannels;
    std::uint32_t mDataByteSize;
    void* mData;
};
static_assert(sizeof(AudioBuffer) == 16);
static_assert(offsetof(AudioBuffer, mData) == 8);

// A count followed by that many buffers (declared with one; a list of n buffers takes
// audioBufferListByteCount(n) bytes).
struct AudioBufferList {
    std::uint32_t mNumberBuffers;
    AudioBuffer mBuffers[1];
};
static_assert(sizeof(AudioBufferList) == 24);
static_assert(offsetof(AudioBufferList, mBuffers) == 8);

constexpr std::size_t audioBufferListByteCount(std::uint32_t buffers) noexcept {
    return offsetof(AudioBufferList, mBuffers) + std::size_t{buffers} * sizeof(AudioBuffer);
}

}  // namespace platform::hal
