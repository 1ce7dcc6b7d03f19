// PhysicalDeviceIOFactory: the one place where route coordinators and the input monitor obtain device I/O
// objects and reach the hardware queries, held as this interface so that a different factory can stand in.
//
// Threads: the caller's (a coordinator's control queue); setNominalRate blocks it up to about half a second.
#pragma once

#include <Routing/DeviceSelectionMode.hpp>
#include <Routing/PhysicalDeviceIO.hpp>

#include <BrumeCore/Speaker.hpp>

#include <memory>

namespace brume {

class PhysicalDeviceIOFactory {
public:
    // What a format observer reports: the device's UID and its format, absent when unreadable.
    using FormatObserverHandler = PhysicalDeviceIO::FormatHandler;

    virtual ~PhysicalDeviceIOFactory() = default;

    // A new I/O with a render handler and the two system handlers (no format handler).
    virtual std::shared_ptr<PhysicalDeviceIO> makeRenderIO(AudioDirection direction,
                                                           PhysicalDeviceIO::RenderHandler renderHandler,
                                                           PhysicalDeviceIO::DevicesHandler devicesHandler,
                                                           PhysicalDeviceIO::DefaultDeviceHandler defaultDeviceHandler) = 0;
    // A new I/O with all four handlers.
    virtual std::shared_ptr<PhysicalDeviceIO> makeRouteIO(AudioDirection direction,
                                                          PhysicalDeviceIO::RenderHandler renderHandler,
                                                          PhysicalDeviceIO::DevicesHandler devicesHandler,
                                                          PhysicalDeviceIO::DefaultDeviceHandler defaultDeviceHandler,
                                                          PhysicalDeviceIO::FormatHandler formatHandler) = 0;
    // A new I/O that is never opened, kept only for its device-list and default-device notices.
    virtual std::shared_ptr<PhysicalDeviceIO> makeObserverIO(AudioDirection direction,
                                                             PhysicalDeviceIO::DevicesHandler devicesHandler,
                                                             PhysicalDeviceIO::DefaultDeviceHandler defaultDeviceHandler) = 0;
    // Throws deviceNotFound or unsupportedFormat.
    virtual AudioStreamFormat discoverFormat(const std::string& uid, AudioDirection direction) = 0;
    // Throws deviceNotFound or systemDevice(status).
    virtual void selectVirtualEndpoint(AudioDirection direction) = 0;
    virtual std::optional<AudioDeviceIdentity> defaultDevice(AudioDirection direction) = 0;
    // Throws deviceNotFound or systemDevice(status).
    virtual void setDefaultDevice(const std::string& uid, AudioDirection direction, DeviceSelectionMode mode) = 0;
    // The virtual device's format in that direction, `fallback` when it cannot be read.
    virtual AudioStreamFormat virtualEndpointFormat(AudioDirection direction, const AudioStreamFormat& fallback) = 0;
    // An observer of the virtual device's format in that direction, kept alive to keep listening; null when
    // it cannot be made.
    virtual std::shared_ptr<void> makeFormatObserver(AudioDirection direction, FormatObserverHandler handler) = 0;
    // Sets the channel count of the virtual device's stream in that direction.
    virtual bool setVirtualStreamChannels(std::uint32_t channels, AudioDirection direction) = 0;
    virtual bool setNominalRate(const std::string& uid, double rate) = 0;
    virtual std::optional<SpeakerList> speakers(const std::string& uid, AudioDirection direction) = 0;
    virtual std::vector<AudioDeviceIdentity> devices(AudioDirection direction) = 0;
};

}  // namespace brume
