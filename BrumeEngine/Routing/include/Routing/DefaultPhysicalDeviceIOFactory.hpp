// DefaultPhysicalDeviceIOFactory: I/O objects over the HAL output unit, each with a notification queue of its
// own ("com.northfen.Brume.device-notifications"), and the hardware queries of PhysicalDeviceFormatDiscovery.
// No state.
#pragma once

#include <Routing/PhysicalDeviceIOFactory.hpp>

namespace brume {

// Gives routing code its way to the audio hardware: three makers build I/O objects around handlers
// the caller supplies, and the other calls query or change devices, mostly named by UID, direction
// or both. Nothing is kept between calls, so an I/O object or observer lives through the shared
// pointer returned.
class DefaultPhysicalDeviceIOFactory final : public PhysicalDeviceIOFactory {
public:
    std::shared_ptr<PhysicalDeviceIO> makeRenderIO(AudioDirection direction, PhysicalDeviceIO::RenderHandler renderHandler,
                                                   PhysicalDeviceIO::DevicesHandler devicesHandler,
                                                   PhysicalDeviceIO::DefaultDeviceHandler defaultDeviceHandler) override;
    // Takes the same handlers as makeRenderIO plus one for formats.
    std::shared_ptr<PhysicalDeviceIO> makeRouteIO(AudioDirection direction, PhysicalDeviceIO::RenderHandler renderHandler,
                                                  PhysicalDeviceIO::DevicesHandler devicesHandler,
                                                  PhysicalDeviceIO::DefaultDeviceHandler defaultDeviceHandler,
                                                  PhysicalDeviceIO::FormatHandler formatHandler) override;
    // Takes no render handler, so the caller gets device notices without supplying a callback for
    // audio blocks.
    std::shared_ptr<PhysicalDeviceIO> makeObserverIO(AudioDirection direction,
                                                     PhysicalDeviceIO::DevicesHandler devicesHandler,
                                                     PhysicalDeviceIO::DefaultDeviceHandler defaultDeviceHandler) override;
    AudioStreamFormat discoverFormat(const std::string& uid, AudioDirection direction) override;
    void selectVirtualEndpoint(AudioDirection direction) override;
    std::optional<AudioDeviceIdentity> defaultDevice(AudioDirection direction) override;
    // With restore, a physical default the user picked in the meantime stays, even though uid
    // names another device.
    void setDefaultDevice(const std::string& uid, AudioDirection direction, DeviceSelectionMode mode) override;
    AudioStreamFormat virtualEndpointFormat(AudioDirection direction, const AudioStreamFormat& fallback) override;
    // The void pointer hides the observer's type, yet releasing the last copy still runs its own
    // destructor.
    std::shared_ptr<void> makeFormatObserver(AudioDirection direction, FormatObserverHandler handler) override;
    bool setVirtualStreamChannels(std::uint32_t channels, AudioDirection direction) override;
    // Takes no direction because a nominal rate belongs to the whole device, inputs and outputs
    // alike.
    bool setNominalRate(const std::string& uid, double rate) override;
    std::optional<SpeakerList> speakers(const std::string& uid, AudioDirection direction) override;
    std::vector<AudioDeviceIdentity> devices(AudioDirection direction) override;
};

}  // namespace brume
