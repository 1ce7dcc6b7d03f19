// A listener on a service name: the socket "<name>.sock" in the service directory, guarded by the lock
// file "<name>.lock" so that one listener at a time (in any process of the user) holds a name. Making
// the listener claims the name, removes a stale socket left by a listener that died, and binds a fresh
// socket (mode 0600) that clients may connect to at once; they wait until resume(). Nothing is accepted
// before a code-signing requirement is set.
//
// Every accepted peer is checked before a byte of it is read: it must run with this process's user id,
// be alive through the check, and run an executable that is still on disk and carries a code identity
// satisfying the requirement. A peer that fails is closed silently and never reaches the delegate. The
// delegate then decides on the listener's thread, which serves one peer at a time.
#pragma once

#include <XPC/Connection.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace platform::xpc {

class Listener;

class ListenerDelegate {
public:
    virtual ~ListenerDelegate() = default;
    // On the listener's thread, with a connection that is not yet resumed. Configure and resume it, and
    // answer true to keep it; answering false invalidates it.
    virtual bool shouldAcceptNewConnection(Listener& listener, const std::shared_ptr<Connection>& connection) = 0;
};

// A service name held by this process before its listener exists, so a second instance of a program
// can learn early that the name is taken. A listener made for the same name in this process takes the
// claim over; the name is free again when the claim and its listener are gone.
class ServiceClaim {
public:
    // Throws ServiceError: invalid name, unsafe directory, name in use.
    static std::shared_ptr<ServiceClaim> acquire(std::string serviceName);

    ~ServiceClaim();
    ServiceClaim(const ServiceClaim&) = delete;
    ServiceClaim& operator=(const ServiceClaim&) = delete;

    const std::string& serviceName() const noexcept;

    struct State;

private:
    struct Private {};

public:
    ServiceClaim(Private, std::shared_ptr<State> state);

private:
    friend class Listener;
    std::shared_ptr<State> state_;
};

class Listener {
public:
    // Claims the name (or takes over this process's claim) and binds its socket. Throws ServiceError:
    // invalid name, unsafe directory, name in use, a failed system call. Accepted connections get
    // `options`.
    static std::shared_ptr<Listener> create(std::string serviceName, ConnectionOptions options = {});
    // Invalidates.
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    const std::string& serviceName() const noexcept;

    // Held weakly.
    void setDelegate(std::weak_ptr<ListenerDelegate> delegate);
    // The requirement every peer must satisfy, e.g.
    //   anchor apple generic and identifier "com.example.app" and certificate leaf[subject.OU] = "TEAM012345"
    // Throws ServiceError::invalidRequirement for a text the stand-in cannot check.
    void setConnectionCodeSigningRequirement(std::string_view requirement);

    // Starts accepting. Throws ServiceError: no requirement set, or the listener was invalidated.
    void resume();
    // Stops accepting, removes the socket and gives the name back; connections already accepted stay
    // open. Any thread (the delegate's included), idempotent.
    void invalidate();

    struct State;

private:
    struct Private {};

public:
    Listener(Private, std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform::xpc
