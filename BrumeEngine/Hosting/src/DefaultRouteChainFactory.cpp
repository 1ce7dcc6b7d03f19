// Building a route's plug-in chain from its pipeline, and disposing of the instances of a pipeline that
// could not be instantiated whole.
#include <Hosting/DefaultRouteChainFactory.hpp>

#include <Hosting/AUChainError.hpp>
#include <Hosting/AUComponentCatalogError.hpp>
#include <Hosting/PreparedAUChain.hpp>

#include <Routing/RouteCoordinatorError.hpp>

#include <AudioToolbox/AudioComponent.hpp>
#include <Dispatch/Queue.hpp>

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace brume {

namespace dispatch = platform::dispatch;

namespace {

// Prefers the readable sentence of the two hosting errors; any other exception gives its what()
// text.
std::string describe(const std::exception& error) {
    if (const auto* catalog = dynamic_cast<const AUComponentCatalogError*>(&error)) {
        return catalog->description();
    }
    if (const auto* chain = dynamic_cast<const AUChainError*>(&error)) {
        return chain->description();
    }
    return error.what();
}

// A version-3 node's unit belongs to its AVAudioUnit, which goes with the node.
void disposeOnMainThread(std::vector<PreparedAUNode>& nodes) {
    // Capturing by reference works from any thread because the hop is synchronous: the vector
    // outlives the block.
    const auto dispose = [&nodes] {
        for (const auto& node : nodes) {
            if (!node.avAudioUnit() && node.audioUnit() != nullptr) {
                platform::audiotoolbox::AudioComponentInstanceDispose(node.audioUnit());
            }
        }
        // Clearing inside the block drops the nodes' AVAudioUnit references on the main thread as
        // well.
        nodes.clear();
    };
    if (dispatch::isMainThread()) {
        dispose();
    } else {
        dispatch::Queue::main()->sync(dispose);
    }
}

}  // namespace

// Instantiates the nodes in pipeline order and yields a whole chain or none. Failures in either
// stage are rethrown as audioUnitPreparation.
std::shared_ptr<RouteChain> DefaultRouteChainFactory::makeChain(const DevicePipelineConfiguration& configuration,
                                                                const AudioStreamFormat& format) {
    std::vector<PreparedAUNode> nodes;
    nodes.reserve(configuration.nodes().size());
    for (const auto& node : configuration.nodes()) {
        try {
            const auto made = catalog_.instantiate(node.component());
            // Keeps the instance and its owner from the catalogue, but takes the id, bypass,
            // parameters and saved state from the configuration.
            nodes.emplace_back(node.id(), made.descriptor(), made.audioUnit(), made.avAudioUnit(), node.bypassed(),
                               node.parameters(), node.audioUnitState());
        } catch (const std::exception& error) {
            // The failed node was never added, so this disposes the ones before it: if the third
            // fails, the first two go.
            disposeOnMainThread(nodes);
            throw RouteCoordinatorError::audioUnitPreparation(node.component().displayName() + ": " + describe(error));
        }
    }
    try {
        // Ownership passes with the move, so the handler below must not dispose the nodes again.
        return std::make_shared<PreparedAUChain>(std::move(nodes), format);
    } catch (const std::exception& error) {
        // The chain has released the instances itself.
        throw RouteCoordinatorError::audioUnitPreparation(describe(error));
    }
}

}  // namespace brume
