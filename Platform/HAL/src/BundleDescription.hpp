// Reading a plug-in bundle's description (internal): which executable to open and which function in it is
// the factory for the audio-server plug-in type. The bytes come from a file anyone may have written, so
// every key is checked before use.
#pragma once

#include <HAL/AudioServer.hpp>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <variant>

namespace platform::hal::detail {

struct BundleDescription {
    std::string executable;
    std::string factoryFunction;
    friend bool operator==(const BundleDescription&, const BundleDescription&) = default;
};

// Info.plists larger than this are refused unread.
inline constexpr std::uintmax_t maximumDescriptionBytes = 1u << 20;

std::variant<BundleDescription, PlugInLoadError> parseBundleDescription(std::span<const std::uint8_t> bytes);
// Reads <bundle>/Contents/Info.plist.
std::variant<BundleDescription, PlugInLoadError> readBundleDescription(const std::filesystem::path& bundle);

}  // namespace platform::hal::detail
