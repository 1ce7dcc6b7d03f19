// RouteChain: the interface through which a route's render context drives its processing chain. The plug-in
// chain of the hosting side and the pass-through chain implement it; the route coordinator makes one per
// active route (through a RouteChainFactory) and the render context keeps it alive.
//
// Only reference-counted objects conform: chains are held by std::shared_ptr.
#pragma once

#include <BrumeCore/UUID.hpp>

#include <AVFoundation/AVAudioUnit.hpp>
#include <AudioToolbox/Types.hpp>

#include <cstdint>
#include <memory>
#include <span>

namespace brume {

class RouteChain {
public:
    // The largest block `render` accepts.
    static constexpr std::uint32_t maximumFrames = 4096;

    virtual ~RouteChain() = default;

    // Any thread; fixed once the chain is made. Reported as the active route's latency.
    virtual std::uint32_t latencyFrames() const noexcept = 0;

    // The coordinator's control queue, exactly once, right after the factory made the chain. May throw.
    virtual void prepare() = 0;

    // The device's real-time I/O thread only: must not allocate, lock or wait. `input` and `output` hold
    // one plane of 32-bit float per chain channel, at least `frames` samples each; the render context
    // passes the same planes for both (the chain renders in place). More than maximumFrames frames is
    // answered with -50 (kAudio_ParamError). 0 means success; any other status makes the caller silence
    // the block.
    virtual platform::audiotoolbox::OSStatus render(std::span<const float* const> input,
                                                    std::span<float* const> output,
                                                    std::uint32_t frames) noexcept = 0;

    // Control queue. The instance that runs the node with this id (bypassed nodes included), still owned by
    // the chain; nullptr when the chain has no such node.
    virtual platform::audiotoolbox::AudioUnit audioUnit(const UUID& node) const = 0;
    // Control queue. The node's version-3 object; empty when the chain has no such node or the node has none.
    virtual std::shared_ptr<platform::avfoundation::AUAudioUnit> auAudioUnit(const UUID& node) const = 0;
};

}  // namespace brume
