// RouteMeterSource: what the route level meter reads from a route coordinator every tick: the direction,
// the peaks rendered since the previous reading and the input route's spectrum feed. Each call is made from
// the meter's queue and waits while it runs on the coordinator's control queue; the coordinator's queue
// never waits for the meter's.
#pragma once

#include <Protocol/RouteLevels.hpp>
#include <Routing/RouteSpectrumFeed.hpp>

#include <BrumeCore/AudioDirection.hpp>

#include <memory>

namespace brume {

class RouteMeterSource {
public:
    virtual ~RouteMeterSource() = default;

    // Fixed for the source's life; any thread.
    virtual AudioDirection direction() const noexcept = 0;
    // The largest linear magnitudes before and after the chain since the previous call, each call starting
    // a new window; 0 and 0 without an active route.
    virtual RouteLevels routeLevels() = 0;
    // The active route's feed after setEnabled(enabled) on it, or none (no active input route).
    virtual std::shared_ptr<RouteSpectrumFeed> spectrumFeed(bool enabled) = 0;
};

}  // namespace brume
