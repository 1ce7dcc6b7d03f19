// The test controls over the server.
#include <HAL/AudioServer.hpp>
#include <HAL/TestControls.hpp>

#include "PhysicalDevice.hpp"
#include "PlugInDevice.hpp"
#include "ProcessTaps.hpp"
#include "Server.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

namespace platform::hal::test {

using detail::Server;

namespace {

// The I/O of removed physical devices by UID, so that what they played stays readable until reset.
std::mutex removedLock;
// Guarded by `removedLock`. An entry goes when a device with the same UID is added again, or at
// `reset`.
std::map<std::string, std::shared_ptr<detail::PhysicalIO>> removedIO;

// Searches published devices only, so a withdrawn one is no longer found. The cast passes over
// devices of other kinds, which means a plug-in's device gives null even if its UID matches.
std::shared_ptr<detail::PhysicalDevice> physicalDevice(const std::string& uid) {
    for (const auto& device : Server::shared().devices()) {
        auto physical = std::dynamic_pointer_cast<detail::PhysicalDevice>(device);
        if (physical && physical->uid() == uid) {
            return physical;
        }
    }
    return nullptr;
}

}  // namespace

void injectStatus(AudioObjectID object, AudioObjectPropertySelector selector, PropertyOperation operation,
                  OSStatus injected) {
    Server::shared().inject(object, selector, operation, injected);
}

void clearInjectedStatus(AudioObjectID object, AudioObjectPropertySelector selector, PropertyOperation operation) {
    Server::shared().clearInjection(object, selector, operation);
}

void overridePropertyValue(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           std::vector<std::uint8_t> bytes) {
    Server::shared().overrideValue(object, address, std::move(bytes));
}

void clearPropertyValueOverride(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    Server::shared().clearOverride(object, address);
}

// Returns `unknownObject` when the description is refused: an empty UID, a buffer outside 1 to
// 4096 frames, or a UID already in use by a published device of any kind. So 4096 frames are
// accepted and 4097 are not.
AudioObjectID addPhysicalDevice(const PhysicalDeviceDescription& description) {
    auto& server = Server::shared();
    if (description.uid().empty() || description.ioBufferFrames() == 0 || description.ioBufferFrames() > 4096) {
        return unknownObject;
    }
    for (const auto& device : server.devices()) {
        if (device->uid() == description.uid()) {
            return unknownObject;
        }
    }
    const auto device = detail::PhysicalDevice::create(description);
    {
        const std::lock_guard guard{removedLock};
        // The new device starts afresh under this UID, so the I/O kept from a removed predecessor
        // is let go before publishing.
        removedIO.erase(description.uid());
    }
    server.publishDevice(device);
    return device->id();
}

bool removePhysicalDevice(const std::string& uid) {
    const auto physical = physicalDevice(uid);
    if (!physical) {
        return false;
    }
    auto& server = Server::shared();
    // The device leaves the list first, so that defaults move and listeners are told before it is
    // shut down and its id stops resolving. `physical` keeps it alive through all the steps, and
    // its I/O is then kept for `deviceOutputCapture`.
    server.withdrawDevice(physical->id());
    physical->withdraw();
    server.removeObject(physical->id());
    const std::lock_guard guard{removedLock};
    removedIO[uid] = physical->io();
    return true;
}

bool setDeviceNominalRate(const std::string& uid, double rate) {
    const auto physical = physicalDevice(uid);
    // `isfinite` turns away infinities and NaN, and the comparison turns away zero and negative
    // rates.
    if (!physical || !std::isfinite(rate) || !(rate > 0)) {
        return false;
    }
    physical->setNominalRate(rate);
    return true;
}

bool setDeviceStreamBuffers(const std::string& uid, AudioObjectPropertyScope scope, std::vector<std::uint32_t> buffers) {
    const auto physical = physicalDevice(uid);
    // Only the two directions have stream buffers, so the global scope is refused; past this
    // check, anything that is not input is output.
    if (!physical || (scope != scope::input && scope != scope::output)) {
        return false;
    }
    physical->setStreamBuffers(scope == scope::input, std::move(buffers));
    return true;
}

// False means either that no physical device has this UID or that the device did not take the
// value.
bool setDeviceVolume(const std::string& uid, float volume) {
    const auto physical = physicalDevice(uid);
    return physical && physical->setVolume(volume);
}

bool setDeviceMute(const std::string& uid, std::uint32_t mute) {
    const auto physical = physicalDevice(uid);
    return physical && physical->setMute(mute);
}

// Unlike the controls above, this accepts any published device, plug-in devices included. Choosing
// the current default again returns true, because the server reports success for it.
bool setDefaultDevice(AudioObjectPropertySelector selector, const std::string& uid) {
    if (std::find(std::begin(detail::defaultSelectors), std::end(detail::defaultSelectors), selector) ==
        std::end(detail::defaultSelectors)) {
        return false;
    }
    for (const auto& device : Server::shared().devices()) {
        if (device->uid() == uid) {
            return Server::shared().setDefaultDevice(selector, device->deviceID()) == status::noError;
        }
    }
    return false;
}

std::optional<DeviceControls> deviceControls(const std::string& uid) {
    const auto physical = physicalDevice(uid);
    return physical ? std::optional{physical->controls()} : std::nullopt;
}

// A published device comes before a removed one. The I/O pointer is copied out first, so `capture`
// runs without `removedLock`.
std::optional<RecorderCapture> deviceOutputCapture(const std::string& uid) {
    std::shared_ptr<detail::PhysicalIO> io;
    if (const auto physical = physicalDevice(uid)) {
        io = physical->io();
    } else {
        const std::lock_guard guard{removedLock};
        if (const auto found = removedIO.find(uid); found != removedIO.end()) {
            io = found->second;
        }
    }
    return io ? std::optional{io->capture()} : std::nullopt;
}

// Takes an object id, not a UID, and works for plug-in devices only; an unknown id or another kind
// of object gives false.
bool setIOBufferFrameSize(AudioObjectID device, std::uint32_t frames) {
    const auto target = std::dynamic_pointer_cast<detail::PlugInDevice>(Server::shared().object(device));
    return target && target->io().setBufferFrameSize(frames);
}

std::optional<ZeroTimeStamp> zeroTimeStamp(AudioObjectID device) {
    const auto target = std::dynamic_pointer_cast<detail::PlugInDevice>(Server::shared().object(device));
    if (!target) {
        return std::nullopt;
    }
    const auto driver = target->plugIn()->driver();
    ZeroTimeStamp stamp{};
    // The driver is a pointer to a pointer to its function table, hence the double dereference,
    // and is itself the first argument. The entry is tested before the call because a driver may
    // leave it null. The device is named by the plug-in's own id, not the server's. On failure the
    // stamp is discarded, as it may be partly filled.
    if ((*driver)->GetZeroTimeStamp == nullptr ||
        (*driver)->GetZeroTimeStamp(driver, target->plugInID(), 0, &stamp.sampleTime, &stamp.hostTime, &stamp.seed) !=
            status::noError) {
        return std::nullopt;
    }
    return stamp;
}

std::vector<PropertyWrite> propertyWrites() { return Server::shared().writes(); }

std::vector<AudioObjectPropertyAddress> listenerAddresses(AudioObjectID object) {
    return Server::shared().listenerAddresses(object);
}

void setIOCycleWrapper(IOCycleWrapper wrapper) { Server::shared().setCycleWrapper(std::move(wrapper)); }

// The order matters: taps and plug-ins are taken down while the server's registry still holds its
// objects, and `resetState` expects the plug-ins to be unloaded already.
void reset() {
    detail::ProcessTaps::shared().reset();
    server::unloadPlugIns();
    Server::shared().resetState();
    std::map<std::string, std::shared_ptr<detail::PhysicalIO>> removed;
    {
        const std::lock_guard guard{removedLock};
        // Swapped into a local, so the kept I/O is destroyed after `removedLock` is released.
        removed.swap(removedIO);
    }
}

}  // namespace platform::hal::test
