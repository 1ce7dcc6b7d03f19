// DefaultRouteChainFactory: the route chain factory the engine hands its route coordinators. It makes one
// live instance per node of the pipeline through the component catalogue, configures it from the node and
// hands the lot to a PreparedAUChain, which owns the instances from then on. When an instantiation fails, the
// instances made so far are disposed of on the main thread, since no chain exists yet to do it.
#pragma once

#include <Hosting/AUComponentCatalog.hpp>

#include <Routing/RouteChainFactory.hpp>

#include <memory>

namespace brume {

class DefaultRouteChainFactory final : public RouteChainFactory {
public:
    // Over the system catalogue.
    DefaultRouteChainFactory() = default;
    explicit DefaultRouteChainFactory(AUComponentCatalog catalog) : catalog_(std::move(catalog)) {}

    // The coordinator's control queue; instantiation blocks it while the main queue works. Throws
    // RouteCoordinatorError::audioUnitPreparation: for a component that cannot be instantiated with its
    // display name + ": " + the failure's description, for a chain that cannot be built with the chain's.
    std::shared_ptr<RouteChain> makeChain(const DevicePipelineConfiguration& configuration,
                                          const AudioStreamFormat& format) override;

    const AUComponentCatalog& catalog() const noexcept { return catalog_; }

private:
    AUComponentCatalog catalog_;
};

}  // namespace brume
