// A connection to a service, over a Unix-domain stream socket: made by a client for a service name, or
// handed to a listener's delegate for an accepted peer. Configure it (interfaces, exported object,
// handlers), then resume it; it stays open until it is invalidated (by either end, by a malformed
// message from the peer, or when its outbox overflows), and dropping every reference does not close it.
//
// Threads: each resumed connection reads on a thread of its own (exported objects and reply handlers
// run there) and writes from a bounded outbox on another; a sender never waits for the peer. Handlers
// are always posted to the connection's handler queue, never run inside the call that caused them. When
// the peer goes away the interruption handler runs and then the invalidation handler; every other end
// runs the invalidation handler alone. After that the connection lets go of its exported objects and
// handlers. No write raises SIGPIPE.
#pragma once

#include <XPC/Error.hpp>
#include <XPC/ExportedObject.hpp>
#include <XPC/Interface.hpp>
#include <XPC/RemoteObject.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::xpc {

namespace detail {
class ConnectionCore;
}

struct ConnectionOptions {
    // The largest data or error text one message may carry (the protocol's own limit); a frame may exceed
    // it by a fixed allowance for the selector and framing. Larger frames are refused unread.
    std::size_t maximumMessageBytes = 64 * 1024 * 1024;
    // The outbox: frames waiting for the peer to read. Adding a frame while the outbox already holds
    // either bound invalidates the connection (the peer has stopped reading); below them any frame within
    // the size limit is taken.
    std::size_t outboxBytes = 64 * 1024 * 1024;
    std::size_t outboxFrames = 4096;
};

class Connection {
public:
    // A client connection to `serviceName` in the service directory. It connects when resumed; a service
    // that is not there invalidates it, with the reason in invalidationError(). Throws ServiceError for
    // an invalid name.
    static std::shared_ptr<Connection> create(std::string serviceName, ConnectionOptions options = {});

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Configuration, before resume(); any thread. Interfaces must be complete (Interface::isComplete),
    // else std::invalid_argument.
    void setExportedInterface(const Interface& interface);
    void setExportedObject(std::shared_ptr<ExportedObject> object);
    void setRemoteObjectInterface(const Interface& interface);
    void setInterruptionHandler(std::function<void()> handler);
    void setInvalidationHandler(std::function<void()> handler);

    // A proxy of the peer's exported object, with the remote object interface (std::logic_error when none
    // is set). Messages sent before resume() wait in the outbox.
    std::shared_ptr<RemoteObject> remoteObjectProxy();

    // Starts reading (and, for a client, connecting); later calls do nothing. Any thread; returns at once.
    void resume();
    // Closes the connection: pending replies fail, queued messages are dropped, the handlers are posted.
    // Any thread, idempotent.
    void invalidate();

    bool isInvalidated() const;
    // Why the connection ended: none while it is open or when it was invalidated by this end.
    std::optional<Error> invalidationError() const;
    const std::string& serviceName() const noexcept;

    // Made by the stand-in itself.
    explicit Connection(std::shared_ptr<detail::ConnectionCore> core);

private:
    std::shared_ptr<detail::ConnectionCore> core_;
};

}  // namespace platform::xpc
