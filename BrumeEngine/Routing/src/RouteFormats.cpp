// The fidelity rule of a route's formats.
#include <Routing/RouteFormats.hpp>

#include <BrumeCore/ChannelRouteTopology.hpp>

#include <algorithm>

namespace brume {

// Decides whether a route counts as bit-perfect: no active processing, no mixing and equal rates
// must all hold, otherwise it is processed. Given matrices answer the mixing question; without
// them a channel topology does.
RouteFidelity RouteFormats::decideFidelity(const DevicePipelineConfiguration& configuration, AudioDirection direction,
                                           const RouteWidthPlan& plan, const std::optional<RouteMatrices>& matrices,
                                           double processingRate, double hardwareRate) {
    const auto& nodes = configuration.nodes();
    // all_of is true for an empty list, so a pipeline without nodes counts as unprocessed.
    const bool unprocessed = configuration.bypassed() ||
                             std::all_of(nodes.begin(), nodes.end(), [](const auto& node) { return node.bypassed(); });
    bool unmixed = false;
    if (matrices) {
        unmixed = matrices->ring().isLossless() && matrices->hardware().isLossless();
    } else {
        // For input the widths are passed from hardware through chain to virtual, the way the
        // samples travel.
        const ChannelRouteTopology topology =
            direction == AudioDirection::output
                ? plan.topology()
                : ChannelRouteTopology(plan.hardwareChannels(), plan.chainChannels(), plan.virtualChannels());
        unmixed = !topology.summary().has_value();
    }
    // A NaN rate equals nothing, itself included.
    const bool sameRate = processingRate == hardwareRate;
    return unprocessed && unmixed && sameRate ? RouteFidelity::bitPerfect : RouteFidelity::processed;
}

}  // namespace brume
