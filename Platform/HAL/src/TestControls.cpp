// The test controls over the server.
#include <HAL/AudioServer.hpp>
#include <HAL/TestControls.hpp>

#include "PhysicalDevice.hpp"
#include "PlugInDevice.hpp"
#include "Server.hpp"

namespace platform::hal::test {

using detail::Server;

void injectStatus(AudioObjectID object, AudioObjectPropertySelector selector, PropertyOperation operation,
                  OSStatus injected) {
    Server::shared().inject(object, selector, operation, injected);
}

void clearInjectedStatus(AudioObjectID object, AudioObjectPropertySelector selector, PropertyOperation operation) {
    Server::shared().clearInjection(object, selector, operation);
}

AudioObjectID addPhysicalDevice(const PhysicalDeviceDescription& description) {
    auto& server = Server::shared();
    if (description.uid().empty() || description.inputChannels() > 32 || description.outputChannels() > 32) {
        return unknownObject;
    }
    for (const auto& device : server.devices()) {
        if (device->uid() == description.uid()) {
            return unknownObject;
        }
    }
    const auto device = detail::PhysicalDevice::create(description);
    server.publishDevice(device);
    return device->id();
}

bool removePhysicalDevice(const std::string& uid) {
    auto& server = Server::shared();
    for (const auto& device : server.devices()) {
        const auto physical = std::dynamic_pointer_cast<detail::PhysicalDevice>(device);
        if (physical && physical->uid() == uid) {
            server.withdrawDevice(physical->id());
            server.removeObject(physical->inputStream());
            server.removeObject(physical->outputStream());
            server.removeObject(physical->id());
            return true;
        }
    }
    return false;
}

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
    if ((*driver)->GetZeroTimeStamp == nullptr ||
        (*driver)->GetZeroTimeStamp(driver, target->plugInID(), 0, &stamp.sampleTime, &stamp.hostTime, &stamp.seed) !=
            status::noError) {
        return std::nullopt;
    }
    return stamp;
}

void setIOCycleWrapper(IOCycleWrapper wrapper) { Server::shared().setCycleWrapper(std::move(wrapper)); }

void reset() {
    server::unloadPlugIns();
    Server::shared().resetState();
}

}  // namespace platform::hal::test
