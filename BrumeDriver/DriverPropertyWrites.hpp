// DriverPropertyWrites: how clients and the engine change the virtual device. Four writes exist: the output
// volume and mute (stored into the output ring's header, where the engine picks them up), a stream's format
// (a sample-rate and a channel-count request), the device's nominal rate (a sample-rate request), and the
// engine's mapped transport pair ('qmtr', the attachment). Everything else is refused.
//
// Threads: audio-server property threads; not real-time. A control write takes stateLock and the output
// transport's gate one after the other, never both, and calls the host with neither held.
#pragma once

#include "DriverObjects.hpp"

#include <cstdint>

namespace brume::DriverPropertyWrites {

// `data` may sit at any address, except the 24 bytes of 'qmtr', which must be 8-aligned.
std::int32_t setPropertyData(const DriverObjects& objects, std::uint32_t objectID, std::uint32_t scope,
                             std::uint32_t selector, std::uint32_t dataSize, const void* data);
// A volume ('lcsv', 'lcdv') or mute ('bcvl') write on control 6 or 7.
std::int32_t setControlValue(const DriverObjects& objects, std::uint32_t objectID, std::uint32_t selector,
                             std::uint32_t dataSize, const void* data);

}  // namespace brume::DriverPropertyWrites
