// DeviceSelectionMode: how a system default device is set. `select` always makes the named device the
// default; `restore` only hands the default back from one of the virtual endpoints and leaves a physical
// default the user chose alone.
#pragma once

#include <cstdint>

namespace brume {

enum class DeviceSelectionMode : std::uint8_t { select, restore };

}  // namespace brume
