// RouteLevelMetering: what the service asks of the route level meter. The routing subsystem's route level
// meter implements it.
#pragma once

#include <Protocol/MeterFeed.hpp>

#include <set>

namespace brume {

class RouteLevelMetering {
public:
    virtual ~RouteLevelMetering() = default;
    // Leases the named feeds for the next 3 seconds (an empty set renews the lease with nothing in it).
    // Any thread; returns at once.
    virtual void setFeeds(const std::set<MeterFeed>& feeds) = 0;
};

}  // namespace brume
