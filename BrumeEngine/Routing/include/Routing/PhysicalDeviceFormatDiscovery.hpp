// PhysicalDeviceFormatDiscovery: the engine's stateless read and write access to the audio hardware: which
// devices exist and what they are called, their channels, rates and speakers per direction, the system
// default devices, a device's output volume and mute, and the channel width of the virtual device's stream.
//
// Nothing is cached: every operation that takes a UID translates it again, so a device that vanished is
// missing at the next call. Queries that describe a device answer with an absent value instead of failing;
// only the operations marked "throws" raise a PhysicalDeviceIOError.
//
// Threads: any thread but a real-time one; each call blocks on the platform calls it makes and takes no lock
// of its own. setNominalRate sleeps on the caller's thread (at most 50 x 10 ms).
#pragma once

#include <Routing/DeviceSelectionMode.hpp>

#include <BrumeCore/AudioDeviceIdentity.hpp>
#include <BrumeCore/AudioDirection.hpp>
#include <BrumeCore/AudioStreamFormat.hpp>
#include <BrumeCore/SharedOutputControlState.hpp>
#include <BrumeCore/Speaker.hpp>

#include <HAL/Types.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brume::PhysicalDeviceFormatDiscovery {

using platform::hal::AudioObjectID;
using platform::hal::AudioObjectPropertySelector;
using platform::hal::AudioValueRange;

// At most this many devices are ever read from the system's device list.
inline constexpr std::uint32_t maximumDevices = 256;

// The device with that UID now; none for an empty UID or one no device has.
std::optional<AudioObjectID> deviceID(const std::string& uid);
// A global text property of a device ('uid ', 'lnam', 'lmak'); none when it cannot be read.
std::optional<std::string> stringProperty(AudioObjectPropertySelector selector, AudioObjectID device);
// UID, name and manufacturer; none for device 0, a missing text or an empty UID.
std::optional<AudioDeviceIdentity> identity(AudioObjectID device);
// The system default device of that direction ('dOut' or 'dIn ').
std::optional<AudioDeviceIdentity> defaultDevice(AudioDirection direction);
// Every device with a full identity, in the platform's order (at most maximumDevices read).
std::vector<AudioDeviceIdentity> allDevices();
// The channels of the device's stream configuration in that direction (1 to 32). Throws deviceNotFound when
// the configuration cannot be read, unsupportedFormat when it is out of bounds.
std::uint32_t channelCount(AudioObjectID device, AudioDirection direction);
// The physical devices with a stream in that direction: no virtual endpoint, no private visualizer device.
std::vector<AudioDeviceIdentity> devices(AudioDirection direction);
// The nominal rate; throws unsupportedFormat when it is unreadable or not finite and positive.
double nominalRate(AudioObjectID device);
// Rate and channels of the device in that direction, non-interleaved float32. Throws deviceNotFound or
// unsupportedFormat. Any positive rate is accepted here.
AudioStreamFormat discoverFormat(const std::string& uid, AudioDirection direction);
// The rate ranges the device offers; empty when unreadable.
std::vector<AudioValueRange> availableRates(AudioObjectID device);
// Switches the device to `rate` and waits (up to 50 checks, 10 ms apart) until it reports it. True when it
// already ran at that rate or reached it; false for an unknown device, a rate it does not offer, a refused
// write or a device that never gets there.
bool setNominalRate(const std::string& uid, double rate);
// The channel labels of the preferred layout in that direction, format services resolving a layout tag or
// bitmap; none when unreadable.
std::optional<std::vector<std::uint32_t>> preferredLayout(AudioObjectID device, AudioDirection direction);
// The speaker a channel label stands for; none for labels without one.
std::optional<Speaker> speaker(std::uint32_t label);
// The device's preferred stereo channels (1-based); (1, 2) when unreadable.
std::pair<std::uint32_t, std::uint32_t> preferredStereoPair(AudioObjectID device, AudioDirection direction);
// One entry per channel in that direction; [mono] for a 1-channel device. Left and right come from the
// preferred stereo pair when the layout names neither. None for an unknown device or an unreadable one.
std::optional<SpeakerList> speakers(const std::string& uid, AudioDirection direction);
// The device's first stream in that direction; none when it has none.
std::optional<AudioObjectID> firstStream(AudioObjectID device, AudioDirection direction);
// Rewrites the first stream's physical format to `channels` channels (4 x channels bytes per frame and per
// packet) unless it already has that many. True when it had them or the write was taken.
bool setStreamChannels(std::uint32_t channels, const std::string& uid, AudioDirection direction);
// Makes the device the system default for the direction ('dOut' then 'sOut' for output, 'dIn ' for input).
// Nothing is done when it already is; in `restore` mode nothing is done either unless a virtual endpoint is
// the default now. Throws deviceNotFound for an unknown UID, systemDevice(status) for the first refused
// write (the writes before it stay).
void setDefaultDevice(const std::string& uid, AudioDirection direction, DeviceSelectionMode mode);
// Makes the virtual device the system default for the direction, unconditionally. Throws deviceNotFound or
// systemDevice(status).
void selectVirtualEndpoint(AudioDirection direction);
// The device's output volume and mute and whether each can be set; unavailable for device 0.
SharedOutputControlState readOutputControls(AudioObjectID device);

}  // namespace brume::PhysicalDeviceFormatDiscovery
