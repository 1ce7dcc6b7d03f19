// EngineServiceProtocol: the engine service's interface, in slot order: submitting a command with its
// reply, and setting the single in-process event handler.
#pragma once

#include <Control/EngineCommandOutcome.hpp>
#include <Control/EngineEventHandler.hpp>

#include <Protocol/EngineCommandEnvelope.hpp>

#include <exception>
#include <functional>

namespace brume {

class EngineServiceProtocol {
public:
    virtual ~EngineServiceProtocol() = default;

    // Admits the command without waiting, runs it later on the service's control queue and calls `reply`
    // exactly once with the outcome as it is. Admission refusals are replied before send returns, on the
    // caller's thread. Any thread.
    virtual void send(EngineCommandEnvelope envelope, EngineCommandReply reply) = 0;
    // Replaces the in-process event handler (empty: none), which receives every event before the sinks.
    // Hops synchronously onto the control queue: not from the control queue.
    virtual void setEventHandler(EngineEventHandler handler) = 0;
    // The same, then `completion` with no error.
    virtual void setEventHandler(EngineEventHandler handler, std::function<void(std::exception_ptr)> completion) = 0;
};

}  // namespace brume
