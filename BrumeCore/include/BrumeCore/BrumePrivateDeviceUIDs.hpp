// BrumePrivateDeviceUIDs: the UID prefix of the engine's own private devices (the output visualizer's
// aggregate device), which device lists leave out.
#pragma once

#include <string_view>

namespace brume::BrumePrivateDeviceUIDs {

inline constexpr std::string_view visualizerPrefix = "com.northfen.Brume.visualizer.";

// True exactly when the UID begins with the prefix, final full stop included; letter case counts.
constexpr bool contains(std::string_view uid) noexcept { return uid.starts_with(visualizerPrefix); }

}  // namespace brume::BrumePrivateDeviceUIDs
