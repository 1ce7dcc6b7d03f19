// What a test may do to the simulated platform that an application could not: make a property answer a
// chosen status or chosen bytes, add and remove simulated physical devices and change them "as the user",
// read what a device played, set the I/O buffer size, watch every I/O cycle on its thread, and put
// everything back as it was.
//
// Time is Dispatch's: with VirtualTime enabled, device I/O cycles run when virtual time reaches them.
// All functions: any thread but the server's queue and the devices' I/O threads.
#pragma once

#include <HAL/ClientApplication.hpp>
#include <HAL/PhysicalDeviceDescription.hpp>
#include <HAL/Types.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::hal::test {

enum class PropertyOperation { has, isSettable, getSize, get, set, addListener, removeListener };

// From now on `operation` on `selector` of `object` (any scope and element) answers `injected` without
// reaching the object ('has' answers false; an injected listener operation registers or removes nothing).
// Replaces an earlier injection for the same triple.
void injectStatus(AudioObjectID object, AudioObjectPropertySelector selector, PropertyOperation operation,
                  OSStatus injected);
void clearInjectedStatus(AudioObjectID object, AudioObjectPropertySelector selector, PropertyOperation operation);

// From now on `address` of `object` (exactly that selector, scope and element) exists and its value is
// `bytes`: the size query answers their count and a read gives as many leading bytes as fit, with success.
// Sizes and contents no device would produce ('dev#' of 3 bytes, a null string reference) become
// reachable. Injected statuses still come first; settability and writes are the object's.
void overridePropertyValue(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           std::vector<std::uint8_t> bytes);
void clearPropertyValueOverride(AudioObjectID object, const AudioObjectPropertyAddress& address);

// Adds the device after the existing ones and notifies 'dev#' (and a default it fills). Returns its id, or
// unknownObject when the UID is empty or already taken, or the I/O buffer size is outside 1 to 4096.
AudioObjectID addPhysicalDevice(const PhysicalDeviceDescription& description);
// Withdraws it; a default it held moves to the first remaining device that can take it (or none). Its
// I/O clock stops: output units on it stay started without cycles, and stopping them returns at once.
bool removePhysicalDevice(const std::string& uid);

// Changes made to a physical device "as the user", with the notices the server sends for them. False when
// no physical device has the UID (or the device lacks the control).
//
// The nominal rate (any finite positive rate): 'nsrt' on the device, 'sfmt' and 'pft ' on its streams.
bool setDeviceNominalRate(const std::string& uid, double rate);
// The buffers of one direction: 'slay' of that scope, 'stm#' (that scope and global) when the stream comes
// or goes, 'sfmt' and 'pft ' on a stream whose width changes. A stream that comes back has a new id.
bool setDeviceStreamBuffers(const std::string& uid, AudioObjectPropertyScope scope, std::vector<std::uint32_t> buffers);
// 'vmvc' and 'mute' on 'outp', stored as given.
bool setDeviceVolume(const std::string& uid, float volume);
bool setDeviceMute(const std::string& uid, std::uint32_t mute);
// A default device ('dOut', 'sOut' or 'dIn '), as the system settings would set it.
bool setDefaultDevice(AudioObjectPropertySelector selector, const std::string& uid);

// The controls of a physical device as they stand, and how many writes of each a client made that the
// device took (a refused write counts nothing, an accepted one counts even when the value is unchanged).
struct DeviceControls {
    std::optional<float> volume;
    std::optional<std::uint32_t> mute;
    std::uint64_t volumeWrites = 0;
    std::uint64_t muteWrites = 0;
    std::uint64_t nominalRateWrites = 0;
    friend bool operator==(const DeviceControls&, const DeviceControls&) = default;
};
std::optional<DeviceControls> deviceControls(const std::string& uid);

// What the device's output played: one block per I/O cycle of the whole mix, interleaved at the stream's
// width, kept up to the description's capacity (counts and digest cover every cycle). Taken between
// cycles; also for a removed device, until reset.
std::optional<RecorderCapture> deviceOutputCapture(const std::string& uid);

// A plug-in device's zero time stamp as its driver answers it now (the clock its I/O cycles follow).
struct ZeroTimeStamp {
    double sampleTime;
    std::uint64_t hostTime;
    std::uint64_t seed;
    friend bool operator==(const ZeroTimeStamp&, const ZeroTimeStamp&) = default;
};
std::optional<ZeroTimeStamp> zeroTimeStamp(AudioObjectID device);

// Frames per I/O cycle of a plug-in device (1 to 4096; 512 unless set). Takes effect at the next start.
// A physical device's comes from its description.
bool setIOBufferFrameSize(AudioObjectID device, std::uint32_t frames);

// Runs around the body of every I/O cycle, on the device's I/O thread: `cycle(context)` is the cycle. For
// tests that mark the cycle as a real-time scope. Empty to remove. Takes effect at the next start.
using IOCycleWrapper = std::function<void(void (*cycle)(void*), void* context)>;
void setIOCycleWrapper(IOCycleWrapper wrapper);

// Every AudioObjectSetPropertyData call since the last reset, in order: the object, the address, the bytes
// handed in and the status answered (injected ones included); the first 65536 are kept.
struct PropertyWrite {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    std::vector<std::uint8_t> data;
    OSStatus status;
    friend bool operator==(const PropertyWrite&, const PropertyWrite&) = default;
};
std::vector<PropertyWrite> propertyWrites();

// The addresses of the listener blocks registered on `object` now, one per registration, in the order added.
std::vector<AudioObjectPropertyAddress> listenerAddresses(AudioObjectID object);

// Destroys the process taps and aggregate devices, unloads the plug-ins, removes the physical devices,
// listeners, injections and the cycle wrapper, and clears the defaults and the write log.
void reset();

}  // namespace platform::hal::test
