// EngineControlClient: a control client of the engine over its XPC service. It sends command envelopes
// and waits for each reply with a timeout, subscribes to the engine's events, and closes. The engine
// admits it only when the executable carries the control application's identity.
//
// Threads: send and subscribe wait on the calling thread (not on a handler's thread of this client);
// event handlers and the disconnection handler run on the connection's threads, events in the order the
// engine sent them.
#pragma once

#include <BrumeCtl/EngineControlError.hpp>

#include <Protocol/EngineCommandEnvelope.hpp>
#include <Protocol/EngineEventEnvelope.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brume {

class EngineControlClient {
public:
    using Timeout = std::chrono::nanoseconds;
    static constexpr Timeout defaultTimeout = std::chrono::seconds(10);

    // Connects to the engine's service in the platform's service directory; a missing engine shows at the
    // first call. `disconnected` runs once when the connection ends other than through close() (the
    // engine went away, refused this client, or was never there).
    explicit EngineControlClient(std::function<void()> disconnected = {});
    EngineControlClient(std::string serviceName, std::function<void()> disconnected);
    // Closes.
    ~EngineControlClient();
    EngineControlClient(const EngineControlClient&) = delete;
    EngineControlClient& operator=(const EngineControlClient&) = delete;

    // Sends one command and waits for its reply. Throws EngineControlError: the engine's error object;
    // or, made here, `timeout` when no reply came in time, `disconnected` when the connection is gone,
    // the protocol's refusal of a command that cannot be written, an unreadable reply.
    EngineEventEnvelope send(const EngineCommandEnvelope& command, Timeout timeout = defaultTimeout);

    // Subscribes to every event the engine broadcasts: each is decoded and handed to `onEvent`; one that
    // cannot be read goes to `onUnreadable` (or is dropped without it). Subscribing again replaces the
    // earlier handlers. Throws EngineControlError as send does (`sinkCapacity` when the engine holds as
    // many subscribers as it takes).
    void subscribe(std::function<void(const EngineEventEnvelope&)> onEvent,
                   std::function<void(const EngineControlError&)> onUnreadable = {}, Timeout timeout = defaultTimeout);

    // Ends the connection; later calls fail with `disconnected`. Idempotent.
    void close();

    // Why the connection ended, as the platform says (no engine listening, refused, gone); none while it
    // is open or after close().
    std::optional<std::string> disconnectionReason() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace brume
