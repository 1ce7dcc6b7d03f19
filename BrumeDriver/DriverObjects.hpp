// DriverObjects: the registry of everything the driver publishes: the device (which owns both streams and
// both transports) and the three controls. Built once with the driver state; nothing in it is replaced, so
// any audio-server thread may read it without a lock.
#pragma once

#include "DriverControl.hpp"
#include "DriverDevice.hpp"
#include "DriverStream.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace brume {

class DriverObjects {
public:
    // Nothing when the device cannot be built with this layout.
    static std::shared_ptr<DriverObjects> make(std::uint32_t channels, std::uint32_t framesPerBlock);
    DriverObjects(const DriverObjects&) = delete;
    DriverObjects& operator=(const DriverObjects&) = delete;

    const std::shared_ptr<DriverDevice>& device() const noexcept { return device_; }
    const DriverControl& inputControl() const noexcept { return inputControl_; }
    const DriverControl& outputControl() const noexcept { return outputControl_; }
    const DriverControl& outputMuteControl() const noexcept { return outputMuteControl_; }

    // Objects 1 to 7: the plug-in, the device, the two streams and the three controls.
    bool owns(std::uint32_t objectID) const noexcept;
    std::optional<DriverControl> control(std::uint32_t objectID) const;
    std::shared_ptr<DriverStream> stream(std::uint32_t objectID) const noexcept;

private:
    explicit DriverObjects(std::shared_ptr<DriverDevice> device);

    const std::shared_ptr<DriverDevice> device_;
    const DriverControl inputControl_;
    const DriverControl outputControl_;
    const DriverControl outputMuteControl_;
};

}  // namespace brume
