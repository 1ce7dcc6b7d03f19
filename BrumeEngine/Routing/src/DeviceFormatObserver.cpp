// DeviceFormatObserver: two listeners sharing one block, each notice answered with a fresh format read.
#include <Routing/DeviceFormatObserver.hpp>

#include <Routing/PhysicalDeviceFormatDiscovery.hpp>
#include <Routing/PhysicalDeviceIOError.hpp>

#include <HAL/AudioObject.hpp>

namespace brume {

namespace {

namespace hal = platform::hal;

}  // namespace

// Watches one device's nominal rate and its stream configuration in one direction, and reports the
// resulting format to a handler. The make function resolves the UID, builds the queue and block,
// and registers them. Notices then arrive on that queue, and the destructor takes the
// registrations back.
DeviceFormatObserver::DeviceFormatObserver(Private, hal::AudioObjectID device,
                                           std::shared_ptr<platform::dispatch::Queue> queue)
    : device_(device), queue_(std::move(queue)) {}

std::shared_ptr<DeviceFormatObserver> DeviceFormatObserver::make(const std::string& uid, AudioDirection direction,
                                                                 Handler handler) {
    const auto device = PhysicalDeviceFormatDiscovery::deviceID(uid);
    // A UID without a device yields null rather than an exception, before any queue or listener
    // exists.
    if (!device) {
        return nullptr;
    }
    auto queue = platform::dispatch::Queue::create("com.northfen.Brume.format-observer-" + std::string(rawValue(direction)));
    auto observer = std::make_shared<DeviceFormatObserver>(Private{}, *device, queue);
    // One block for both addresses, so that a notice naming both gives one call. It holds the observer
    // weakly: a notice already queued when the observer goes does nothing.
    const std::weak_ptr<DeviceFormatObserver> weak = observer;
    auto block = hal::makeListenerBlock(
        [weak, uid, direction, handler = std::move(handler)](std::uint32_t, const hal::AudioObjectPropertyAddress*) {
            // The strong reference lasts until the handler returns. If the owner lets go
            // meanwhile, the destructor runs here, on the observer's own queue.
            const auto self = weak.lock();
            if (!self || !handler) {
                return;
            }
            std::optional<AudioStreamFormat> format;
            try {
                format = PhysicalDeviceFormatDiscovery::discoverFormat(uid, direction);
            } catch (const PhysicalDeviceIOError&) {
                // A failed read still reaches the handler, with an empty format, so that it learns
                // that the old one no longer holds.
                format.reset();
            }
            handler(uid, format);
        });
    // The rate belongs to the whole device and uses the global scope; the stream configuration is
    // kept per direction.
    const auto scope = direction == AudioDirection::output ? hal::fourCC("outp") : hal::fourCC("inpt");
    for (const hal::AudioObjectPropertyAddress where :
         {hal::AudioObjectPropertyAddress{hal::fourCC("nsrt"), hal::fourCC("glob"), 0},
          hal::AudioObjectPropertyAddress{hal::fourCC("slay"), scope, 0}}) {
        // Only a registration that succeeded is recorded, so the destructor never removes one that
        // was not made.
        if (hal::AudioObjectAddPropertyListenerBlock(*device, &where, queue, block) == 0) {
            observer->listeners_.push_back({where, block});
        }
    }
    return observer;
}

DeviceFormatObserver::~DeviceFormatObserver() {
    for (const auto& registration : listeners_) {
        // The HAL matches a registration by its address, queue and block together, which is why
        // the block is stored with each address.
        hal::AudioObjectRemovePropertyListenerBlock(device_, &registration.address, queue_, registration.listener);
    }
}

}  // namespace brume
