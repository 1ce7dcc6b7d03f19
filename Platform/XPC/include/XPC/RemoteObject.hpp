// The sending side: a proxy of an object the peer exported (the peer's root object, or an object it
// passed as an argument). Calls never block: they are framed and queued on the connection, so messages
// sent from one thread leave in the order they were sent, whatever other threads send meanwhile.
#pragma once

#include <XPC/Interface.hpp>
#include <XPC/Value.hpp>

#include <Dispatch/Time.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::xpc {

namespace detail {
class ConnectionCore;
}

// Runs exactly once per call: with the reply's values (fitting the method's reply), or with no values
// and an error of connectionErrorDomain when the call failed (interrupted, invalidated, timed out, not
// answered, too large). It runs on the connection's reading thread for a reply and on the connection's
// handler queue otherwise, never inside the call that sent the message.
using ReplyHandler = std::function<void(std::vector<Value> values, std::optional<Error> failure)>;

// What a waiting call gets: the reply's values, or the failure (as a ReplyHandler would).
struct ReplyResult {
    std::vector<Value> values;
    std::optional<Error> failure;
};

class RemoteObject {
public:
    // A one-way message. Throws std::invalid_argument when the interface has no such one-way method or the
    // arguments do not fit it. Dropped once the connection is invalidated.
    void invoke(std::string_view selector, std::vector<Value> arguments);
    // A message with a reply; `timeout` on the host clock (virtual in manual time). Same refusals.
    void invoke(std::string_view selector, std::vector<Value> arguments, ReplyHandler handler,
                std::optional<dispatch::Duration> timeout = std::nullopt);

    // The same, waiting for the answer on the calling thread: for clients that send a command and wait.
    // It spins for a few microseconds before it sleeps, since the answer usually comes that soon. Not on
    // the connection's reading thread or handler queue (std::logic_error), where the answer could never
    // arrive.
    ReplyResult invokeAndWait(std::string_view selector, std::vector<Value> arguments,
                              std::optional<dispatch::Duration> timeout = std::nullopt);

    const Interface& interface() const noexcept { return *interface_; }

    // Tells the peer it may let go of the object (not for the root object).
    ~RemoteObject();
    RemoteObject(const RemoteObject&) = delete;
    RemoteObject& operator=(const RemoteObject&) = delete;

private:
    struct Private {};

public:
    RemoteObject(Private, std::shared_ptr<detail::ConnectionCore> connection, std::uint64_t target,
                 std::shared_ptr<const Interface> interface);

private:
    friend class detail::ConnectionCore;

    std::shared_ptr<detail::ConnectionCore> connection_;
    std::uint64_t target_;
    std::shared_ptr<const Interface> interface_;
};

}  // namespace platform::xpc
