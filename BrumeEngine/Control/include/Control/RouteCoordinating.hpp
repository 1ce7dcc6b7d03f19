// RouteCoordinating: what the engine service needs of a route coordinator, one per direction. The route
// coordinator of the routing subsystem implements it.
//
// Threads. Each coordinator owns a serial control queue (controlQueue()). The operations marked "hops"
// reach it themselves: state() and activeDeviceUID() read inline when the caller already runs on that
// queue and otherwise hop synchronously; the others always hop synchronously and so must not be called
// from it. setMonitoring() and monitoring() do not hop: the caller runs them on controlQueue(). A
// coordinator's queue never waits for the service's queue.
//
// Failures are thrown (the routing errors, EngineProtocolError for the monitoring precondition); a
// coordinator's own messages are its errors' localized descriptions.
#pragma once

#include <Control/EngineEventHandler.hpp>
#include <Control/RouteCounterSnapshot.hpp>
#include <Control/RouteSessionState.hpp>

#include <Protocol/InputMonitoring.hpp>

#include <BrumeCore/AudioDirection.hpp>
#include <BrumeCore/RouteState.hpp>
#include <BrumeCore/RouteTransaction.hpp>
#include <BrumeCore/UUID.hpp>

#include <Dispatch/Queue.hpp>

#include <memory>
#include <optional>
#include <string>

namespace brume {

// One live plug-in instance of a route's chain, for its editor window; defined by the routing subsystem.
// The service only hands it from the coordinator to the editor host.
struct LiveAudioUnitHandle;

class RouteCoordinating {
public:
    virtual ~RouteCoordinating() = default;

    // Fixed; any thread.
    virtual AudioDirection direction() const = 0;
    // Where the coordinator's events go (empty: nowhere). Any thread.
    virtual void setEventHandler(EngineEventHandler handler) = 0;
    // The coordinator's serial control queue.
    virtual const std::shared_ptr<platform::dispatch::Queue>& controlQueue() const = 0;

    // Hops (inline on controlQueue()).
    virtual RouteState state() = 0;
    virtual std::optional<std::string> activeDeviceUID() = 0;

    // Hop synchronously; throw what the command raises.
    virtual void apply(const RouteTransaction& transaction) = 0;
    virtual void setBypassed(bool bypassed, const std::string& expectedActiveUID) = 0;
    virtual std::shared_ptr<LiveAudioUnitHandle> liveAudioUnit(const UUID& nodeID,
                                                               const std::string& expectedActiveUID) = 0;
    virtual void stop() = 0;
    virtual RouteCounterSnapshot counters() = 0;
    // The service's session switch: active when the first client connects, inactive when the last leaves.
    // Failures on the way are the coordinator's to drop.
    virtual void setSessionState(RouteSessionState state) = 0;

    // On controlQueue() only (the caller hops). setMonitoring throws what it raises; monitoring never fails.
    virtual void setMonitoring(InputMonitoring monitoring, const std::optional<std::string>& outputUID) = 0;
    virtual InputMonitoring monitoring() = 0;
};

}  // namespace brume
