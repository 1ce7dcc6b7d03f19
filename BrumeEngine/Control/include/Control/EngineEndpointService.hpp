// EngineEndpointService: what the XPC endpoint (EngineServiceListener, EngineXPCBridge) needs of the engine
// service: command admission with a reply, the sink registry, and the client bookkeeping. The engine
// service implements it; the endpoint holds it strongly and knows nothing else of the service.
#pragma once

#include <Protocol/EngineCommandEnvelope.hpp>
#include <Protocol/EngineEventEnvelope.hpp>

#include <BrumeCore/UUID.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace brume {

// A subscriber: takes one event. Called on the emitting thread, outside every lock, possibly from several
// threads at once.
using EngineEventSink = std::function<void(const EngineEventEnvelope& envelope)>;

// A command that failed: the error as it was thrown (for callers in the process) and its description
// text, the localized description that the XPC reply carries (cut there to 4096 characters).
struct EngineCommandFailure {
    std::exception_ptr error;
    std::string description;
};

// The one outcome of a command: the reply event, or the failure.
using EngineCommandOutcome = std::variant<EngineEventEnvelope, EngineCommandFailure>;
using EngineCommandReply = std::function<void(EngineCommandOutcome outcome)>;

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
};

}  // namespace brume
