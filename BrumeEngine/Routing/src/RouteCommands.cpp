// The route coordinator's commands (bypass, a live plug-in for its editor, input monitoring) and its
// telemetry (counters, peak levels, the input spectrum feed).
#include <Routing/RouteCoordinator.hpp>

#include <Routing/RouteCoordinatorError.hpp>

#include <Protocol/EngineProtocolError.hpp>

#include <algorithm>
#include <exception>
#include <utility>

namespace brume {

// Expresses the change as a new transaction: the current configuration is copied, its flag is set
// and applyTransaction runs its usual checks on the result. expectedActiveUID is the device the
// caller believes is current; a mismatch throws before anything has changed.
void RouteCoordinator::setBypassed(bool bypassed, const std::string& expectedActiveUID) {
    hopRethrowing([&] {
        // The pending transaction comes first, then the active route, the same order base uses
        // below, so the UID checked and the configuration copied belong together. If just the
        // stored UID is left, the check can pass and the call still ends in noConfiguration.
        std::optional<std::string> current;
        if (pendingTransaction_) {
            current = pendingTransaction_->configuration().device().uid();
        } else if (activeRoute_) {
            current = activeRoute_->transaction.configuration().device().uid();
        } else {
            current = activeDeviceUIDStorage_;
        }
        if (!current || *current != expectedActiveUID) {
            throw RouteCoordinatorError::staleRoute(expectedActiveUID, current);
        }
        const auto* base = pendingTransaction_ ? &*pendingTransaction_
                                               : (activeRoute_ ? &activeRoute_->transaction : nullptr);
        if (base == nullptr) {
            throw RouteCoordinatorError::noConfiguration();
        }
        auto configuration = base->configuration();
        configuration.setBypassed(bypassed);
        const RouteTransaction transaction(std::move(configuration), base->capabilities());
        applyTransaction(transaction, std::nullopt, RouteApplyCause::request);
    });
}

std::shared_ptr<LiveAudioUnitHandle> RouteCoordinator::liveAudioUnit(const UUID& nodeID,
                                                                     const std::string& expectedActiveUID) {
    std::shared_ptr<LiveAudioUnitHandle> handle;
    hopRethrowing([&] {
        // A pending transaction is not consulted here, unlike in setBypassed: only an active route
        // has a chain to look the node up in.
        const auto current = activeRoute_ ? std::optional{activeRoute_->transaction.configuration().device().uid()}
                                          : activeDeviceUIDStorage_;
        if (!current || *current != expectedActiveUID) {
            throw RouteCoordinatorError::staleRoute(expectedActiveUID, current);
        }
        if (activeRoute_) {
            const auto unit = activeRoute_->chain->audioUnit(nodeID);
            const auto& nodes = activeRoute_->configuration.nodes();
            const auto node = std::find_if(nodes.begin(), nodes.end(), [&](const auto& n) { return n.id() == nodeID; });
            // The unit comes from the chain and the display name from the configuration's node, so
            // both lookups must succeed; otherwise control falls through to the throw below.
            if (unit != nullptr && node != nodes.end()) {
                handle = std::make_shared<LiveAudioUnitHandle>(LiveAudioUnitHandle{
                    .audioUnit = unit,
                    .viewControllerAudioUnit = activeRoute_->chain->auAudioUnit(nodeID),
                    .displayName = node->component().displayName(),
                    .deviceName = activeRoute_->configuration.device().name(),
                    .chainOwner = activeRoute_->chain,
                });
                return;
            }
        }
        throw RouteCoordinatorError::audioUnitNodeUnavailable(nodeID);
    });
    return handle;
}

void RouteCoordinator::setMonitoring(InputMonitoring monitoring, const std::optional<std::string>& outputUID) {
    const auto body = [&] {
        // This check precedes the one for off, so an output coordinator rejects that request as
        // well.
        if (direction_ == AudioDirection::output) {
            throw RouteCoordinatorError::noConfiguration();
        }
        if (monitoring == InputMonitoring::off) {
            stopMonitoring();
            return;
        }
        if (sessionState_ == RouteSessionState::inactive || !pendingTransaction_ || !outputUID) {
            throw EngineProtocolError::commandRejected("Select an input and output before monitoring.");
        }
        // A running route dictates the rate, so the monitor matches what is being processed; with
        // no route or no formats, the rate comes from the virtual endpoint's input format.
        const double rate = activeRoute_ && activeRoute_->formats
                                ? activeRoute_->formats->processing().sampleRate()
                                : deviceFactory_->virtualEndpointFormat(AudioDirection::input, format_).sampleRate();
        try {
            // The monitor has to start before applyTransaction: a bypassed configuration with no
            // monitor running would just select the default device and return without building a
            // route.
            monitor_->start(*outputUID, rate);
            if (!activeRoute_) {
                // The input pipeline is bypassed: with the monitor running this builds the pass-through route.
                applyTransaction(*pendingTransaction_, std::nullopt, RouteApplyCause::request);
            }
        } catch (...) {
            // Undoes a half-finished start, whether the monitor or the route failed, and reports
            // the monitoring state before the original error goes on to the caller.
            stopMonitoring();
            throw;
        }
        emitMonitoring();
    };
    // The control service calls it from this queue already (it reads the monitoring state in the same hop).
    if (onControlQueue()) {
        // A sync onto the queue this code already runs on would deadlock, so the body runs
        // directly and its exceptions reach the caller without being carried across.
        body();
    } else {
        hopRethrowing(body);
    }
}

void RouteCoordinator::stopMonitoring() {
    monitor_->stop();
    if (activeRoute_ && activeRoute_->configuration.bypassed()) {
        // The pass-through route served only the monitor; the state stays bypassed and nothing is sent for it.
        const auto route = std::exchange(activeRoute_, nullptr);
        route->io->stop();
        route->io->close();
    }
    emitMonitoring();
}

InputMonitoring RouteCoordinator::monitoring() const {
    return onQueue([this] { return monitorRuns() ? InputMonitoring::on : InputMonitoring::off; });
}

RouteCounterSnapshot RouteCoordinator::counters() const {
    return controlQueue_->sync([this] {
        if (!activeRoute_ || !activeRoute_->renderContext) {
            return RouteCounterSnapshot{};
        }
        const auto& context = *activeRoute_->renderContext;
        // The three counters are loaded one after another, not as one atomic set, so rendering may
        // advance between the loads.
        return RouteCounterSnapshot{context.renderedCounter().load(), context.underrunCounter().load(),
                                    context.renderErrorCounter().load()};
    });
}

// Reading has a side effect: each successful call closes the current peak window, so two pollers
// would split the peaks between them.
RouteLevels RouteCoordinator::routeLevels() {
    return controlQueue_->sync([this] {
        if (!activeRoute_ || !activeRoute_->renderContext) {
            return RouteLevels{};
        }
        auto& context = *activeRoute_->renderContext;
        // Loaded once so both peaks refer to the same window, and advanced only after both are
        // read. If it is 7, raw and post are looked up for 7 and the next call looks at 8; a
        // window without a peak reads as 0.
        const auto window = context.peakWindow().load();
        const auto raw = RouteRenderContext::peakInWindow(context.rawPeak().load(), window);
        const auto post = RouteRenderContext::peakInWindow(context.postPeak().load(), window);
        context.peakWindow().advance(1);
        return RouteLevels{raw.value_or(0.0F), post.value_or(0.0F)};
    });
}

// Returns the feed of the route that is active during this call, switched on or off in the same
// hop, or null when there is no route, render context or feed.
std::shared_ptr<RouteSpectrumFeed> RouteCoordinator::spectrumFeed(bool enabled) {
    return controlQueue_->sync([this, enabled]() -> std::shared_ptr<RouteSpectrumFeed> {
        if (!activeRoute_ || !activeRoute_->renderContext || !activeRoute_->renderContext->spectrumFeed()) {
            return nullptr;
        }
        const auto& feed = activeRoute_->renderContext->spectrumFeed();
        feed->setEnabled(enabled);
        return feed;
    });
}

}  // namespace brume
