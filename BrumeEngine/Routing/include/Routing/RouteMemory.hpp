// RouteMemory: which physical devices a route coordinator used last, per direction, so that a session start
// or a lost device can go back to one the user chose before. UserDefaultsRouteMemory keeps it in the
// standard user defaults under "lastDeviceUID.<direction>" and "recentDeviceUIDs.<direction>" (most recent
// first, no repeats, at most 8).
#pragma once

#include <BrumeCore/AudioDirection.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace brume {

class RouteMemory {
public:
    virtual ~RouteMemory() = default;

    virtual std::optional<std::string> lastDeviceUID(AudioDirection direction) const = 0;
    // Most recent first.
    virtual std::vector<std::string> recentDeviceUIDs(AudioDirection direction) const = 0;
    virtual void remember(const std::string& uid, AudioDirection direction) = 0;
};

class UserDefaultsRouteMemory final : public RouteMemory {
public:
    static constexpr std::size_t recentLimit = 8;

    // The text under "lastDeviceUID.<direction>", none when absent or not a text.
    std::optional<std::string> lastDeviceUID(AudioDirection direction) const override;
    // The text list under "recentDeviceUIDs.<direction>"; when that is missing or empty, the last device
    // alone, or nothing.
    std::vector<std::string> recentDeviceUIDs(AudioDirection direction) const override;
    // Stores the UID as the last device and at the head of the recent list, without its earlier entries,
    // cut to 8.
    void remember(const std::string& uid, AudioDirection direction) override;
};

}  // namespace brume
