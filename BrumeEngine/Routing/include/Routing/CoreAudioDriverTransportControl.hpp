// CoreAudioDriverTransportControl: hands the region pair to the virtual device by writing its custom
// property 'qmtr': one reference (8 bytes) to a data object of the 24-byte transport pair, whose addresses
// are the mapping identifiers tagged with bit 63. The driver maps both files, checks them and answers 0
// when it attached them (and asked for its control topology to follow the output header).
#pragma once

#include <Routing/DriverMappedTransportControl.hpp>

#include <BrumeCore/FourCharCode.hpp>

#include <HAL/Types.hpp>

#include <memory>
#include <string>

namespace brume {

class CoreAudioDriverTransportControl final : public DriverMappedTransportControl {
public:
    static constexpr std::uint32_t transportSelector = fourCharCode("qmtr");

    // The control for the device with that UID now; null for an empty UID (the system is not asked) or
    // one no device has. Any non-real-time thread.
    static std::shared_ptr<CoreAudioDriverTransportControl> make(const std::string& deviceUID);

    // False without asking the driver when an identifier is invalid or a byte count does not fit the pair.
    bool attachPair(const MappedAudioRegion& input, const MappedAudioRegion& output) override;

    platform::hal::AudioObjectID device() const noexcept { return device_; }

    explicit CoreAudioDriverTransportControl(platform::hal::AudioObjectID device) noexcept : device_(device) {}

private:
    platform::hal::AudioObjectID device_;
};

}  // namespace brume
