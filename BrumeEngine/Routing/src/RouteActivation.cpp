// Turning a route transaction into a running route: the formats, rate and width steps, the chain, the
// transport, the switch-over from the previous route with its rollback, the output-control loop, and the
// re-application after a physical format change.
#include <Routing/RouteCoordinator.hpp>

#include <Routing/PhysicalDeviceIOError.hpp>
#include <Routing/RouteCoordinatorError.hpp>
#include <Routing/RouteMatrices.hpp>
#include <Routing/RouteWidthNegotiation.hpp>

#include <BrumeCore/ChannelRouteTopology.hpp>
#include <BrumeCore/ProcessingRates.hpp>
#include <BrumeCore/SpeakerLayout.hpp>

#include <Dispatch/Time.hpp>

#include <chrono>
#include <cmath>
#include <utility>

namespace brume {

namespace dispatch = platform::dispatch;

namespace {

// About 25 looks per second at the shared output controls.
constexpr std::chrono::milliseconds outputControlInterval{40};
constexpr std::uint32_t privateFramesPerBlock = 4096;

bool widthInRange(std::uint32_t channels) { return channels >= 1 && channels <= 32; }

bool usableProcessingFormat(const AudioStreamFormat& format) {
    return ProcessingRates::contains(format.sampleRate()) && widthInRange(format.channels()) &&
           !format.interleaved() && format.sampleRepresentation() == AudioSampleRepresentation::float32;
}

AudioStreamFormat planar(double rate, std::uint32_t channels) {
    return AudioStreamFormat(rate, channels, false, AudioSampleRepresentation::float32);
}

}  // namespace

// Settles the formats before anything is switched: hardware format, rate, virtual width, chain,
// and the width plan that joins them. makeActiveRoute then does the change-over.
void RouteCoordinator::buildRoute(const RouteTransaction& transaction,
                                  const std::optional<AudioStreamFormat>& hardwareFormat, RouteApplyCause cause) {
    const auto& configuration = transaction.configuration();
    const auto& uid = configuration.device().uid();
    // A format notice brings its own format, which is used as it stands; otherwise the device is
    // asked.
    auto hardware = hardwareFormat ? *hardwareFormat : deviceFactory_->discoverFormat(uid, direction_);
    const auto virtualFormat = deviceFactory_->virtualEndpointFormat(direction_, transaction.capabilities().format());
    // Left out when the device itself has changed format: setting the rate again would answer one
    // change with another and could go round in circles.
    if (cause != RouteApplyCause::physicalFormatChange &&
        !(hardware.sampleRate() == virtualFormat.sampleRate())) {  // NaN on either side counts as different
        if (deviceFactory_->setNominalRate(uid, virtualFormat.sampleRate())) {
            try {
                // Read again instead of patching in the new rate, because the width may change
                // with it. If the read fails, an input route still holding the old rate is refused
                // in checkFormats.
                hardware = deviceFactory_->discoverFormat(uid, direction_);
            } catch (...) {
                // The earlier format stays.
            }
        }
    }
    // The speakers are read separately from the format, so their count can differ from its width.
    // Such a list would put names on the wrong channels, and a discrete layout of the right width
    // takes its place.
    auto speakers = deviceFactory_->speakers(uid, direction_);
    const SpeakerList hardwareSpeakers = speakers && speakers->size() == hardware.channels()
                                             ? std::move(*speakers)
                                             : SpeakerLayout::discrete(hardware.channels());
    std::uint32_t virtualChannels = virtualFormat.channels();
    // Only a fresh request for a processed output route fits the virtual device to the speakers.
    // If the change is refused, the route goes on with the width the device has.
    if (cause == RouteApplyCause::request && direction_ == AudioDirection::output && !configuration.bypassed()) {
        const auto wanted = SpeakerLayout::width(hardwareSpeakers);
        if (wanted != virtualChannels && deviceFactory_->setVirtualStreamChannels(wanted, AudioDirection::output)) {
            virtualChannels = wanted;
        }
    }
    const auto processing = checkFormats(transaction, hardware, virtualFormat.sampleRate(), virtualChannels);
    // A bypassed route negotiates nothing. Otherwise the callback builds and prepares a chain for
    // the format that the negotiation asks for.
    const auto negotiated =
        configuration.bypassed()
            ? RouteWidthNegotiation::passthrough(processing)
            : RouteWidthNegotiation::makeChain(configuration, processing, [&](const AudioStreamFormat& format) {
                  return prepareChain(configuration, format);
              });
    const auto plan = RouteWidthNegotiation::plan(processing.channels(), negotiated.channels, hardware.channels());
    makeActiveRoute(transaction, negotiated.chain, processing, plan, hardware, hardwareSpeakers);
}

// Changes nothing, so handlePhysicalFormat can also use it as a trial run. The result is planar
// float32 at the virtual rate.
AudioStreamFormat RouteCoordinator::checkFormats(const RouteTransaction& transaction, const AudioStreamFormat& hardware,
                                                 double virtualRate, std::uint32_t virtualChannels) const {
    const auto& requested = transaction.capabilities().format();
    const auto width = RouteWidthNegotiation::processingChannels(direction_, virtualChannels, requested);
    const bool usable = widthInRange(hardware.channels()) && std::isfinite(hardware.sampleRate()) &&
                        hardware.sampleRate() > 0 && usableProcessingFormat(requested) && !hardware.interleaved() &&
                        hardware.sampleRepresentation() == AudioSampleRepresentation::float32 &&
                        widthInRange(width) && ProcessingRates::contains(virtualRate);
    if (!usable) {
        throw PhysicalDeviceIOError::unsupportedFormat();
    }
    // Input needs equal rates: a microphone at 44100 against a virtual rate of 48000 is refused,
    // with both numbers in the error. For output the rates may differ.
    if (direction_ == AudioDirection::input && hardware.sampleRate() != virtualRate) {
        throw PhysicalDeviceIOError::inputSampleRate(hardware.sampleRate(), virtualRate);
    }
    return planar(virtualRate, width);
}

// Errors of the coordinator's own type pass through with their message; everything else becomes
// preparationFailed, so callers meet one error type.
std::shared_ptr<RouteChain> RouteCoordinator::prepareChain(const DevicePipelineConfiguration& configuration,
                                                           const AudioStreamFormat& format) {
    try {
        auto chain = chainFactory_->makeChain(configuration, format);
        chain->prepare();
        return chain;
    } catch (const RouteCoordinatorError&) {
        throw;
    } catch (...) {
        throw RouteCoordinatorError::preparationFailed();
    }
}

// Looks for a transport in a fixed order: the owner's, then the active route's, then a new one. An
// empty result is not an error here; the route is built without a transport.
RouteCoordinator::Transport RouteCoordinator::acquireTransport(std::uint32_t channels) {
    if (transportOwner_) {
        return {transportOwner_->transport(), nullptr, nullptr};
    }
    if (activeRoute_ && activeRoute_->transport) {
        // The regions go along with the transport, so their mappings outlive the old route for as
        // long as the new one uses them.
        return {activeRoute_->transport, activeRoute_->inputRegion, activeRoute_->outputRegion};
    }
    if (!transportControl_) {
        return {};
    }
    // A width of 0 stands for the coordinator's own format.
    const auto width = channels == 0 ? format_.channels() : channels;
    const auto layout = SharedAudioLayout::make(width, privateFramesPerBlock);
    if (!widthInRange(width) || !layout) {
        return {};
    }
    auto input = ProcessSharedAudioRegion::make(*layout, AudioDirection::input);
    auto output = ProcessSharedAudioRegion::make(*layout, AudioDirection::output);
    // Both directions are needed. If only one region could be made, leaving the function drops it,
    // and its destructor unmaps and unlinks the file.
    if (!input || !output) {
        return {};
    }
    auto transport = std::make_shared<SharedAudioTransport>(*layout);
    try {
        transport->attach(input->region(), output->region(), transportControl_);
    } catch (...) {
        throw RouteCoordinatorError::preparationFailed();
    }
    return {std::move(transport), std::move(input), std::move(output)};
}

// Builds everything first, then stops the previous route and starts the new one. A failure after
// that stop rolls back to the previous route, and the active route is replaced only once nothing
// in the switch can throw any more.
void RouteCoordinator::makeActiveRoute(const RouteTransaction& transaction, std::shared_ptr<RouteChain> chain,
                                       const AudioStreamFormat& processing, const RouteWidthPlan& plan,
                                       const AudioStreamFormat& hardware, const SpeakerList& speakers) {
    const auto& configuration = transaction.configuration();
    const auto& uid = configuration.device().uid();
    const auto P = plan.virtualChannels();
    const auto C = plan.chainChannels();
    const auto H = plan.hardwareChannels();

    // Building: a failure here leaves the previous route untouched and running.
    auto transport = acquireTransport(P);
    std::optional<RouteMatrices> matrices;
    if (direction_ == AudioDirection::output && transport.transport) {
        // The transport may be reused from an earlier route, so its own channel count goes in
        // beside the planned widths.
        matrices = makeRouteMatrices(P, C, transport.transport->layout().channels(), speakers);
    }
    const auto fidelity = RouteFormats::decideFidelity(configuration, direction_, plan, matrices,
                                                       processing.sampleRate(), hardware.sampleRate());
    RouteFormats formats(processing, hardware, speakers, fidelity);
    std::shared_ptr<InputMonitorBuffer> monitorBuffer;
    std::shared_ptr<RouteSpectrumFeed> spectrumFeed;
    if (direction_ == AudioDirection::input) {
        monitorBuffer = monitor_->buffer();
        spectrumFeed = RouteSpectrumFeed::make(C, processing.sampleRate());
    }
    auto context = std::make_shared<RouteRenderContext>(chain, C, H, transport.transport, direction_, monitorBuffer,
                                                        spectrumFeed, matrices);
    const std::weak_ptr<RouteCoordinator> weak = weak_from_this();
    // The render callback shares ownership of the context, which therefore lives as long as the io
    // can call it. The format callback holds the coordinator weakly: a strong reference would form
    // a ring through the active route and its io.
    auto io = deviceFactory_->makeRouteIO(
        direction_,
        [context](platform::hal::AudioBufferList* buffers, std::uint32_t frames) {
            return context->render(buffers, frames);
        },
        {}, {},
        [weak](const std::string& deviceUID, const std::optional<AudioStreamFormat>& format) {
            if (const auto coordinator = weak.lock()) {
                coordinator->physicalFormatChanged(deviceUID, format);
            }
        });

    // Switching over.
    const auto previous = activeRoute_;
    if (previous) {
        // Stopped but not closed, so that the rollback can start it again without opening the
        // device.
        previous->io->stop();
    }
    auto controls = SharedOutputControlState::unavailable;
    std::optional<SharedAudioTransport::OutputControlReading> published;
    try {
        // Opened at the processing rate with the hardware's width; the rate conversion is not left
        // to the render context.
        io->open(uid, direction_, planar(processing.sampleRate(), H));
        if (direction_ == AudioDirection::output) {
            controls = io->readOutputControls();
            if (transport.transport) {
                if (!transport.transport->publishOutputControls(controls)) {
                    throw RouteCoordinatorError::physicalDevice("Brume could not publish the selected output controls");
                }
                // Taken right after the engine's own publication, so that a client's change made while the
                // device starts is still written to it.
                published = transport.transport->outputControls();
            } else if (controls.hasAnyControl()) {
                throw RouteCoordinatorError::physicalDevice("Brume output controls require an attached transport");
            }
        }
        // Started before the system default moves, so programs are sent to a route that already
        // runs.
        io->start();
        if (configuration.bypassed()) {
            // A bypassed route makes the physical device itself the default; a processed one sends
            // programs to the virtual endpoint.
            deviceFactory_->setDefaultDevice(uid, direction_, DeviceSelectionMode::select);
        } else {
            deviceFactory_->selectVirtualEndpoint(direction_);
        }
    } catch (const std::exception& failure) {
        // The new io goes first, so that it has let go of the device before the previous one
        // starts again.
        io->stop();
        io->close();
        if (direction_ == AudioDirection::output && transport.transport) {
            if (previous) {
                // What the previous device reads now, not what it read when it started: a change made since
                // must not be undone.
                static_cast<void>(transport.transport->publishOutputControls(previous->io->readOutputControls()));
                // The restored controls count as already seen. Otherwise the previous route's loop
                // would take this publication for a client's change and write it back to the
                // device.
                if (const auto reading = transport.transport->outputControls()) {
                    previous->lastOutputControlGeneration = reading->generation;
                }
            } else {
                static_cast<void>(transport.transport->publishOutputControls(SharedOutputControlState::unavailable));
            }
        }
        if (previous) {
            try {
                previous->io->start();
            } catch (const std::exception& restart) {
                // Neither route runs now. The previous io is closed but kept in observerIO_ until
                // a later route succeeds, and the previous transaction stays pending. The failed
                // state goes out here, and the first failure is still thrown below.
                previous->io->stop();
                previous->io->close();
                observerIO_ = previous->io;
                activeRoute_.reset();
                // Nothing plays any more: the driver must not show controls that reach no device.
                publishUnavailable(*previous);
                activeDeviceUIDStorage_ = previous->configuration.device().uid();
                pendingTransaction_ = previous->transaction;
                const auto message = std::string("prior route restart failed: ") + restart.what();
                stateStorage_ = RouteState::failed(message);
                emitError(message);
                emitState();
            }
        }
        if (const auto* device = dynamic_cast<const PhysicalDeviceIOError*>(&failure);
            device && device->kind() == PhysicalDeviceIOError::Case::systemDevice) {
            throw RouteCoordinatorError::physicalDevice("Brume could not become the macOS default device (Core Audio status " +
                                                        std::to_string(device->status().value_or(0)) + ")");
        }
        // Thrown on unchanged, so that the caller sees the original error and its message.
        if (dynamic_cast<const RouteCoordinatorError*>(&failure) != nullptr) {
            throw;
        }
        throw RouteCoordinatorError::physicalDevice(describeFailure(failure));
    }

    // Success.
    auto route = std::make_shared<ActiveRoute>(ActiveRoute{
        .configuration = configuration,
        .transaction = transaction,
        .chain = std::move(chain),
        .io = io,
        .renderContext = context,
        .transport = transport.transport,
        .inputRegion = transport.inputRegion,
        .outputRegion = transport.outputRegion,
        .outputControls = controls,
        .widthPlan = plan,
        .formats = formats,
        .outputControlSyncToken = UUID(),
        .lastOutputControlGeneration = published ? published->generation : 0,
    });
    // From here on the output-control loop and the format notices refer to the new route.
    activeRoute_ = route;
    activeDeviceUIDStorage_ = uid;
    if (routeMemory_) {
        routeMemory_->remember(uid, direction_);
    }
    if (configuration.bypassed()) {
        stateStorage_ = RouteState::bypassed();
    } else {
        // Input runs the other way, from the hardware through the chain to the virtual side, so
        // its topology is built with the widths reversed.
        const auto topology = direction_ == AudioDirection::output ? plan.topology() : ChannelRouteTopology(H, C, P);
        stateStorage_ = RouteState::active(RouteState::Active{
            .latencyFrames = route->chain->latencyFrames(),
            .channelFold = topology.summary(),
            .sampleRate = processing.sampleRate(),
            .fidelity = fidelity,
            .channels = P,
        });
    }
    pendingTransaction_ = transaction;
    restartMonitor(processing.sampleRate());
    // A device without any settable control needs no loop.
    if (direction_ == AudioDirection::output && controls.hasAnyControl()) {
        scheduleOutputControlSync(route->outputControlSyncToken);
    }
    emitState();
    if (previous) {
        // Closed only after the new route is in place; until then it was the way back.
        previous->io->close();
    }
    observerIO_.reset();
}

// Monitoring is an extra beside the route: if it fails to start, it is stopped and reported, and
// the route keeps running.
void RouteCoordinator::restartMonitor(double sampleRate) {
    if (direction_ != AudioDirection::input || !monitor_->outputUID()) {
        return;
    }
    try {
        monitor_->start(*monitor_->outputUID(), sampleRate);
    } catch (const std::exception& failure) {
        monitor_->stop();
        emitMonitoring();
        emitError("Input monitoring stopped: " + describeFailure(failure));
    }
}

// --- the output-control loop

void RouteCoordinator::scheduleOutputControlSync(const UUID& token) {
    // Runs once; syncOutputControls books the next round. The token names the route the round was
    // meant for.
    controlQueue_->asyncAfter(dispatch::Time::now() + outputControlInterval, [weak = weak_from_this(), token] {
        if (const auto coordinator = weak.lock()) {
            coordinator->syncOutputControls(token);
        }
    });
}

void RouteCoordinator::syncOutputControls(const UUID& token) {
    const auto route = activeRoute_;
    // A new route brings a new token, so the old loop ends by itself without being cancelled.
    // After a rollback the previous route is still active with its token, and its loop goes on.
    if (!route || route->outputControlSyncToken != token || !route->transport) {
        return;
    }
    const auto reading = route->transport->outputControls();
    if (!reading) {
        // No reading ends the loop as well, since nothing books another round.
        return;
    }
    // The generation is recorded only when the write succeeds. If 7 was the last one and writing 8
    // fails, 7 stays and the next round tries again 40 ms later.
    if (reading->generation != route->lastOutputControlGeneration && route->io->writeOutputControls(reading->state)) {
        route->lastOutputControlGeneration = reading->generation;
    }
    scheduleOutputControlSync(token);
}

// --- physical format notices

void RouteCoordinator::physicalFormatChanged(const std::string& uid, const std::optional<AudioStreamFormat>& format) {
    if (uid.empty()) {
        return;
    }
    {
        const std::lock_guard guard{notificationGate_};
        // One slot, overwritten by each notice: three changes before the drain runs lead to one
        // re-application, with the last format.
        latestFormatNotification_ = std::pair{uid, format};
        if (std::exchange(formatNotificationScheduled_, true)) {
            return;  // the queued drain takes this newer notice
        }
    }
    controlQueue_->async([weak = weak_from_this()] {
        if (const auto coordinator = weak.lock()) {
            coordinator->drainFormatNotifications();
        }
    });
}

// Handles the notice outside the lock, because applying a route can itself bring a new notice,
// which needs the same lock.
void RouteCoordinator::drainFormatNotifications() {
    std::optional<std::pair<std::string, std::optional<AudioStreamFormat>>> notice;
    {
        const std::lock_guard guard{notificationGate_};
        notice = std::exchange(latestFormatNotification_, std::nullopt);
    }
    if (notice) {
        handlePhysicalFormat(notice->first, notice->second);
    }
    {
        // The flag is cleared under the lock that finds the slot empty. Done separately, a notice
        // arriving in between would see the flag still set, queue nothing, and be left lying.
        const std::lock_guard guard{notificationGate_};
        if (!latestFormatNotification_) {
            formatNotificationScheduled_ = false;
            return;
        }
    }
    // Queued again instead of looping, so that other work waiting on the queue gets its turn.
    controlQueue_->async([weak = weak_from_this()] {
        if (const auto coordinator = weak.lock()) {
            coordinator->drainFormatNotifications();
        }
    });
}

void RouteCoordinator::handlePhysicalFormat(const std::string& uid, const std::optional<AudioStreamFormat>& format) {
    if (!activeRoute_ || activeRoute_->configuration.device().uid() != uid) {
        return;
    }
    // This copy keeps the route and its transaction alive while applyTransaction replaces
    // activeRoute_.
    const auto route = activeRoute_;
    // A notice that repeats the known hardware format must not restart a running route.
    if (format && route->formats && *format == route->formats->hardware()) {
        return;
    }
    if (!format) {
        failRoute(uid, "physical format unsupported");
        return;
    }
    const auto virtualFormat = deviceFactory_->virtualEndpointFormat(direction_, route->transaction.capabilities().format());
    try {
        // Only the exception matters here: a format that cannot be used fails the route before a
        // re-application is tried.
        static_cast<void>(checkFormats(route->transaction, *format, virtualFormat.sampleRate(), virtualFormat.channels()));
    } catch (...) {
        failRoute(uid, "physical format unsupported");
        return;
    }
    try {
        // The format from the notice and its cause go along, so buildRoute neither asks the device
        // again nor sets its rate.
        applyTransaction(route->transaction, format, RouteApplyCause::physicalFormatChange);
    } catch (const std::exception& failure) {
        failRoute(uid, std::string("physical format reactivation failed: ") + failure.what());
    }
}

}  // namespace brume
