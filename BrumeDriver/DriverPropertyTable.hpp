// DriverPropertyTable: the driver's whole read-side property surface for objects 1 to 7, and the rules that
// tie the four questions together: a property that is not present has no size and no value, the size decides
// how much may be copied, and the output controls exist only while the installed topology says so.
//
// Every answer (presence, size and value) is computed from one snapshot of the state, taken once per
// question, so a list that changes between the checks and the copy cannot outgrow the size just checked.
//
// Threads: any audio-server property thread; not real-time. The topology, the device rate and the I/O state
// are read under the device's stateLock, stream widths under their channel locks, control values under the
// output transport's gate, each alone.
#pragma once

#include <BrumeCore/Speaker.hpp>

#include "DriverControl.hpp"
#include "DriverObjects.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brume::DriverPropertyTable {

struct DataSize {
    std::int32_t status;
    std::uint32_t size;
    bool operator==(const DataSize&) const = default;
};

bool hasProperty(const DriverObjects& objects, std::uint32_t objectID, std::uint32_t scope, std::uint32_t selector);
// Device 'nsrt' and 'qmtr', volume 'lcsv' and 'lcdv' while the volume exists, mute 'bcvl' while the mute
// exists; all in 'glob' only.
bool isPropertySettable(const DriverObjects& objects, std::uint32_t objectID, std::uint32_t scope,
                        std::uint32_t selector);
// '!obj' for an object not owned, 'who?' for an absent property; the size is 0 then.
DataSize propertyDataSize(const DriverObjects& objects, std::uint32_t objectID, std::uint32_t scope,
                          std::uint32_t selector);
// Writes the value into `outData` (at most `inSize` bytes, any alignment) and its size into `outSize`. Texts
// are new strings the caller releases; 'lcsd' and 'lcds' convert the value already in `outData`.
std::int32_t getPropertyData(const DriverObjects& objects, std::uint32_t objectID, std::uint32_t scope,
                             std::uint32_t selector, std::uint32_t qualifierSize, const void* qualifier,
                             std::uint32_t inSize, std::uint32_t* outSize, void* outData);

// The device's 'ctrl' list: empty in 'inpt', else 6 while the volume exists, then 7 while the mute exists.
std::vector<std::uint32_t> outputControlIDs(const DriverObjects& objects, std::uint32_t scope);
// The device's 'ownd' list: [3] in 'inpt', [4] and the controls in 'outp', [3, 4] and the controls otherwise.
std::vector<std::uint32_t> ownedObjectIDs(const DriverObjects& objects, std::uint32_t scope);
// False for the generic input control; the installed topology's flag for volume and mute.
bool isControlAvailable(const DriverObjects& objects, const DriverControl& control);
// The 'srnd' speakers: those of the input stream's width in 'inpt', of the output stream's otherwise.
SpeakerList preferredChannelLayoutSpeakers(const DriverObjects& objects, std::uint32_t scope);
// The texts and the 32-bit values of the table, present or not.
std::optional<std::string> stringPropertyValue(const DriverObjects& objects, std::uint32_t objectID,
                                               std::uint32_t selector);
std::optional<std::uint32_t> scalarPropertyValue(const DriverObjects& objects, std::uint32_t objectID,
                                                 std::uint32_t scope, std::uint32_t selector);

// The volume's two faces. A non-finite scalar counts as 0; silence and anything at or below -96 dB meet at
// -96 dB; decibels are capped at 0.
float scalarToDecibels(float scalar) noexcept;
float decibelsToScalar(float decibels) noexcept;

}  // namespace brume::DriverPropertyTable
