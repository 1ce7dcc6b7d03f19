// The channel widths of one route (virtual-device side, plug-in chain, physical device) and the
// summary text the engine shows as the route's channel fold.
#pragma once

#include <BrumeCore/ChannelMixPlan.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace brume {

class ChannelRouteTopology {
public:
    ChannelRouteTopology(std::uint32_t virtualChannels, std::uint32_t chainChannels,
                         std::uint32_t hardwareChannels) noexcept
        : virtualChannels_(virtualChannels), chainChannels_(chainChannels), hardwareChannels_(hardwareChannels) {}

    std::uint32_t virtualChannels() const noexcept { return virtualChannels_; }
    std::uint32_t chainChannels() const noexcept { return chainChannels_; }
    std::uint32_t hardwareChannels() const noexcept { return hardwareChannels_; }

    // Virtual side to chain.
    ChannelMixPlan inputAdapter() const noexcept { return {virtualChannels_, chainChannels_}; }
    // Chain to hardware.
    ChannelMixPlan outputAdapter() const noexcept { return {chainChannels_, hardwareChannels_}; }

    // The "in" and "out" descriptions that are not wires, joined by " · "; nothing when both are wires.
    std::optional<std::string> summary() const;

    friend bool operator==(const ChannelRouteTopology&, const ChannelRouteTopology&) = default;

private:
    std::uint32_t virtualChannels_;
    std::uint32_t chainChannels_;
    std::uint32_t hardwareChannels_;
};

}  // namespace brume
