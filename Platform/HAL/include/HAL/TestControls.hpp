// What a test may do to the simulated platform that an application could not: make a property answer a
// chosen status, add and remove simulated physical devices, set the I/O buffer size, watch every I/O cycle
// on its thread, and put everything back as it was.
//
// Time is Dispatch's: with VirtualTime enabled, device I/O cycles run when virtual time reaches them.
// All functions: any thread but the server's queue and the devices' I/O threads.
#pragma once

#include <HAL/Types.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::hal::test {

enum class PropertyOperation { has, isSettable, getSize, get, set };

// From now on `operation` on `selector` of `object` (any scope and element) answers `injected` without
// reaching the object ('has' answers false). Replaces an earlier injection for the same triple.
void injectStatus(AudioObjectID object, AudioObjectPropertySelector selector, PropertyOperation operation,
                  OSStatus injected);
void clearInjectedStatus(AudioObjectID object, AudioObjectPropertySelector selector, PropertyOperation operation);

// A simulated physical device: fixed identity, streams and rates as given. It answers 'uid ', 'lnam',
// 'lmak', 'nsrt' (settable to a rate inside 'nsr#'), 'nsr#', 'stm#', 'slay' and its streams' formats.
class PhysicalDeviceDescription {
public:
    PhysicalDeviceDescription(std::string uid, std::string name, std::string manufacturer)
        : uid_(std::move(uid)), name_(std::move(name)), manufacturer_(std::move(manufacturer)) {}

    const std::string& uid() const noexcept { return uid_; }
    const std::string& name() const noexcept { return name_; }
    const std::string& manufacturer() const noexcept { return manufacturer_; }

    // 0 means no stream in that direction.
    std::uint32_t inputChannels() const noexcept { return inputChannels_; }
    void setInputChannels(std::uint32_t channels) noexcept { inputChannels_ = channels; }
    std::uint32_t outputChannels() const noexcept { return outputChannels_; }
    void setOutputChannels(std::uint32_t channels) noexcept { outputChannels_ = channels; }
    double nominalRate() const noexcept { return nominalRate_; }
    void setNominalRate(double rate) noexcept { nominalRate_ = rate; }
    const std::vector<AudioValueRange>& availableRates() const noexcept { return availableRates_; }
    void setAvailableRates(std::vector<AudioValueRange> rates) { availableRates_ = std::move(rates); }

    friend bool operator==(const PhysicalDeviceDescription&, const PhysicalDeviceDescription&) = default;

private:
    std::string uid_;
    std::string name_;
    std::string manufacturer_;
    std::uint32_t inputChannels_ = 0;
    std::uint32_t outputChannels_ = 2;
    double nominalRate_ = 48000.0;
    std::vector<AudioValueRange> availableRates_{{44100.0, 44100.0}, {48000.0, 48000.0}, {96000.0, 96000.0}};
};

// Adds the device after the existing ones and notifies 'dev#' (and a default it fills). Returns its id, or
// unknownObject when the UID is empty or already taken.
AudioObjectID addPhysicalDevice(const PhysicalDeviceDescription& description);
// Withdraws it; a default it held moves to the first remaining device that can take it (or none).
bool removePhysicalDevice(const std::string& uid);

// A plug-in device's zero time stamp as its driver answers it now (the clock its I/O cycles follow).
struct ZeroTimeStamp {
    double sampleTime;
    std::uint64_t hostTime;
    std::uint64_t seed;
    friend bool operator==(const ZeroTimeStamp&, const ZeroTimeStamp&) = default;
};
std::optional<ZeroTimeStamp> zeroTimeStamp(AudioObjectID device);

// Frames per I/O cycle of a plug-in device (1 to 4096; 512 unless set). Takes effect at the next start.
bool setIOBufferFrameSize(AudioObjectID device, std::uint32_t frames);

// Runs around the body of every I/O cycle, on the device's I/O thread: `cycle(context)` is the cycle. For
// tests that mark the cycle as a real-time scope. Empty to remove. Takes effect at the next start.
using IOCycleWrapper = std::function<void(void (*cycle)(void*), void* context)>;
void setIOCycleWrapper(IOCycleWrapper wrapper);

// Unloads the plug-ins, removes the physical devices, listeners, injections and the cycle wrapper, and
// clears the defaults.
void reset();

}  // namespace platform::hal::test
