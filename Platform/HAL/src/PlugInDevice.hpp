// A device published by a plug-in (internal). Property calls go to the driver like those of any plug-in
// object, except the stream configuration 'slay', which the platform derives from the device's streams and
// their current formats, and the main volume and mute of a scope ('vmvc', 'mute'), which the platform serves
// over the device's volume or mute control of that scope's main element when the driver lacks them. The server keeps a snapshot of what it derives from and of what a configuration
// change may alter; after every configuration change and every driver notice it re-reads the device and
// notifies what differs.
#pragma once

#include "IOEngine.hpp"
#include "PlugIn.hpp"
#include "Server.hpp"

#include <array>
#include <map>
#include <optional>
#include <vector>

namespace platform::hal::detail {

// Notices gathered per server object.
using Notices = std::map<AudioObjectID, std::vector<AudioObjectPropertyAddress>>;

class PlugInDevice final : public PlugInObject, public DeviceRole {
public:
    PlugInDevice(AudioObjectID serverID, std::shared_ptr<PlugIn> plugIn, AudioObjectID plugInID);

    bool hasProperty(const AudioObjectPropertyAddress& address) override;
    OSStatus isPropertySettable(const AudioObjectPropertyAddress& address, bool& settable) override;
    OSStatus getPropertyDataSize(const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                                 const void* qualifier, std::uint32_t& size) override;
    OSStatus getPropertyData(const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                             const void* qualifier, std::uint32_t& ioSize, void* data) override;
    OSStatus setPropertyData(const AudioObjectPropertyAddress& address, std::uint32_t qualifierSize,
                             const void* qualifier, std::uint32_t size, const void* data) override;

    AudioObjectID deviceID() const noexcept override { return id(); }
    std::string uid() override;
    bool canBeDefault(AudioObjectPropertySelector selector) override;

    IOEngine& io() noexcept { return io_; }

    // Server queue. The first snapshot, taken before the device is published.
    void takeSnapshot();
    // Server queue: the driver's deferred change, with I/O paused around it.
    void performConfigurationChange(std::uint64_t action, void* changeInfo);
    // Server queue: re-reads the device and notifies `notices` together with everything that changed.
    void refresh(Notices notices);

    // Notices the driver sends while this thread is inside PerformDeviceConfigurationChange are gathered
    // here instead of being queued, so that one change gives one notice per object.
    static Notices* activeCollector() noexcept;

private:
    struct Stream {
        AudioObjectID plugInID = 0;
        std::optional<AudioStreamBasicDescription> virtualFormat;
        std::optional<AudioStreamBasicDescription> physicalFormat;
        friend bool operator==(const Stream&, const Stream&) = default;
    };
    // Lists per scope, in the order glob, inpt, outp; formats by plug-in stream id.
    struct Snapshot {
        std::optional<double> rate;
        std::array<std::optional<std::vector<AudioObjectID>>, 3> streams;
        std::array<std::optional<std::vector<AudioObjectID>>, 3> controls;
        std::array<std::optional<std::vector<AudioObjectID>>, 3> owned;
        std::map<AudioObjectID, Stream> streamStates;
        std::array<std::optional<std::vector<std::uint32_t>>, 2> layouts;  // inpt, outp
    };

    Snapshot readSnapshot();
    void registerListed(const Snapshot& snapshot);
    Notices difference(const Snapshot& before, const Snapshot& after);
    IOConfiguration ioConfiguration(const Snapshot& snapshot) const;
    // 'slay' read live from the driver: the channel count of each stream of `scope`.
    std::optional<std::vector<std::uint32_t>> liveLayout(AudioObjectPropertyScope scope, OSStatus& status);
    static bool isDerived(const AudioObjectPropertyAddress& address) noexcept;
    // The driver's control behind 'vmvc' or 'mute' of a scope, with the control's value selector.
    std::optional<AudioObjectID> aliasedControl(const AudioObjectPropertyAddress& address,
                                                AudioObjectPropertySelector& value);

    IOEngine io_;
    Snapshot snapshot_;  // server queue only
};

}  // namespace platform::hal::detail
