// RouteChainFactory: what the route coordinator calls to build the chain of a route's pipeline at the
// format the route's width negotiation chose. The default factory, which instantiates plug-ins, lives with
// the hosting side; tests hand the coordinator factories of their own.
//
// Only reference-counted objects conform: factories are held by std::shared_ptr.
#pragma once

#include <Routing/RouteChain.hpp>

#include <BrumeCore/AudioStreamFormat.hpp>
#include <BrumeCore/DevicePipelineConfiguration.hpp>

#include <memory>

namespace brume {

class RouteChainFactory {
public:
    virtual ~RouteChainFactory() = default;

    // The coordinator's control queue. A chain for `configuration` running at `format` (a processing rate,
    // 1 to 32 channels, non-interleaved float32), not yet prepared. Throws when the chain cannot be made;
    // never returns an empty pointer.
    virtual std::shared_ptr<RouteChain> makeChain(const DevicePipelineConfiguration& configuration,
                                                  const AudioStreamFormat& format) = 0;
};

}  // namespace brume
