// RouteCounterSnapshot: the render counters of a route's active route at one moment (all zero without
// one): frames given to the chain, frames missing from the output ring, failed render calls.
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
