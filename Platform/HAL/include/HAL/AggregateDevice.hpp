// Aggregate devices over process taps: a device made from a dictionary, published in 'dev#' under its UID
// until it is destroyed, with one input stream as wide as its tap's device played when it was made. What
// it receives comes through I/O procedures (DeviceIOProc.hpp).
//
// The dictionary holds exactly these keys: "name" (text), "uid" (text, not empty, no device's UID yet),
// "private" and "tapautostart" (booleans, false when absent) and "taps" (a list of exactly one dictionary
// {"uid": the UUID text of a live tap}). With "tapautostart" a started I/O procedure keeps the tapped
// device's clock running (it then sees silence while nothing plays); without it, it sees only the cycles
// something else runs. An aggregate can never be a default device.
//
// All functions: any thread but the server's queue and the devices' I/O threads; not real-time safe.
#pragma once

#include <HAL/Types.hpp>

#include <CoreFoundation/Dictionary.hpp>

namespace platform::hal {

namespace aggregateDeviceKey {
inline constexpr const char* name = "name";
inline constexpr const char* uid = "uid";
inline constexpr const char* isPrivate = "private";
inline constexpr const char* tapAutoStart = "tapautostart";
inline constexpr const char* tapList = "taps";
// In a tap's dictionary.
inline constexpr const char* subTapUID = "uid";
}  // namespace aggregateDeviceKey

namespace objectClass {
inline constexpr AudioClassID aggregateDevice = fourCC("aagg");
}  // namespace objectClass

// parameterError for a null argument; 'nope' for a dictionary that breaks the rules above.
OSStatus AudioHardwareCreateAggregateDevice(cf::DictionaryRef description, AudioObjectID* outDeviceID);
// Stops and destroys its I/O procedures first; '!obj' for an id that is not an aggregate device.
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID);

}  // namespace platform::hal
