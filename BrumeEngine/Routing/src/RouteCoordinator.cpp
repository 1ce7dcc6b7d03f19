// The route coordinator's construction, its control queue, its events, the control session and the
// following of the default device and the device list, and the ways a route ends.
#include <Routing/RouteCoordinator.hpp>

#include <Routing/DefaultPhysicalDeviceIOFactory.hpp>
#include <Routing/PhysicalDeviceIOError.hpp>
#include <Routing/RouteCoordinatorError.hpp>
#include <Routing/RouteTargets.hpp>

#include <Protocol/EngineProtocolError.hpp>

#include <BrumeCore/BrumeVirtualEndpointUIDs.hpp>
#include <BrumeCore/PipelineValidator.hpp>
#include <BrumeCore/ProcessingRates.hpp>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace brume {

namespace dispatch = platform::dispatch;

namespace {

// The guard that keeps a route from using Brume's own endpoints as its device: default-device
// notices, session starts and the device list filter by it, and applyTransaction throws on a
// match.
bool isVirtualEndpoint(std::string_view uid) { return BrumeVirtualEndpointUIDs::all().contains(uid); }

bool usableFormat(const AudioStreamFormat& format) {
    // Both channel bounds are inclusive: 1 and 32 pass, 0 and 33 fail. Interleaved samples are
    // refused whatever the rate.
    return ProcessingRates::contains(format.sampleRate()) && format.channels() >= 1 && format.channels() <= 32 &&
           !format.interleaved() &&
           format.sampleRepresentation() == AudioSampleRepresentation::float32;
}

}  // namespace

// Tries the engine's own error types first because they carry a description(), and falls back to
// what(). The error must arrive by reference: a copy as std::exception would lose the dynamic type
// the casts rely on.
std::string describeFailure(const std::exception& error) {
    if (const auto* own = dynamic_cast<const RouteCoordinatorError*>(&error)) {
        return own->description();
    }
    if (const auto* device = dynamic_cast<const PhysicalDeviceIOError*>(&error)) {
        return device->description();
    }
    if (const auto* protocol = dynamic_cast<const EngineProtocolError*>(&error)) {
        return protocol->description();
    }
    return error.what();
}

namespace {

std::string describe(const std::exception& error) { return describeFailure(error); }

}  // namespace

std::shared_ptr<RouteCoordinator> RouteCoordinator::create(AudioDirection direction, const AudioStreamFormat& format,
                                                           Dependencies dependencies) {
    // Both arguments are checked before anything is constructed, so a failed create leaves no
    // queue or observer behind.
    if (!dependencies.chainFactory) {
        throw std::invalid_argument("a route coordinator needs a chain factory");
    }
    if (!usableFormat(format)) {
        throw RouteCoordinatorError::preparationFailed();
    }
    auto coordinator = std::make_shared<RouteCoordinator>(Private{}, direction, format, std::move(dependencies));
    // Observing is a separate step because it calls weak_from_this(), which yields an empty
    // pointer until a shared_ptr owns the object, and so cannot work from the constructor.
    coordinator->startObserving();
    return coordinator;
}

RouteCoordinator::RouteCoordinator(Private, AudioDirection direction, const AudioStreamFormat& format,
                                   Dependencies dependencies)
    : direction_(direction),
      format_(format),
      chainFactory_(std::move(dependencies.chainFactory)),
      deviceFactory_(dependencies.deviceFactory ? std::move(dependencies.deviceFactory)
                                                : std::make_shared<DefaultPhysicalDeviceIOFactory>()),
      configurationStore_(std::move(dependencies.configurationStore)),
      routeMemory_(std::move(dependencies.routeMemory)),
      transportControl_(std::move(dependencies.transportControl)),
      transportOwner_(std::move(dependencies.transportOwner)),
      controlQueue_(dispatch::Queue::create(std::string(queueLabelPrefix) + std::string(rawValue(direction)))) {
    // Uses the member deviceFactory_, not the dependency: the latter has been moved from, or was
    // null and replaced by the default factory.
    monitor_ = std::make_unique<InputMonitor>(std::make_shared<InputMonitorBuffer>(format.channels()), format,
                                              deviceFactory_);
    // Tags the queue so that onControlQueue() can recognise it. Without the tag, callers already
    // on the queue would take the sync path and block on themselves.
    controlQueue_->setSpecific(controlQueueKey_, std::monostate{});
}

RouteCoordinator::~RouteCoordinator() = default;

bool RouteCoordinator::onControlQueue() const {
    return dispatch::Queue::currentSpecific(controlQueueKey_).has_value();
}

void RouteCoordinator::setEventHandler(EventHandler handler) {
    if (onControlQueue()) {
        eventHandler_ = std::move(handler);
    } else {
        // Waiting for the queue means that no event is still on its way to the old handler from
        // there once this returns.
        controlQueue_->sync([&] { eventHandler_ = std::move(handler); });
    }
}

// --- events

void RouteCoordinator::send(EngineEvent event) const {
    // The handler runs inline, inside the step that sends the event. With no handler set, the
    // event is dropped, not kept for later.
    if (eventHandler_) {
        eventHandler_(EngineEventEnvelope(EngineEventEnvelope::currentVersion, std::move(event)));
    }
}

// Reads the stored state and device UID at the time of the call, so callers update both fields
// first.
void RouteCoordinator::emitState() const { send(EngineEvent::state(direction_, stateStorage_, activeDeviceUIDStorage_)); }

void RouteCoordinator::emitMonitoring() const {
    // Output coordinators send nothing here, which lets the shared teardown steps call this
    // without checking the direction.
    if (direction_ == AudioDirection::input) {
        send(EngineEvent::monitoring(monitorRuns() ? InputMonitoring::on : InputMonitoring::off));
    }
}

void RouteCoordinator::emitError(std::string_view message) const { send(EngineEvent::error(message)); }

// The monitor counts as running exactly while it has an io. applyTransaction relies on this to
// decide whether a bypassed configuration still needs a route.
bool RouteCoordinator::monitorRuns() const { return monitor_->io() != nullptr; }

// --- observers

void RouteCoordinator::startObserving() {
    // The observers are stored in this object, so their callbacks hold a weak pointer; a strong
    // one would form a cycle and keep the coordinator alive.
    const std::weak_ptr<RouteCoordinator> weak = weak_from_this();
    persistentObserverIO_ = deviceFactory_->makeObserverIO(
        direction_,
        [weak](const std::vector<AudioDeviceIdentity>& devices) {
            if (const auto coordinator = weak.lock()) {
                coordinator->controlQueue_->sync([&] { coordinator->devicesChanged(devices); });
            }
        },
        [weak](const AudioDeviceIdentity& device) {
            const auto coordinator = weak.lock();
            // A virtual endpoint becoming the default is not a device to follow: applyTransaction
            // would reject it as a loop.
            if (!coordinator || isVirtualEndpoint(device.uid())) {
                return;
            }
            coordinator->controlQueue_->sync([&] {
                try {
                    // The notice was read before the hop; when the virtual device has become the default since
                    // (the engine's own hand-off back from a bypass), following it would undo that hand-off.
                    if (const auto current = coordinator->deviceFactory_->defaultDevice(coordinator->direction_);
                        current && isVirtualEndpoint(current->uid())) {
                        return;
                    }
                    coordinator->followDevice(device);
                } catch (...) {
                    // Following the default is best effort; the route keeps what the failing step left.
                }
            });
        });
    virtualObserver_ = deviceFactory_->makeFormatObserver(
        direction_, [weak](const std::string&, const std::optional<AudioStreamFormat>& format) {
            if (const auto coordinator = weak.lock()) {
                // The block may run after the last owner has let go, so it captures the weak
                // pointer and locks it again instead of extending the coordinator's life.
                coordinator->controlQueue_->async([weak, format] {
                    if (const auto alive = weak.lock()) {
                        alive->virtualFormatChanged(format);
                    }
                });
            }
        });
}

// --- public operations

void RouteCoordinator::setSessionState(RouteSessionState state) {
    // Stored before the branches below because followDevice and applyTransaction refuse to work
    // while the session is inactive.
    controlQueue_->sync([&] { sessionState_ = state; });
    if (state == RouteSessionState::inactive) {
        controlQueue_->sync([&] { stopBody(); });
        return;
    }
    // The target is looked up outside the control queue, so the session may have ended by the time
    // followDevice runs there; it checks the state again for that reason.
    const auto target = sessionTarget(*deviceFactory_, routeMemory_.get(), direction_);
    if (!target || isVirtualEndpoint(target->uid())) {
        return;
    }
    controlQueue_->sync([&] {
        try {
            followDevice(*target);
        } catch (...) {
            // A session start that cannot follow its device leaves the route as the failing step left it.
        }
    });
}

void RouteCoordinator::stop() {
    // Leaves sessionState_ as it is: in an active session, a later default-device notice can start
    // a route again.
    controlQueue_->sync([&] { stopBody(); });
}

void RouteCoordinator::apply(const RouteTransaction& transaction) {
    hopRethrowing([&] { applyTransaction(transaction, std::nullopt, RouteApplyCause::request); });
}

void RouteCoordinator::hopRethrowing(const std::function<void()>& work) {
    // A failure must not unwind through the queue's own frames: it is carried out and raised here.
    std::exception_ptr failure;
    // The sync blocks until the work is done, which keeps the reference captures valid. It must
    // not be entered from the control queue itself, where it would deadlock.
    controlQueue_->sync([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) {
        std::rethrow_exception(failure);
    }
}

RouteState RouteCoordinator::state() const {
    return onQueue([this] { return stateStorage_; });
}

std::optional<std::string> RouteCoordinator::activeDeviceUID() const {
    return onQueue([this] { return activeDeviceUIDStorage_; });
}

// --- following devices (control queue)

void RouteCoordinator::followDevice(const AudioDeviceIdentity& device) {
    // Device notices also arrive without a session, and then they must not start a route.
    if (sessionState_ == RouteSessionState::inactive) {
        return;
    }
    // The engine itself made this device the default when it bypassed the route.
    if (pendingTransaction_ && pendingTransaction_->configuration().device().uid() == device.uid() &&
        stateStorage_ == RouteState::bypassed()) {
        return;
    }
    std::optional<DevicePipelineConfiguration> stored;
    if (configurationStore_) {
        stored = configurationStore_->pipeline(device.uid(), direction_);
    }
    // Decides how a failure is treated below: with a stored pipeline the error goes to the caller,
    // with a default one the route settles in the bypassed state.
    const bool isDefaultPipeline = !stored;
    const auto pipeline = stored ? std::move(*stored) : DevicePipelineConfiguration(direction_, device, true, {});
    std::vector<AUComponentDescriptor> components;
    for (const auto& node : pipeline.nodes()) {
        components.push_back(node.component());
    }
    // The component list is taken from the pipeline's own nodes, one entry per node in the same
    // order, so the capabilities describe exactly what this pipeline names.
    const RouteTransaction transaction(
        pipeline, RouteCapabilities(format_, format_.channels(), device.uid(), direction_, std::move(components)));
    try {
        applyTransaction(transaction, std::nullopt, RouteApplyCause::request);
    } catch (const std::exception& error) {
        if (!isDefaultPipeline) {
            throw;
        }
        if (monitorRuns()) {
            monitor_->stop();
            emitMonitoring();
            emitError("Input monitoring stopped: " + describe(error));
        }
        if (activeRoute_) {
            // activeRoute_ is emptied before the io stops, so the coordinator no longer shows a
            // route that is being torn down, while the local keeps it alive for the steps that
            // follow.
            const auto route = std::exchange(activeRoute_, nullptr);
            route->io->stop();
            route->io->close();
            observerIO_ = route->io;
            // The driver must not go on showing controls that no route carries any more.
            publishUnavailable(*route);
        }
        // The transaction is kept although it failed, so setBypassed still has a configuration to
        // work from and the device list can re-apply it if the device leaves and comes back.
        pendingTransaction_ = transaction;
        activeDeviceUIDStorage_ = device.uid();
        stateStorage_ = RouteState::bypassed();
        emitState();
    }
}

void RouteCoordinator::devicesChanged(const std::vector<AudioDeviceIdentity>& devices) {
    std::vector<AudioDeviceIdentity> listed;
    // The limit counts positions in the incoming list, before the filter: if one of the first
    // maximumListedDevices entries is virtual, one device fewer is listed and nothing further down
    // fills the gap.
    for (std::size_t i = 0; i < devices.size() && i < maximumListedDevices; ++i) {
        if (!isVirtualEndpoint(devices[i].uid())) {
            listed.push_back(devices[i]);
        }
    }
    // The old set is kept for this call to tell a device that has returned from one that was there
    // all along. The new set is stored even without a session, so the next comparison is up to
    // date.
    auto previousUIDs = std::exchange(availableUIDs_, {});
    for (const auto& device : listed) {
        availableUIDs_.insert(device.uid());
    }
    // Sent before the session check, so the handler gets the device list while the session is
    // inactive too.
    send(EngineEvent::devices(direction_, listed));
    if (sessionState_ == RouteSessionState::inactive) {
        return;
    }
    if (activeRoute_) {
        const auto& uid = activeRoute_->configuration.device().uid();
        if (availableUIDs_.contains(uid)) {
            return;
        }
        // The active device has gone. The local route also keeps the configuration alive that the
        // uid reference above points into.
        const auto route = std::exchange(activeRoute_, nullptr);
        route->io->stop();
        route->io->close();
        observerIO_ = route->io;
        stopInputMonitor();
        publishUnavailable(*route);
        activeDeviceUIDStorage_ = route->configuration.device().uid();
        // Kept so that the route can be applied again when this device reappears in a later list.
        pendingTransaction_ = route->transaction;
        stateStorage_ = RouteState::bypassed();
        emitState();
        // Runs after the bypassed state has been sent, so events from a replacement route come
        // later and the handler ends on the newest state.
        replaceLostDevice(listed);
        return;
    }
    if (!pendingTransaction_) {
        return;
    }
    const auto& uid = pendingTransaction_->configuration().device().uid();
    if (availableUIDs_.contains(uid)) {
        // Only a device that came back is re-applied: a bypassed route re-applied on every list change would
        // take the default back from a device the user has just chosen.
        if (!previousUIDs.contains(uid)) {
            // With A pending, a list going from {B} to {A, B} gets here; one going from {A} to {A,
            // B} does not.
            try {
                applyTransaction(*pendingTransaction_, std::nullopt, RouteApplyCause::request);
            } catch (...) {
                // The route stays as the failing step left it.
            }
        }
        return;
    }
    // The pending device is still missing, so each list change is another chance to find a
    // replacement.
    replaceLostDevice(listed);
}

void RouteCoordinator::replaceLostDevice(const std::vector<AudioDeviceIdentity>& devices) {
    const auto current = deviceFactory_->defaultDevice(direction_);
    // A physical default is followed through the default-device notice instead.
    if (!current || !isVirtualEndpoint(current->uid())) {
        return;
    }
    // Without a suitable device the route stays as it is, with the lost device's transaction
    // pending.
    if (const auto target = restoreTarget(routeMemory_.get(), direction_, devices)) {
        try {
            followDevice(*target);
        } catch (...) {
            // Best effort, as every observer path.
        }
    }
}

void RouteCoordinator::virtualFormatChanged(const std::optional<AudioStreamFormat>& format) {
    if (!activeRoute_ || !activeRoute_->formats || !format) {
        return;
    }
    const auto& processing = activeRoute_->formats->processing();
    // A sample rate change matters in both directions, a channel change only for output. With
    // processing at 48000 Hz and 2 channels, a notice of 48000 Hz and 6 channels re-applies an
    // output route but leaves an input route alone.
    if (format->sampleRate() == processing.sampleRate() &&
        (direction_ == AudioDirection::input || format->channels() == processing.channels())) {
        return;
    }
    // A copy of the pointer, because applyTransaction may replace activeRoute_ while it still
    // reads the transaction inside this route, and the error path needs the device UID afterwards.
    const auto route = activeRoute_;
    try {
        applyTransaction(route->transaction, std::nullopt, RouteApplyCause::virtualFormatChange);
    } catch (const std::exception& error) {
        failRoute(route->configuration.device().uid(), "Brume format change failed: " + describe(error));
    }
}

// --- activation (control queue)

void RouteCoordinator::applyTransaction(const RouteTransaction& transaction,
                                        const std::optional<AudioStreamFormat>& hardwareFormat, RouteApplyCause cause) {
    // The three checks below come before any change, so a transaction they reject leaves the
    // current route, the default device and the stored state untouched.
    const auto& configuration = transaction.configuration();
    const auto& uid = configuration.device().uid();
    if (isVirtualEndpoint(uid)) {
        throw RouteCoordinatorError::virtualEndpointLoop();
    }
    if (sessionState_ == RouteSessionState::inactive) {
        throw EngineProtocolError::disconnected();
    }
    if (const auto valid = PipelineValidator::validate(transaction); !valid) {
        throw RouteCoordinatorError::invalidTransaction(valid.error());
    }
    // A bypassed configuration needs no route of its own unless the monitor is running; then it
    // goes on to buildRoute for a pass-through.
    if (configuration.bypassed() && !monitorRuns()) {
        // Comes first because it may throw: at this point the old route is still running and
        // nothing has been recorded for the new device.
        deviceFactory_->setDefaultDevice(uid, direction_, DeviceSelectionMode::select);
        if (activeRoute_) {
            const auto route = std::exchange(activeRoute_, nullptr);
            route->io->stop();
            route->io->close();
            publishUnavailable(*route);
        }
        pendingTransaction_ = transaction;
        activeDeviceUIDStorage_ = uid;
        // Remembered only after the switch has succeeded, so a device that could not be selected
        // is not stored here.
        if (routeMemory_) {
            routeMemory_->remember(uid, direction_);
        }
        stateStorage_ = RouteState::bypassed();
        emitState();
        return;
    }
    buildRoute(transaction, hardwareFormat, cause);
}

// --- teardown (control queue)

void RouteCoordinator::stopInputMonitor() {
    // Leaves activeRoute_ alone, unlike stopMonitoring, which may close a pass-through route; the
    // teardown paths calling this deal with the route themselves.
    monitor_->stop();
    emitMonitoring();
}

void RouteCoordinator::publishUnavailable(const ActiveRoute& route) const {
    if (direction_ == AudioDirection::output && route.transport) {
        // The result is discarded on purpose: a teardown goes on whether or not the publication
        // succeeded.
        static_cast<void>(route.transport->publishOutputControls(SharedOutputControlState::unavailable));
    }
}

void RouteCoordinator::stopBody() {
    stopInputMonitor();
    // Needs the stored UID, so it runs before the reset below. A failure is reported as an event
    // and does not keep the route from being closed.
    if (activeDeviceUIDStorage_) {
        try {
            deviceFactory_->setDefaultDevice(*activeDeviceUIDStorage_, direction_, DeviceSelectionMode::restore);
        } catch (const std::exception& error) {
            emitError(std::string("Unable to restore audio device: ") + error.what());
        }
    }
    if (activeRoute_) {
        const auto route = std::exchange(activeRoute_, nullptr);
        observerIO_ = route->io;
        route->io->stop();
        route->io->close();
        publishUnavailable(*route);
    }
    activeDeviceUIDStorage_.reset();
    // Dropping the transaction makes this a real end: after a lost device the pending transaction
    // brings the route back, but after a stop the device list has nothing to re-apply.
    pendingTransaction_.reset();
    stateStorage_ = RouteState::bypassed();
    emitState();
}

void RouteCoordinator::failRoute(const std::string& uid, const std::string& message) {
    // The UID names the route that the failure belongs to. If another device's route has taken its
    // place, or none is active, the late report is ignored.
    if (!activeRoute_ || activeRoute_->configuration.device().uid() != uid) {
        return;
    }
    const auto route = std::exchange(activeRoute_, nullptr);
    route->io->stop();
    route->io->close();
    stopInputMonitor();
    publishUnavailable(*route);
    observerIO_ = route->io;
    activeDeviceUIDStorage_ = uid;
    // Keeps the transaction for a retry. As the state is unavailable and not bypassed,
    // followDevice does not take its early return for this device, so a new default-device notice
    // for it applies a pipeline again.
    pendingTransaction_ = route->transaction;
    stateStorage_ = RouteState::unavailable(message);
    // The error goes out before the state event, and both carry the same message.
    emitError(message);
    emitState();
}

}  // namespace brume
