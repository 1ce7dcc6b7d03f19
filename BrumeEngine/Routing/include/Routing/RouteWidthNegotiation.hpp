// RouteWidthNegotiation: the rule that fixes a route's widths when the route activation builds it. The
// processing width P comes from the virtual stream (output) or the transaction's format (input); the chain
// runs at P, or at the fallback width when a chain with plug-ins cannot be prepared at P; the physical
// device's width H is whatever it has. No state; everything runs on the coordinator's control queue.
#pragma once

#include <Routing/RouteChain.hpp>
#include <Routing/RouteWidthPlan.hpp>

#include <BrumeCore/AudioDirection.hpp>
#include <BrumeCore/AudioStreamFormat.hpp>
#include <BrumeCore/DevicePipelineConfiguration.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace brume::RouteWidthNegotiation {

// The chain width tried when a chain with plug-ins fails at the processing width.
inline constexpr std::uint32_t fallbackChainChannels = 2;
// The widths a route's processing and hardware sides may have.
inline constexpr std::uint32_t minimumChannels = 1;
inline constexpr std::uint32_t maximumChannels = 32;

// P: the virtual stream's width (after the activation's output width step) for an output route, the
// transaction format's width for an input route.
std::uint32_t processingChannels(AudioDirection direction, std::uint32_t virtualChannels,
                                 const AudioStreamFormat& transactionFormat) noexcept;

// The format a chain runs at: the processing rate, `channels`, non-interleaved float32.
AudioStreamFormat chainFormat(const AudioStreamFormat& processing, std::uint32_t channels) noexcept;

// A chain with the width C it was made at.
struct NegotiatedChain {
    std::shared_ptr<RouteChain> chain;
    std::uint32_t channels;
};

// Makes and prepares the chain through `prepare` (the coordinator's factory call followed by the chain's
// prepare). A configuration with nodes is tried at P and, when that throws or gives no chain, once more at
// the fallback width (also when P is already 2), dropping the first failure; the second failure is thrown.
// A configuration without nodes is tried once, at P, and its failure thrown.
NegotiatedChain makeChain(const DevicePipelineConfiguration& configuration, const AudioStreamFormat& processing,
                          const std::function<std::shared_ptr<RouteChain>(const AudioStreamFormat&)>& prepare);

// The pass-through chain of a bypassed route that must keep running, made once at P.
NegotiatedChain passthrough(const AudioStreamFormat& processing);

// The route's plan. Throws PhysicalDeviceIOError::unsupportedFormat unless P and H both lie in 1 to 32.
RouteWidthPlan plan(std::uint32_t processingChannels, std::uint32_t chainChannels, std::uint32_t hardwareChannels);

}  // namespace brume::RouteWidthNegotiation
