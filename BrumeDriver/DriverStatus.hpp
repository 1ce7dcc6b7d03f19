// DriverStatus: the only error vocabulary that leaves the driver, the published audio-hardware codes.
#pragma once

#include <AudioServerPlugIn/Types.hpp>

#include <cstdint>

namespace brume::DriverStatus {

namespace asp = platform::audioserverplugin;

inline constexpr std::int32_t noErr = asp::status::noError;
// Missing argument or state, value refused, nothing pending.
inline constexpr std::int32_t illegalOperation = asp::status::illegalOperation;
// Object id not owned, or not the device where the device is required.
inline constexpr std::int32_t badObject = asp::status::badObject;
// Property not answered by that object in that scope, or element not 0.
inline constexpr std::int32_t unknownProperty = asp::status::unknownProperty;
// I/O operation or stream not supported.
inline constexpr std::int32_t unsupportedOperation = asp::status::unsupportedOperation;
// Property data size too small or wrong, frame count above the limit.
inline constexpr std::int32_t badPropertySize = asp::status::badPropertySize;

}  // namespace brume::DriverStatus
