// Simulated physical devices (internal): a device object with up to one stream per direction, answered
// locally from its description and from what has changed since: the nominal rate (written by a client or
// set "as the user"), the stream buffers, the volume and mute.
#pragma once

#include "Object.hpp"
#include "PhysicalIO.hpp"
#include "Server.hpp"

#include <HAL/PhysicalDeviceDescription.hpp>
#include <HAL/TestControls.hpp>

#include <array>
#include <memory>
#include <mutex>

namespace platform::hal::detail {

class PhysicalDevice;

class PhysicalStream final : public LocalObject {
public:
    PhysicalStream(AudioObjectID id, std::weak_ptr<PhysicalDevice> device, bool isInput);

protected:
    std::optional<LocalValue> value(const AudioObjectPropertyAddress& address) override;

private:
    const std::weak_ptr<PhysicalDevice> device_;
    const bool isInput_;
};

class PhysicalDevice final : public LocalObject, public DeviceRole, public std::enable_shared_from_this<PhysicalDevice> {
public:
    // Registers the device and its streams with the server (not yet published).
    static std::shared_ptr<PhysicalDevice> create(const test::PhysicalDeviceDescription& description);

    AudioObjectID deviceID() const noexcept override { return id(); }
    std::string uid() override { return description_.uid(); }
    bool canBeDefault(AudioObjectPropertySelector selector) override;

    const test::PhysicalDeviceDescription& description() const noexcept { return description_; }
    double nominalRate() const;
    // The stream's width: the sum of its buffers' channels (0: no stream).
    std::uint32_t channels(bool input) const;
    // The stream's id (unknownObject where there is none).
    AudioObjectID stream(bool input) const;

    // "As the user", with the server's notices. Any thread but the server's queue.
    void setNominalRate(double rate);
    void setStreamBuffers(bool input, std::vector<std::uint32_t> buffers);
    bool setVolume(float volume);
    bool setMute(std::uint32_t mute);
    test::DeviceControls controls() const;

    // Unpublished: the streams leave the registry and the I/O clock stops for good.
    void withdraw();

    const std::shared_ptr<PhysicalIO>& io() const noexcept { return io_; }

    struct Private {};
    PhysicalDevice(Private, AudioObjectID id, test::PhysicalDeviceDescription description);
    ~PhysicalDevice() override;

protected:
    std::optional<LocalValue> value(const AudioObjectPropertyAddress& address) override;
    bool settable(const AudioObjectPropertyAddress& address) override;
    OSStatus write(const AudioObjectPropertyAddress& address, std::uint32_t size, const void* data) override;

private:
    OSStatus writeNominalRate(std::uint32_t size, const void* data);
    // The rate takes effect: the device and its streams are told.
    void applyNominalRate(double rate);
    // Makes the stream objects that the buffers call for; the caller adds them to the registry.
    std::shared_ptr<PhysicalStream> makeStreamLocked(bool input);
    // Hands the current rate and widths to the I/O.
    void reconfigureIO();

    const test::PhysicalDeviceDescription description_;
    std::shared_ptr<PhysicalIO> io_;

    mutable std::mutex lock_;
    double rate_;
    std::array<std::vector<std::uint32_t>, 2> buffers_;
    std::array<AudioObjectID, 2> streams_{unknownObject, unknownObject};
    std::optional<test::DeviceControl<float>> volume_;
    std::optional<test::DeviceControl<std::uint32_t>> mute_;
    std::uint64_t volumeWrites_ = 0;
    std::uint64_t muteWrites_ = 0;
    std::uint64_t rateWrites_ = 0;
};

}  // namespace platform::hal::detail
