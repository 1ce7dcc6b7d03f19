// RouteCounterSnapshot: a route's render counters at one moment (all zero without an active route), as
// the counters event carries them.
#pragma once

#include <cstdint>

namespace brume {

struct RouteCounterSnapshot {
    std::uint64_t rendered = 0;
    std::uint64_t underruns = 0;
    std::uint64_t errors = 0;

    friend bool operator==(const RouteCounterSnapshot&, const RouteCounterSnapshot&) = default;
};

}  // namespace brume
