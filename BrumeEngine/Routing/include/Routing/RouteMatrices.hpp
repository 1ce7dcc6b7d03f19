// RouteMatrices: the two speaker matrices of an output route with a shared transport: the ring's channels
// onto the chain's, and the chain's onto the physical device's. Built once by the route activation; the
// render context applies them on the I/O thread. Every other route mixes by channel count instead.
#pragma once

#include <BrumeCore/ChannelMatrix.hpp>
#include <BrumeCore/Speaker.hpp>

#include <cstdint>

namespace brume {

class RouteMatrices {
public:
    RouteMatrices(ChannelMatrix ring, ChannelMatrix hardware) : ring_(std::move(ring)), hardware_(std::move(hardware)) {}

    const ChannelMatrix& ring() const noexcept { return ring_; }
    const ChannelMatrix& hardware() const noexcept { return hardware_; }

    friend bool operator==(const RouteMatrices&, const RouteMatrices&) = default;

private:
    ChannelMatrix ring_;
    ChannelMatrix hardware_;
};

// Given P, C, R and the device's speaker per hardware channel. The chain's speakers are the named layout
// of C (discrete when C has none); only the ring channels that carry a speaker of the virtual stream feed
// the chain, a mono stream (P = 1) counting as the ring's left and right.
RouteMatrices makeRouteMatrices(std::uint32_t virtualChannels, std::uint32_t chainChannels, std::int64_t ringChannels,
                                const SpeakerList& hardwareSpeakers);

}  // namespace brume
