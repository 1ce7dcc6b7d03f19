// DeviceFormatObserver: watches one device's nominal rate and stream configuration in one direction and
// hands the device's format, read afresh, to a handler after each change. It listens from construction to
// destruction; the route coordinator keeps one per direction on the virtual device.
//
// The handler runs on the observer's own serial queue ("com.northfen.Brume.format-observer-" + direction)
// and must hop to its owner's queue itself; it receives the UID and the format, absent when the format
// cannot be read. One notice gives one call; nothing is called once the observer is gone.
#pragma once

#include <Routing/PropertyListenerRegistration.hpp>

#include <BrumeCore/AudioDirection.hpp>
#include <BrumeCore/AudioStreamFormat.hpp>

#include <Dispatch/Queue.hpp>
#include <HAL/Types.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brume {

class DeviceFormatObserver {
public:
    using Handler = std::function<void(const std::string& uid, const std::optional<AudioStreamFormat>& format)>;

    // Starts observing the device with that UID; null for an empty UID or one no device has. Listeners that
    // cannot be added are skipped (the observer exists even with none). Any non-real-time thread.
    static std::shared_ptr<DeviceFormatObserver> make(const std::string& uid, AudioDirection direction, Handler handler);

    // Removes every listener it added, with the same address, queue and block.
    ~DeviceFormatObserver();
    DeviceFormatObserver(const DeviceFormatObserver&) = delete;
    DeviceFormatObserver& operator=(const DeviceFormatObserver&) = delete;

    platform::hal::AudioObjectID device() const noexcept { return device_; }
    const std::shared_ptr<platform::dispatch::Queue>& queue() const noexcept { return queue_; }
    // The listeners added, in the order of installation.
    const std::vector<PropertyListenerRegistration>& listeners() const noexcept { return listeners_; }

private:
    struct Private {};

public:
    DeviceFormatObserver(Private, platform::hal::AudioObjectID device, std::shared_ptr<platform::dispatch::Queue> queue);

private:
    platform::hal::AudioObjectID device_;
    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::vector<PropertyListenerRegistration> listeners_;
};

}  // namespace brume
