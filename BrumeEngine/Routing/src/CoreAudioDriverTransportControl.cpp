// The 'qmtr' write: the pair's wire bytes in a fresh data object, handed over by reference.
#include <Routing/CoreAudioDriverTransportControl.hpp>

#include <Routing/PhysicalDeviceFormatDiscovery.hpp>

#include <BrumeCore/SharedMappedTransportPair.hpp>

#include <CoreFoundation/Data.hpp>
#include <HAL/AudioObject.hpp>

#include <array>
#include <cstring>

namespace brume {

namespace cf = platform::cf;
namespace hal = platform::hal;

// Offers a pair of mapped regions to the driver through a property of its audio device. make
// resolves the UID to a device ID once and gives null if there is no such device; attachPair then
// checks both regions, builds the wire record and writes it. Its result is true only when the
// property write succeeded.
std::shared_ptr<CoreAudioDriverTransportControl> CoreAudioDriverTransportControl::make(const std::string& deviceUID) {
    const auto device = PhysicalDeviceFormatDiscovery::deviceID(deviceUID);
    if (!device) {
        return nullptr;
    }
    return std::make_shared<CoreAudioDriverTransportControl>(*device);
}

bool CoreAudioDriverTransportControl::attachPair(const MappedAudioRegion& input, const MappedAudioRegion& output) {
    // Negative counts are refused before the casts below, where -1 would turn into
    // 18446744073709551615.
    if (!SharedMappedTransportPair::isValidMappingIdentifier(input.mappingIdentifier()) ||
        !SharedMappedTransportPair::isValidMappingIdentifier(output.mappingIdentifier()) || input.byteCount() < 0 ||
        output.byteCount() < 0) {
        return false;
    }
    const auto pair = SharedMappedTransportPair::makeWithMappingIdentifiers(
        input.mappingIdentifier(), static_cast<std::uint64_t>(input.byteCount()), output.mappingIdentifier(),
        static_cast<std::uint64_t>(output.byteCount()));
    if (!pair || !pair->hasValidTaggedWireFields()) {
        return false;
    }
    // The wire order is the record's own memory image: input address, output address, the two counts.
    std::array<std::uint8_t, SharedMappedTransportPair::wireSize> bytes{};
    std::memcpy(bytes.data(), &*pair, bytes.size());
    const auto data =
        cf::Retained<cf::DataRef>::adopt(cf::dataCreate(bytes.data(), static_cast<cf::Index>(bytes.size())));
    if (!data) {
        return false;
    }
    // The property's value is the reference itself, so the size passed is that of a pointer and
    // not of the wire bytes. data holds its own reference until the call has returned.
    const cf::DataRef reference = data.get();
    const hal::AudioObjectPropertyAddress where{transportSelector, hal::scope::global, hal::mainElement};
    return hal::AudioObjectSetPropertyData(device_, &where, 0, nullptr, sizeof reference, &reference) == 0;
}

}  // namespace brume
