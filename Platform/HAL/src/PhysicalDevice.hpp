// Simulated physical devices (internal): a device object with up to one stream per direction, answered
// locally from its description. Only the nominal rate changes, when a caller sets it to an offered rate.
#pragma once

#include "Object.hpp"
#include "Server.hpp"

#include <HAL/TestControls.hpp>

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

    double nominalRate() const;
    std::uint32_t channels(bool input) const noexcept;
    // The streams' ids (unknownObject where there is none).
    AudioObjectID inputStream() const noexcept { return inputStream_; }
    AudioObjectID outputStream() const noexcept { return outputStream_; }

    struct Private {};
    PhysicalDevice(Private, AudioObjectID id, test::PhysicalDeviceDescription description, AudioObjectID inputStream,
                   AudioObjectID outputStream);

protected:
    std::optional<LocalValue> value(const AudioObjectPropertyAddress& address) override;
    bool settable(const AudioObjectPropertyAddress& address) override;
    OSStatus write(const AudioObjectPropertyAddress& address, std::uint32_t size, const void* data) override;

private:
    const test::PhysicalDeviceDescription description_;
    const AudioObjectID inputStream_;
    const AudioObjectID outputStream_;
    mutable std::mutex lock_;
    double rate_;
};

}  // namespace platform::hal::detail
