// EngineEndpointService: what the XPC endpoint (EngineServiceListener, EngineXPCBridge) needs of the engine
// service: command admission with a reply, the sink registry, and the client bookkeeping. The listener
// serves EngineService through it; tests put a stand-in of the service behind it.
#pragma once

#include <Control/EngineCommandOutcome.hpp>
#include <Control/EngineEventHandler.hpp>

#include <Protocol/EngineCommandEnvelope.hpp>

#include <BrumeCore/UUID.hpp>

#include <memory>
#include <optional>

namespace brume {

class EngineService;

class EngineEndpointService {
public:
    virtual ~EngineEndpointService() = default;

    // Admits the command without ever blocking the caller and calls `reply` exactly once: at once on the
    // caller's thread for a refusal at admission, on the control queue otherwise. Any thread.
    virtual void send(EngineCommandEnvelope envelope, EngineCommandReply reply) = 0;

    // Registers a sink under a new UUID, or returns none when 64 are registered. Takes the service's sink
    // lock, so the endpoint may hold its own sink lock around it, never the other way round. Any thread.
    virtual std::optional<UUID> addSink(EngineEventSink sink) = 0;
    // Removes and releases the sink registered under `identifier`, if any. Any thread.
    virtual void removeSink(const UUID& identifier) = 0;

    // A control client came or went. Each waits for the control queue, so neither may be called from it;
    // the listener calls them under its own lock. A departure of an unknown client changes nothing.
    virtual void clientConnected(const UUID& client) = 0;
    virtual void clientDisconnected(const UUID& client) = 0;

    // The engine service itself, seen this way.
    static std::shared_ptr<EngineEndpointService> of(std::shared_ptr<EngineService> service);
};

}  // namespace brume
