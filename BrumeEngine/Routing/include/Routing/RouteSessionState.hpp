// RouteSessionState: whether any control client is connected, as the control service tells each route
// coordinator.
#pragma once

#include <cstdint>

namespace brume {

enum class RouteSessionState : std::uint8_t { active, inactive };

}  // namespace brume
