// EngineService: admission and execution of commands, the event fan-out with the output-route follow-up,
// the status broadcast, the inventory refresh and the client bookkeeping.
#include <Control/EngineService.hpp>

#include <Control/AudioClientNames.hpp>
#include <Control/EngineErrorDescription.hpp>

#include <Protocol/EngineProtocolError.hpp>
#include <Protocol/EngineProtocolLimits.hpp>

#include <BrumeCore/BrumeVirtualEndpointUIDs.hpp>

#include "QueueHops.hpp"

#include <algorithm>
#include <cassert>
#include <stdexcept>
#include <utility>

namespace brume {

namespace {

using detail::hop;
using platform::dispatch::Queue;
using platform::dispatch::Time;

constexpr auto maximumListedDevices = static_cast<std::size_t>(EngineProtocolLimits::maximumDevices);
constexpr auto maximumListedComponents = static_cast<std::size_t>(EngineProtocolLimits::maximumComponents);
// The channel count the components events are listed for.
constexpr std::uint32_t componentChannels = 2;

EngineEventEnvelope envelopeOf(EngineEvent event) {
    return EngineEventEnvelope{EngineEventEnvelope::currentVersion, std::move(event)};
}

// A reply handler is the caller's; whatever it throws must not end the queue it runs on.
void answer(const EngineCommandReply& reply, EngineCommandOutcome outcome) noexcept {
    try {
        if (reply) {
            reply(std::move(outcome));
        }
    } catch (...) {
    }
}

// Wraps the error as an exception_ptr, so that refusals and thrown failures reach the reply
// handler in the same form.
void answer(const EngineCommandReply& reply, const EngineProtocolError& error) noexcept {
    answer(reply, std::make_exception_ptr(error));
}

// Cuts the list to its first `count` elements: 5 elements with a count of 3 lose the last 2, and
// shorter lists stay as they are. erase is used because resize would require T to be default
// constructible.
template <class T>
void keepFirst(std::vector<T>& list, std::size_t count) {
    if (list.size() > count) {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(count), list.end());
    }
}

}  // namespace

// One command slot, taken at admission. It goes back to the service when the last holder lets go: the
// work item, which perform empties at its start so that the slot outlives the reply and the refresh
// request; or the unwinding of whatever failed on the way. Once the service is gone there is nothing to
// give back to.
class EngineService::CommandSlot {
public:
    // Starts untaken: send builds the slot before it knows whether the command is admitted, and
    // destroying an untaken slot must not signal, or the semaphore would count a place nobody had
    // taken.
    explicit CommandSlot(std::weak_ptr<EngineService> service) : service_(std::move(service)) {}
    ~CommandSlot() {
        if (!taken_) {
            return;
        }
        if (const auto service = service_.lock()) {
            service->queueSlots_.signal();
        }
    }
    // A copy would signal a second time for a single wait; sharing goes through the shared_ptr
    // instead.
    CommandSlot(const CommandSlot&) = delete;
    CommandSlot& operator=(const CommandSlot&) = delete;

    void markTaken() noexcept { taken_ = true; }

private:
    const std::weak_ptr<EngineService> service_;
    bool taken_ = false;
};

// MARK: - Construction

std::shared_ptr<EngineService> EngineService::create(std::shared_ptr<RouteCoordinating> inputCoordinator,
                                                     std::shared_ptr<RouteCoordinating> outputCoordinator,
                                                     std::shared_ptr<const AUComponentListing> componentCatalog,
                                                     std::shared_ptr<AudioUnitEditorHosting> audioUnitEditorHost,
                                                     std::shared_ptr<PhysicalDeviceInventoryProvider> inventoryProvider,
                                                     std::shared_ptr<EnginePermissionProviding> permissions) {
    // Only the output coordinator may be null, so each use of it is guarded while the other
    // collaborators are used without a check.
    if (!inputCoordinator || !componentCatalog || !audioUnitEditorHost || !inventoryProvider || !permissions) {
        throw std::invalid_argument("EngineService needs every collaborator but the output coordinator");
    }
    auto service = std::make_shared<EngineService>(Private{}, std::move(inputCoordinator), std::move(outputCoordinator),
                                                   std::move(componentCatalog), std::move(audioUnitEditorHost),
                                                   std::move(inventoryProvider), std::move(permissions));
    // Done here and not in the constructor, because weak_from_this yields an empty reference until
    // a shared_ptr owns the service, and events would then be dropped.
    service->inputCoordinator_->setEventHandler(service->weakForwarder());
    if (service->outputCoordinator_) {
        service->outputCoordinator_->setEventHandler(service->weakForwarder());
    }
    return service;
}

EngineService::EngineService(Private, std::shared_ptr<RouteCoordinating> inputCoordinator,
                             std::shared_ptr<RouteCoordinating> outputCoordinator,
                             std::shared_ptr<const AUComponentListing> componentCatalog,
                             std::shared_ptr<AudioUnitEditorHosting> audioUnitEditorHost,
                             std::shared_ptr<PhysicalDeviceInventoryProvider> inventoryProvider,
                             std::shared_ptr<EnginePermissionProviding> permissions)
    : inputCoordinator_(std::move(inputCoordinator)),
      outputCoordinator_(std::move(outputCoordinator)),
      componentCatalog_(std::move(componentCatalog)),
      audioUnitEditorHost_(std::move(audioUnitEditorHost)),
      inventoryProvider_(std::move(inventoryProvider)),
      permissions_(std::move(permissions)),
      controlQueue_(Queue::create(std::string(controlQueueLabel))),
      inventoryQueue_(Queue::create(std::string(inventoryQueueLabel))) {}

// MARK: - Commands

void EngineService::send(EngineCommandEnvelope envelope, EngineCommandReply reply) {
    // Checked before a slot is taken: a refusal here touches nothing.
    if (envelope.version() != EngineCommandEnvelope::currentVersion) {
        answer(reply, EngineProtocolError::unknownVersion(envelope.version()));
        return;
    }
    const std::weak_ptr<EngineService> weak = weak_from_this();
    // Slot and work item are built before the wait, so a failed allocation happens while no place
    // is taken.
    auto slot = std::make_shared<CommandSlot>(weak);
    platform::dispatch::Work work = [weak, slot, envelope = std::move(envelope), reply]() mutable {
        perform(weak, std::move(slot), envelope, reply);
    };
    // A deadline of now makes this a try: with no place free the command is refused at once and
    // the caller never blocks.
    if (!queueSlots_.wait(Time::now())) {
        answer(reply, EngineProtocolError::queueFull());
        return;
    }
    slot->markTaken();
    slot.reset();  // the work item is its only holder now
    try {
        controlQueue_->async(std::move(work));
    } catch (...) {
        // The work item was not queued; once it is destroyed the slot goes with it and gives its
        // place back.
        answer(reply, std::current_exception());
    }
}

void EngineService::perform(const std::weak_ptr<EngineService>& weak, std::shared_ptr<CommandSlot> slot,
                            const EngineCommandEnvelope& envelope, const EngineCommandReply& reply) {
    // Declared first, so it is let go last: after the reply and after the refresh request.
    const auto heldSlot = std::move(slot);
    const auto service = weak.lock();
    // Checked again at execution, since the service may have been stopped or released while the
    // command waited in the queue. The reply is still sent, so an admitted command does not stay
    // unanswered.
    if (!service || service->stopped_) {
        answer(reply, EngineProtocolError::disconnected());
        return;
    }
    const bool status = envelope.command().kind() == EngineCommand::Case::status;
    std::optional<EngineEventEnvelope> replyEnvelope;
    try {
        replyEnvelope.emplace(envelopeOf(service->execute(envelope.command())));
        if (status) {
            // Its events reach every subscriber before the reply.
            service->broadcastStatus();
        }
    } catch (...) {
        // Also catches a failure of the status broadcast; the caller then gets that error in place
        // of the state, and no inventory refresh is requested.
        answer(reply, std::current_exception());
        return;
    }
    answer(reply, std::move(*replyEnvelope));
    if (status) {
        // The reply has already gone out, so a failure here can no longer be reported through it
        // and must not leave the work item.
        try {
            service->refreshInventory();
        } catch (...) {
            // Nothing was scheduled; the next status asks again.
        }
    }
}

EngineEvent EngineService::stateEvent(RouteCoordinating& coordinator, AudioDirection direction) {
    auto state = coordinator.state();
    return EngineEvent::state(direction, std::move(state), coordinator.activeDeviceUID());
}

// Runs on the control queue, called by perform. Each case finishes its work before building the
// event that becomes the reply; whatever a collaborator throws passes through to perform, which
// turns it into the error reply.
EngineEvent EngineService::execute(const EngineCommand& command) {
    using Case = EngineCommand::Case;
    switch (command.kind()) {
    case Case::activate: {
        const auto& transaction = *command.transaction();
        // Throws when no coordinator serves the direction, before anything is applied.
        const auto target = coordinator(transaction.configuration().direction());
        target->apply(transaction);
        return stateEvent(*target, target->direction());
    }
    case Case::setBypassed: {
        const auto& payload = *command.bypassPayload();
        const auto target = coordinator(payload.direction);
        target->setBypassed(payload.bypassed, payload.expectedActiveUID);
        return stateEvent(*target, payload.direction);
    }
    case Case::openAudioUnitEditor: {
        const auto& payload = *command.editorPayload();
        const auto target = coordinator(payload.direction);
        auto handle = target->liveAudioUnit(payload.nodeID, payload.expectedActiveUID);
        // The emitters hold the service weakly, so an editor window that outlives the service
        // reports to nobody and does not keep it alive.
        audioUnitEditorHost_->open(std::move(handle), payload.direction, payload.nodeID, audioUnitStateEmitter(),
                                   editorErrorEmitter());
        return stateEvent(*target, payload.direction);
    }
    case Case::stop: {
        const auto direction = *command.stopDirection();
        const auto target = coordinator(direction);
        target->stop();
        return stateEvent(*target, direction);
    }
    case Case::setMonitoring: {
        // Read before the hop to the input queue, so that the input queue never waits for the
        // output coordinator's queue.
        const auto outputUID = outputCoordinator_ ? outputCoordinator_->activeDeviceUID() : std::nullopt;
        auto& input = *inputCoordinator_;
        const auto value = *command.monitoring();
        // The lambda may capture locals by reference because hop returns only after it has run.
        // The value is then read back from the coordinator, so the reply tells what is in force
        // and not merely what was asked for.
        hop(*input.controlQueue(), [&] { input.setMonitoring(value, outputUID); });
        return EngineEvent::monitoring(hop(*input.controlQueue(), [&] { return input.monitoring(); }));
    }
    case Case::setMeters: {
        const auto& feeds = *command.meterFeeds();
        // Both meters are installed separately after construction; until then the command succeeds
        // and that feed is simply not leased.
        if (routeMeter_) {
            routeMeter_->setFeeds(feeds);
        }
        if (clientWatcher_) {
            clientWatcher_->setFeeds(feeds);
        }
        return stateEvent(*inputCoordinator_, inputCoordinator_->direction());
    }
    case Case::requestPermission:
        permissions_->request(*command.permission(), permissionsEmitter());
        // Taken before the user answers; the answer follows as a permissions event.
        return EngineEvent::permissions(permissions_->snapshot());
    case Case::status:
        return stateEvent(*inputCoordinator_, inputCoordinator_->direction());
    }
    // Reached only for a kind outside the listed cases, since each of them returns or throws.
    throw EngineProtocolError::malformedPayload();
}

// Matches on the direction a coordinator reports, not on the member it is stored in. A request for
// output without an output coordinator is rejected here, so callers never receive null.
std::shared_ptr<RouteCoordinating> EngineService::coordinator(AudioDirection direction) const {
    if (inputCoordinator_->direction() == direction) {
        return inputCoordinator_;
    }
    if (outputCoordinator_ && outputCoordinator_->direction() == direction) {
        return outputCoordinator_;
    }
    throw EngineProtocolError::commandRejected("direction unavailable");
}

// Returns once the control queue has stored the handler. An empty function is stored as null,
// which emit skips. An emit that had already copied the previous handler may still call it
// afterwards.
void EngineService::setEventHandler(EngineEventHandler handler) {
    auto stored = handler ? std::make_shared<const EngineEventHandler>(std::move(handler)) : nullptr;
    hop(*controlQueue_, [&] {
        const std::lock_guard guard{eventHandlerLock_};
        eventHandlerStorage_ = std::move(stored);
    });
}

// The completion runs on the calling thread, after the handler is in place, and receives a null
// exception for success.
void EngineService::setEventHandler(EngineEventHandler handler, std::function<void(std::exception_ptr)> completion) {
    setEventHandler(std::move(handler));
    if (completion) {
        completion(nullptr);
    }
}

// MARK: - Collaborators

void EngineService::installOutputMeter(const OutputMeterMaker& make) {
    // Runs without a hop, so the caller must already be on the control queue, where
    // outputRouteChanged reads outputMeter_.
    assert(controlQueue_->isCurrent());
    outputMeter_ = make(weakForwarder());
}

void EngineService::installRouteMeter(const RouteMeterMaker& make) {
    // Unlike the output meter and the client watcher, this one hops by itself, so callers need not
    // be on the control queue. The maker receives one or two routes, the input route first.
    hop(*controlQueue_, [&] {
        std::vector<std::shared_ptr<RouteCoordinating>> routes{inputCoordinator_};
        if (outputCoordinator_) {
            routes.push_back(outputCoordinator_);
        }
        routeMeter_ = make(std::move(routes), weakForwarder());
    });
}

void EngineService::installClientWatcher() {
    // Must run on the control queue, because execute reads clientWatcher_ there while handling
    // setMeters.
    assert(controlQueue_->isCurrent());
    clientWatcher_ = AudioClientWatcher::create(clientNames, weakForwarder());
}

void EngineService::stop() {
    hop(*controlQueue_, [&] {
        // Set before the routes are stopped, so that commands still waiting in the queue find the
        // flag and are answered as disconnected instead of starting a route again.
        stopped_ = true;
        inputCoordinator_->stop();
        if (outputCoordinator_) {
            outputCoordinator_->stop();
        }
    });
}

// Only lifts the refusal of commands; the routes stay stopped until a command activates them.
void EngineService::resume() {
    hop(*controlQueue_, [&] { stopped_ = false; });
}

// MARK: - Fan-out

void EngineService::emit(const EngineEventEnvelope& envelope) {
    // Can run on a coordinator's queue, a meter's queue or the control queue, so it touches shared
    // state only under the two locks or through the control queue.
    const auto& event = envelope.event();
    const auto* state = event.statePayload();
    const auto* devices = event.devicePayload();  // never the bare-array legacy form
    if ((state != nullptr && state->direction == AudioDirection::output) ||
        (devices != nullptr && devices->direction == AudioDirection::output)) {
        // Queued and not hopped: the emitting thread may be a coordinator's queue, and waiting
        // there for the control queue, which itself hops to coordinators, would deadlock. The
        // envelope is copied because the work outlives this call.
        controlQueue_->async([weak = weak_from_this(), envelope] {
            if (const auto service = weak.lock()) {
                service->outputRouteChanged(envelope);
            }
        });
    }
    // Copied under the lock and called outside it, so a handler may take its time or call back
    // into the service without holding up other emitters.
    std::shared_ptr<const EngineEventHandler> handler;
    {
        const std::lock_guard guard{eventHandlerLock_};
        handler = eventHandlerStorage_;
    }
    if (handler) {
        (*handler)(envelope);
    }
    // The same pattern as for the handler: a sink may call removeSink on itself while being
    // served. The copied reference keeps a sink alive for this event, so one removed meanwhile can
    // still receive it.
    std::vector<std::shared_ptr<const EngineEventSink>> sinks;
    {
        const std::lock_guard guard{sinkLock_};
        sinks.reserve(eventSinks_.size());
        for (const auto& entry : eventSinks_) {
            sinks.push_back(entry.second);
        }
    }
    for (const auto& sink : sinks) {
        (*sink)(envelope);
    }
}

// What the collaborators get as their event handler. The service owns them, so a strong reference
// here would be a cycle; after the service is gone their events are dropped.
EngineEventHandler EngineService::weakForwarder() {
    return [weak = weak_from_this()](const EngineEventEnvelope& envelope) {
        if (const auto service = weak.lock()) {
            service->emit(envelope);
        }
    };
}

void EngineService::emitEvent(EngineEvent event) { emit(envelopeOf(std::move(event))); }

std::optional<UUID> EngineService::addSink(EngineEventSink sink) {
    auto stored = std::make_shared<const EngineEventSink>(std::move(sink));
    const UUID identifier;
    const std::lock_guard guard{sinkLock_};
    // Checked under the same lock as the insertion, so concurrent callers cannot exceed the limit
    // together. None tells the caller that no sink was registered.
    if (eventSinks_.size() >= maximumEventSinks) {
        return std::nullopt;
    }
    eventSinks_.emplace(identifier, std::move(stored));
    return identifier;
}

void EngineService::removeSink(const UUID& identifier) {
    std::shared_ptr<const EngineEventSink> removed;
    {
        const std::lock_guard guard{sinkLock_};
        const auto found = eventSinks_.find(identifier);
        if (found == eventSinks_.end()) {
            return;
        }
        // Moved out so that erasing the entry does not destroy the sink while the lock is held.
        removed = std::move(found->second);
        eventSinks_.erase(found);
    }
    // Released here, outside the lock: the sink's last reference may take its box with it.
}

AudioUnitEditorHosting::StateHandler EngineService::audioUnitStateEmitter() {
    return [weak = weak_from_this()](AudioDirection direction, UUID nodeID, std::vector<std::uint8_t> state) {
        if (const auto service = weak.lock()) {
            service->emitEvent(EngineEvent::audioUnitState(direction, nodeID, std::move(state)));
        }
    };
}

AudioUnitEditorHosting::ErrorHandler EngineService::editorErrorEmitter() {
    return [weak = weak_from_this()](const std::string& message) {
        if (const auto service = weak.lock()) {
            service->emitEvent(EngineEvent::error(message));  // cut to the protocol's limit there
        }
    };
}

// Takes a fresh snapshot when the request completes, so the event carries the status after the
// answer, while the command's own reply carries the one from before.
std::function<void()> EngineService::permissionsEmitter() {
    return [weak = weak_from_this()] {
        if (const auto service = weak.lock()) {
            service->emitEvent(EngineEvent::permissions(service->permissions_->snapshot()));
        }
    };
}

// MARK: - Output-route follow-up (control queue)

void EngineService::outputRouteChanged(const EngineEventEnvelope& envelope) {
    // Monitoring is brought in line first, then the meter is pointed at the active output, or at
    // none when there is no output route.
    followOutputRoute(envelope.event());
    if (outputMeter_) {
        outputMeter_->select(outputCoordinator_ ? outputCoordinator_->activeDeviceUID() : std::nullopt);
    }
}

// Keeps input monitoring attached to a live output. While monitoring is on, a devices event that
// no longer lists the active output switches it off, and a state event attaches it to the current
// output or switches it off when there is none. If the output moves from device A to B, the state
// event leads to setMonitoring(on, B).
void EngineService::followOutputRoute(const EngineEvent& event) {
    auto& input = *inputCoordinator_;
    auto& inputQueue = *input.controlQueue();
    // Monitoring that is off has nothing to follow, and going on would let a state event switch it
    // on without a command.
    if (hop(inputQueue, [&] { return input.monitoring(); }) == InputMonitoring::off) {
        return;
    }
    const auto switchOff = [&] { hop(inputQueue, [&] { input.setMonitoring(InputMonitoring::off, std::nullopt); }); };
    std::exception_ptr failure;
    if (const auto* devices = event.devicePayload(); devices != nullptr && devices->direction == AudioDirection::output) {
        if (outputCoordinator_) {
            const auto active = outputCoordinator_->activeDeviceUID();
            // The active device is still listed, so a change elsewhere in the list leaves
            // monitoring untouched.
            if (active && std::any_of(devices->devices.begin(), devices->devices.end(),
                                      [&](const AudioDeviceIdentity& device) { return device.uid() == *active; })) {
                return;
            }
        }
        try {
            switchOff();
        } catch (...) {
            failure = std::current_exception();
        }
    } else if (const auto* state = event.statePayload(); state != nullptr && state->direction == AudioDirection::output) {
        // Asked of the coordinator and not taken from the event, which was queued and may describe
        // a route that has changed since.
        const auto active = outputCoordinator_ ? outputCoordinator_->activeDeviceUID() : std::nullopt;
        try {
            if (active) {
                hop(inputQueue, [&] { input.setMonitoring(InputMonitoring::on, active); });
            } else {
                switchOff();
            }
        } catch (...) {
            failure = std::current_exception();
        }
    } else {
        return;
    }
    if (!failure) {
        return;
    }
    // Reattaching failed, so monitoring is switched off as a last step; otherwise it could remain
    // tied to the previous output.
    try {
        switchOff();
    } catch (...) {
        // The first failure is the one reported.
    }
    emitEvent(EngineEvent::error("Input monitoring stopped: " + localizedDescription(failure)));
}

// MARK: - Status broadcast and inventory

void EngineService::broadcastStatus() {
    // Runs on the control queue inside the status command. The reply to that command carries only
    // the input state; these events give every subscriber both routes, monitoring and permissions.
    emitEvent(stateEvent(*inputCoordinator_, inputCoordinator_->direction()));
    if (outputCoordinator_) {
        emitEvent(stateEvent(*outputCoordinator_, outputCoordinator_->direction()));
    }
    auto& input = *inputCoordinator_;
    emitEvent(EngineEvent::monitoring(hop(*input.controlQueue(), [&] { return input.monitoring(); })));
    emitEvent(EngineEvent::permissions(permissions_->snapshot()));
}

void EngineService::refreshInventory() {
    {
        // Test and set under one lock, so of several status commands in quick succession only one
        // schedules a refresh. The others return, as the running refresh serves them too.
        const std::lock_guard guard{inventoryStateLock_};
        if (inventoryInFlight_) {
            return;
        }
        inventoryInFlight_ = true;
    }
    // Used only when scheduling itself fails. Without it the flag would stay set and every later
    // refresh would return early.
    const auto finished = [this] {
        const std::lock_guard guard{inventoryStateLock_};
        inventoryInFlight_ = false;
    };
    try {
        // A separate queue, so that listing devices and components does not hold up commands on
        // the control queue.
        inventoryQueue_->async([weak = weak_from_this()] {
            const auto service = weak.lock();
            if (!service) {
                return;
            }
            try {
                service->publishInventory();
            } catch (...) {
                // What was published stays published; the flag must clear so that a later status refreshes.
            }
            // Placed after the catch, so the flag clears whether or not publishing failed.
            const std::lock_guard guard{service->inventoryStateLock_};
            service->inventoryInFlight_ = false;
        });
    } catch (...) {
        finished();
        throw;
    }
}

void EngineService::publishInventory() {
    // Runs on the inventory queue. Events go out as each part is ready: devices for each
    // direction, then components, then counters. An exception from the device listing or the
    // counters skips what follows it.
    for (const auto direction : allAudioDirections) {
        publishDevices(direction);
    }
    for (const auto direction : allAudioDirections) {
        publishComponents(direction);
    }
    for (const auto& coordinator : {inputCoordinator_, outputCoordinator_}) {
        if (coordinator) {
            const auto counters = coordinator->counters();
            emitEvent(EngineEvent::counters(coordinator->direction(), counters.rendered, counters.underruns,
                                            counters.errors));
        }
    }
}

void EngineService::publishDevices(AudioDirection direction) {
    auto devices = inventoryProvider_->devices(direction);
    keepFirst(devices, maximumListedDevices);
    // The product's own virtual device must not be offered as a physical choice, since the route
    // would then feed itself. Comparing the sizes before and after tells whether one was removed,
    // which is reported once per direction.
    const auto& virtualEndpoints = BrumeVirtualEndpointUIDs::all();
    const auto listed = devices.size();
    std::erase_if(devices, [&](const AudioDeviceIdentity& device) { return virtualEndpoints.contains(device.uid()); });
    if (devices.size() != listed) {
        emitEvent(EngineEvent::error("Brume virtual endpoints are not selectable."));
    }
    emitEvent(EngineEvent::devices(direction, std::move(devices)));
}

void EngineService::publishComponents(AudioDirection direction) {
    std::vector<AUComponentDescriptor> components;
    // Caught here and not in publishInventory, so one direction's failure still lets the other
    // direction and the counters go out.
    try {
        components = componentCatalog_->components(direction, componentChannels);
    } catch (...) {
        components.clear();  // a listing failure is an empty list, not an error
    }
    keepFirst(components, maximumListedComponents);
    emitEvent(EngineEvent::components(direction, std::move(components)));
}

// MARK: - Clients

void EngineService::clientConnected(const UUID& client) {
    // The control queue guards clients_. A client that connects twice is inserted once and changes
    // nothing; with clients A and B, only A's arrival switches the sessions on.
    hop(*controlQueue_, [&] {
        // Only the first client switches the sessions on.
        if (!clients_.insert(client).second || clients_.size() != 1) {
            return;
        }
        inputCoordinator_->setSessionState(RouteSessionState::active);
        if (outputCoordinator_) {
            outputCoordinator_->setSessionState(RouteSessionState::active);
        }
    });
}

void EngineService::clientDisconnected(const UUID& client) {
    hop(*controlQueue_, [&] {
        // An unknown client is ignored, so a repeated disconnect cannot switch the sessions off a
        // second time. With A and B connected, A's departure leaves B in the set and nothing
        // changes until B goes.
        if (clients_.erase(client) == 0 || !clients_.empty()) {
            return;
        }
        inputCoordinator_->setSessionState(RouteSessionState::inactive);
        if (outputCoordinator_) {
            outputCoordinator_->setSessionState(RouteSessionState::inactive);
        }
        // Editor windows belong to the connected clients' session, so the last departure closes
        // them; they come after the session switch.
        audioUnitEditorHost_->closeAll();
    });
}

}  // namespace brume
