// The device memory over the standard user defaults, and the choice of a device to restore.
#include <Routing/RouteMemory.hpp>
#include <Routing/RouteTargets.hpp>

#include <BrumeCore/BrumeVirtualEndpointUIDs.hpp>

#include <Foundation/UserDefaults.hpp>

#include <algorithm>
#include <string_view>

namespace brume {

namespace {

// Remembers devices per direction in the standard user defaults and picks one to use from them.
// remember() stores the last device and a capped list, newest first; restoreTarget() matches that
// list against the devices present, and sessionTarget() turns to it when the default device is
// absent or is a Brume virtual endpoint. The direction is part of each key, so input and output
// memories stay apart.
std::string key(std::string_view prefix, AudioDirection direction) {
    return std::string(prefix) + std::string(rawValue(direction));
}

platform::foundation::UserDefaults& defaults() { return platform::foundation::UserDefaults::standard(); }

}  // namespace

std::optional<std::string> UserDefaultsRouteMemory::lastDeviceUID(AudioDirection direction) const {
    return defaults().stringForKey(key("lastDeviceUID.", direction));
}

// A missing or empty list falls back to the single last device, if there is one.
std::vector<std::string> UserDefaultsRouteMemory::recentDeviceUIDs(AudioDirection direction) const {
    if (auto recent = defaults().stringArrayForKey(key("recentDeviceUIDs.", direction)); recent && !recent->empty()) {
        return std::move(*recent);
    }
    if (auto last = lastDeviceUID(direction)) {
        return {std::move(*last)};
    }
    return {};
}

void UserDefaultsRouteMemory::remember(const std::string& uid, AudioDirection direction) {
    defaults().setObject(uid, key("lastDeviceUID.", direction));
    // The device moves to the front without a duplicate: remembering B over A, B, C gives B, A, C.
    std::vector<std::string> recent{uid};
    for (auto& entry : recentDeviceUIDs(direction)) {
        if (entry != uid) {
            recent.push_back(std::move(entry));
        }
    }
    if (recent.size() > recentLimit) {
        recent.resize(recentLimit);
    }
    defaults().setObject(std::move(recent), key("recentDeviceUIDs.", direction));
}

// The order of memory outranks the order of devices. With no memory or no match the first device
// is taken.
std::optional<AudioDeviceIdentity> restoreTarget(const RouteMemory* memory, AudioDirection direction,
                                                 const std::vector<AudioDeviceIdentity>& devices) {
    if (memory != nullptr) {
        for (const auto& uid : memory->recentDeviceUIDs(direction)) {
            const auto found = std::find_if(devices.begin(), devices.end(),
                                            [&](const AudioDeviceIdentity& device) { return device.uid() == uid; });
            if (found != devices.end()) {
                return *found;
            }
        }
    }
    if (devices.empty()) {
        return std::nullopt;
    }
    return devices.front();
}

std::optional<AudioDeviceIdentity> sessionTarget(PhysicalDeviceIOFactory& devices, const RouteMemory* memory,
                                                 AudioDirection direction) {
    auto current = devices.defaultDevice(direction);
    if (current && !BrumeVirtualEndpointUIDs::all().contains(current->uid())) {
        return current;
    }
    if (auto restored = restoreTarget(memory, direction, devices.devices(direction))) {
        return restored;
    }
    // Reached only when the device list is empty, so even a virtual endpoint is returned here.
    return current;
}

}  // namespace brume
