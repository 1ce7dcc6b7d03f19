// RouteWidthPlan: the three channel widths of one route (virtual-device side, chain, physical device) as
// the width negotiation fixed them, with the topology they make. Its summary becomes the active route's
// channel fold.
#pragma once

#include <BrumeCore/ChannelRouteTopology.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace brume {

class RouteWidthPlan {
public:
    RouteWidthPlan(std::uint32_t virtualChannels, std::uint32_t chainChannels, std::uint32_t hardwareChannels) noexcept
        : virtualChannels_(virtualChannels), chainChannels_(chainChannels), hardwareChannels_(hardwareChannels),
          topology_(virtualChannels, chainChannels, hardwareChannels) {}

    std::uint32_t virtualChannels() const noexcept { return virtualChannels_; }
    std::uint32_t chainChannels() const noexcept { return chainChannels_; }
    std::uint32_t hardwareChannels() const noexcept { return hardwareChannels_; }
    const ChannelRouteTopology& topology() const noexcept { return topology_; }

    // Nothing when no width changes along the route.
    std::optional<std::string> summary() const { return topology_.summary(); }

    friend bool operator==(const RouteWidthPlan&, const RouteWidthPlan&) = default;

private:
    std::uint32_t virtualChannels_;
    std::uint32_t chainChannels_;
    std::uint32_t hardwareChannels_;
    ChannelRouteTopology topology_;
};

}  // namespace brume
