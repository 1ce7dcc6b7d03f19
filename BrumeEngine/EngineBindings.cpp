// The one binding with logic of its own: the route meter reads the coordinators behind the service's routes.
#include "EngineBindings.hpp"

#include <stdexcept>

namespace brume {

std::shared_ptr<RouteLevelMetering> RouteLevelMeterBinding::make(
    const std::vector<std::shared_ptr<RouteCoordinating>>& routes, EngineEventHandler handler) {
    std::vector<std::shared_ptr<RouteMeterSource>> sources;
    for (const auto& route : routes) {
        const auto bound = std::dynamic_pointer_cast<RouteCoordinatorBinding>(route);
        if (!bound) {
            throw std::invalid_argument("the route meter reads bound route coordinators only");
        }
        sources.push_back(bound->coordinator());
    }
    return std::make_shared<RouteLevelMeterBinding>(RouteLevelMeter::create(std::move(sources), std::move(handler)));
}

}  // namespace brume
