// DefaultPhysicalDeviceIOFactory: new HAL I/O objects, and discovery on the virtual device or as asked.
#include <Routing/DefaultPhysicalDeviceIOFactory.hpp>

#include <Routing/AudioHALPhysicalDeviceIO.hpp>
#include <Routing/DeviceFormatObserver.hpp>
#include <Routing/PhysicalDeviceFormatDiscovery.hpp>
#include <Routing/PhysicalDeviceIOError.hpp>

#include <BrumeCore/BrumeVirtualEndpointUIDs.hpp>

namespace brume {

namespace {

namespace discovery = PhysicalDeviceFormatDiscovery;

// Builds the device I/O objects through one shared helper and hands the remaining requests to the
// format discovery functions or to the format observer. The three make methods differ in which
// handlers they fill in, and a handler left out is passed on empty. Some methods work on the
// device whose UID the caller names, while others are tied to the virtual device's UID. The code
// here touches no members, so these calls need no order among themselves.
std::shared_ptr<PhysicalDeviceIO> makeIO(AudioDirection direction, PhysicalDeviceIO::RenderHandler renderHandler,
                                         PhysicalDeviceIO::DevicesHandler devicesHandler,
                                         PhysicalDeviceIO::DefaultDeviceHandler defaultDeviceHandler,
                                         PhysicalDeviceIO::FormatHandler formatHandler) {
    // The queue is created per call, so two I/O objects do not share one even though the label is
    // the same.
    return AudioHALPhysicalDeviceIO::create(std::move(renderHandler), direction,
                                            platform::dispatch::Queue::create("com.northfen.Brume.device-notifications"),
                                            std::move(devicesHandler), std::move(defaultDeviceHandler),
                                            std::move(formatHandler));
}

// Discovery and the observer take the UID as a std::string, so the constant is copied into one.
std::string virtualDeviceUID() { return std::string(BrumeVirtualEndpointUIDs::device); }

}  // namespace

std::shared_ptr<PhysicalDeviceIO> DefaultPhysicalDeviceIOFactory::makeRenderIO(
    AudioDirection direction, PhysicalDeviceIO::RenderHandler renderHandler, PhysicalDeviceIO::DevicesHandler devicesHandler,
    PhysicalDeviceIO::DefaultDeviceHandler defaultDeviceHandler) {
    // The closing braces are the format handler: a render I/O gets audio, device and
    // default-device callbacks but none for formats.
    return makeIO(direction, std::move(renderHandler), std::move(devicesHandler), std::move(defaultDeviceHandler), {});
}

std::shared_ptr<PhysicalDeviceIO> DefaultPhysicalDeviceIOFactory::makeRouteIO(
    AudioDirection direction, PhysicalDeviceIO::RenderHandler renderHandler, PhysicalDeviceIO::DevicesHandler devicesHandler,
    PhysicalDeviceIO::DefaultDeviceHandler defaultDeviceHandler, PhysicalDeviceIO::FormatHandler formatHandler) {
    // Here all four handlers come from the caller, including the format handler that the other two
    // make methods leave empty.
    return makeIO(direction, std::move(renderHandler), std::move(devicesHandler), std::move(defaultDeviceHandler),
                  std::move(formatHandler));
}

std::shared_ptr<PhysicalDeviceIO> DefaultPhysicalDeviceIOFactory::makeObserverIO(
    AudioDirection direction, PhysicalDeviceIO::DevicesHandler devicesHandler,
    PhysicalDeviceIO::DefaultDeviceHandler defaultDeviceHandler) {
    // The first pair of braces is the render handler and the last the format handler, so this I/O
    // can report devices but has no callback to fill audio.
    return makeIO(direction, {}, std::move(devicesHandler), std::move(defaultDeviceHandler), {});
}

AudioStreamFormat DefaultPhysicalDeviceIOFactory::discoverFormat(const std::string& uid, AudioDirection direction) {
    // A PhysicalDeviceIOError goes through to the caller here; virtualEndpointFormat is the
    // variant that answers a failed read with a fallback.
    return discovery::discoverFormat(uid, direction);
}

void DefaultPhysicalDeviceIOFactory::selectVirtualEndpoint(AudioDirection direction) {
    discovery::selectVirtualEndpoint(direction);
}

std::optional<AudioDeviceIdentity> DefaultPhysicalDeviceIOFactory::defaultDevice(AudioDirection direction) {
    return discovery::defaultDevice(direction);
}

void DefaultPhysicalDeviceIOFactory::setDefaultDevice(const std::string& uid, AudioDirection direction,
                                                      DeviceSelectionMode mode) {
    discovery::setDefaultDevice(uid, direction, mode);
}

AudioStreamFormat DefaultPhysicalDeviceIOFactory::virtualEndpointFormat(AudioDirection direction,
                                                                        const AudioStreamFormat& fallback) {
    try {
        // The virtual device may be unreadable, and then the caller's own format comes back
        // unchanged. Only PhysicalDeviceIOError is handled this way; other exceptions pass
        // through.
        return discovery::discoverFormat(virtualDeviceUID(), direction);
    } catch (const PhysicalDeviceIOError&) {
        return fallback;
    }
}

std::shared_ptr<void> DefaultPhysicalDeviceIOFactory::makeFormatObserver(AudioDirection direction,
                                                                         FormatObserverHandler handler) {
    // The result is null when the UID has no device. Otherwise the caller must hold on to the
    // pointer: it owns the observer, whose destructor removes the listeners, and the conversion to
    // void keeps that destructor.
    return DeviceFormatObserver::make(virtualDeviceUID(), direction, std::move(handler));
}

bool DefaultPhysicalDeviceIOFactory::setVirtualStreamChannels(std::uint32_t channels, AudioDirection direction) {
    // Bound to the virtual device, unlike setNominalRate below, which changes whatever device the
    // caller names.
    return discovery::setStreamChannels(channels, virtualDeviceUID(), direction);
}

bool DefaultPhysicalDeviceIOFactory::setNominalRate(const std::string& uid, double rate) {
    return discovery::setNominalRate(uid, rate);
}

std::optional<SpeakerList> DefaultPhysicalDeviceIOFactory::speakers(const std::string& uid, AudioDirection direction) {
    // An empty optional from discovery is handed on as it is, so callers must be ready for a
    // device without a speaker list.
    return discovery::speakers(uid, direction);
}

std::vector<AudioDeviceIdentity> DefaultPhysicalDeviceIOFactory::devices(AudioDirection direction) {
    return discovery::devices(direction);
}

}  // namespace brume
