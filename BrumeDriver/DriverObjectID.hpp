// DriverObjectID: the seven audio object ids the driver publishes. All exist for the driver's whole life;
// none is ever allocated at run time. The plug-in owns the device, the device owns objects 3 to 7.
#pragma once

#include <cstdint>

namespace brume::DriverObjectID {

inline constexpr std::uint32_t plugin = 1;
inline constexpr std::uint32_t device = 2;
inline constexpr std::uint32_t inputStream = 3;
inline constexpr std::uint32_t outputStream = 4;
// Exists, is never listed and answers no property.
inline constexpr std::uint32_t inputControl = 5;
inline constexpr std::uint32_t outputVolumeControl = 6;
inline constexpr std::uint32_t outputControl = outputVolumeControl;
inline constexpr std::uint32_t outputMuteControl = 7;

}  // namespace brume::DriverObjectID
