// DriverUUID: the texts of the audio-server plug-in type and driver interface UUIDs. The factory and the
// interface query compare the UUIDs built from their sixteen bytes (AudioServerPlugIn/DriverInterface.hpp);
// these texts are for people reading the code.
#pragma once

#include <string_view>

namespace brume::DriverUUID {

inline constexpr std::string_view pluginType = "443ABAB8-E7B3-491A-B985-BEB9187030DB";
inline constexpr std::string_view interface = "EEA5773D-CC43-49F1-8E00-8F96E7D23B17";

}  // namespace brume::DriverUUID
