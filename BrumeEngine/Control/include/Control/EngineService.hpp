// EngineService: the hub between the control protocol and the engine's working parts.
//
// Commands: send() takes one of 64 command slots without waiting (queueFull when none is free) and runs
// the command on the serial control queue against the route coordinators, the meters, the client watcher,
// the editor host and the permission provider; each command gets exactly one reply, and its slot comes
// back after the reply on every path.
//
// Events: everything else the engine reports leaves through emit(), from whatever thread produced it: to
// the in-process event handler, then to every registered sink, on the emitting thread and outside every
// lock. After an output-route state or devices event, a follow-up on the control queue keeps input
// monitoring and the output meter on the output route's device.
//
// Clients: clientConnected/clientDisconnected switch both route sessions on the 0 <-> 1 transitions.
//
// Threads. controlQueue runs admitted commands, the client bookkeeping and the follow-ups; inventoryQueue
// runs inventory refreshes. The control queue hops synchronously into the coordinators' queues, never the
// other way round. Every handler that a collaborator keeps points back at the service weakly and does
// nothing once the service is gone.
#pragma once

#include <Control/AUComponentListing.hpp>
#include <Control/AudioClientWatcher.hpp>
#include <Control/EngineServiceProtocol.hpp>
#include <Control/EnginePermissionProviding.hpp>
#include <Control/OutputMetering.hpp>
#include <Control/RouteCoordinating.hpp>
#include <Control/RouteLevelMetering.hpp>

#include <Hosting/AudioUnitEditorHosting.hpp>

#include <Protocol/EngineCommand.hpp>

#include <Routing/PhysicalDeviceInventoryProvider.hpp>

#include <BrumeCore/UUID.hpp>

#include <Dispatch/Queue.hpp>
#include <Dispatch/Semaphore.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brume {

class EngineService final : public EngineServiceProtocol, public std::enable_shared_from_this<EngineService> {
public:
    static constexpr long commandSlots = 64;
    static constexpr std::size_t maximumEventSinks = 64;
    static constexpr std::string_view controlQueueLabel = "com.northfen.Brume.engine-control";
    static constexpr std::string_view inventoryQueueLabel = "com.northfen.Brume.inventory";

    // How start-up builds the meters: each receives the service's weak forwarder to emit as its handler.
    using OutputMeterMaker = std::function<std::shared_ptr<OutputMetering>(EngineEventHandler handler)>;
    using RouteMeterMaker = std::function<std::shared_ptr<RouteLevelMetering>(
        std::vector<std::shared_ptr<RouteCoordinating>> routes, EngineEventHandler handler)>;

    // Binds the event handler of the input coordinator, then of the output coordinator when there is one,
    // to the weak forwarder. `outputCoordinator` may be null: commands for output are then refused.
    static std::shared_ptr<EngineService> create(std::shared_ptr<RouteCoordinating> inputCoordinator,
                                                 std::shared_ptr<RouteCoordinating> outputCoordinator,
                                                 std::shared_ptr<const AUComponentListing> componentCatalog,
                                                 std::shared_ptr<AudioUnitEditorHosting> audioUnitEditorHost,
                                                 std::shared_ptr<PhysicalDeviceInventoryProvider> inventoryProvider,
                                                 std::shared_ptr<EnginePermissionProviding> permissions);

    EngineService(const EngineService&) = delete;
    EngineService& operator=(const EngineService&) = delete;

    // MARK: EngineServiceProtocol

    void send(EngineCommandEnvelope envelope, EngineCommandReply reply) override;
    void setEventHandler(EngineEventHandler handler) override;
    void setEventHandler(EngineEventHandler handler, std::function<void(std::exception_ptr)> completion) override;

    // MARK: Collaborators that hold a handler back into the service; each replaces an earlier one.

    // On the control queue.
    void installOutputMeter(const OutputMeterMaker& make);
    // Hops synchronously onto the control queue itself: not from the control queue. The routes are the
    // input coordinator, then the output coordinator when there is one.
    void installRouteMeter(const RouteMeterMaker& make);
    // On the control queue: a new watcher over clientNames.
    void installClientWatcher();

    // MARK: Stopping

    // Synchronously on the control queue: every command admitted from now on is answered disconnected
    // (its slot given back); then both coordinators stop. Not from the control queue.
    void stop();
    // Synchronously on the control queue: commands run again. Not from the control queue.
    void resume();

    // The coordinator of that direction; throws commandRejected("direction unavailable").
    std::shared_ptr<RouteCoordinating> coordinator(AudioDirection direction) const;

    // MARK: Event fan-out

    // Any thread.
    void emit(const EngineEventEnvelope& envelope);
    // A handler that holds the service weakly and passes each envelope to emit.
    EngineEventHandler weakForwarder();
    // A new UUID for the sink, or none when 64 sinks are registered. Any thread.
    std::optional<UUID> addSink(EngineEventSink sink);
    // Any thread; an unknown UUID is ignored. A sink removed while an event is on its way may still
    // receive that one event.
    void removeSink(const UUID& identifier);

    // MARK: Clients (called by the listener; each hops synchronously onto the control queue)

    void clientConnected(const UUID& client);
    void clientDisconnected(const UUID& client);

    const std::shared_ptr<platform::dispatch::Queue>& controlQueue() const noexcept { return controlQueue_; }
    const std::shared_ptr<platform::dispatch::Queue>& inventoryQueue() const noexcept { return inventoryQueue_; }

private:
    struct Private {};

public:
    EngineService(Private, std::shared_ptr<RouteCoordinating> inputCoordinator,
                  std::shared_ptr<RouteCoordinating> outputCoordinator,
                  std::shared_ptr<const AUComponentListing> componentCatalog,
                  std::shared_ptr<AudioUnitEditorHosting> audioUnitEditorHost,
                  std::shared_ptr<PhysicalDeviceInventoryProvider> inventoryProvider,
                  std::shared_ptr<EnginePermissionProviding> permissions);

private:
    class CommandSlot;

    // Control queue.
    static void perform(const std::weak_ptr<EngineService>& weak, std::shared_ptr<CommandSlot> slot,
                        const EngineCommandEnvelope& envelope, const EngineCommandReply& reply);
    EngineEvent execute(const EngineCommand& command);
    EngineEvent stateEvent(RouteCoordinating& coordinator, AudioDirection direction);
    void outputRouteChanged(const EngineEventEnvelope& envelope);
    void followOutputRoute(const EngineEvent& event);
    void broadcastStatus();
    void refreshInventory();

    // Inventory queue.
    void publishInventory();
    void publishDevices(AudioDirection direction);
    void publishComponents(AudioDirection direction);

    // The handlers given to the editor host and the permission provider, each holding the service weakly.
    AudioUnitEditorHosting::StateHandler audioUnitStateEmitter();
    AudioUnitEditorHosting::ErrorHandler editorErrorEmitter();
    std::function<void()> permissionsEmitter();
    void emitEvent(EngineEvent event);

    // Control queue only.
    std::shared_ptr<OutputMetering> outputMeter_;
    std::shared_ptr<RouteLevelMetering> routeMeter_;
    std::shared_ptr<AudioClientWatcher> clientWatcher_;

    const std::shared_ptr<RouteCoordinating> inputCoordinator_;
    const std::shared_ptr<RouteCoordinating> outputCoordinator_;
    const std::shared_ptr<const AUComponentListing> componentCatalog_;
    const std::shared_ptr<AudioUnitEditorHosting> audioUnitEditorHost_;
    const std::shared_ptr<PhysicalDeviceInventoryProvider> inventoryProvider_;
    const std::shared_ptr<EnginePermissionProviding> permissions_;
    const std::shared_ptr<platform::dispatch::Queue> controlQueue_;
    const std::shared_ptr<platform::dispatch::Queue> inventoryQueue_;

    std::mutex inventoryStateLock_;
    bool inventoryInFlight_ = false;  // guarded by inventoryStateLock_

    platform::dispatch::Semaphore queueSlots_{commandSlots};

    std::mutex sinkLock_;
    std::mutex eventHandlerLock_;
    std::map<UUID, std::shared_ptr<const EngineEventSink>> eventSinks_;  // guarded by sinkLock_

    // Control queue only.
    bool stopped_ = false;
    std::set<UUID> clients_;

    std::shared_ptr<const EngineEventHandler> eventHandlerStorage_;  // guarded by eventHandlerLock_
};

}  // namespace brume
