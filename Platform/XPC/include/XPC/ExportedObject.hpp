// The receiving side of a connection: an exported object answers the messages of its interface. The
// connection calls it on its reading thread, one message at a time in arrival order; a method with a
// reply gets a Reply to call once, from any thread, now or later.
#pragma once

#include <XPC/Interface.hpp>
#include <XPC/Value.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform::xpc {

namespace detail {
class ReplyState;
}

// One received message. Object arguments arrive as RemoteObject proxies.
class Invocation {
public:
    Invocation(std::string selector, std::vector<Value> arguments)
        : selector_(std::move(selector)), arguments_(std::move(arguments)) {}

    const std::string& selector() const noexcept { return selector_; }
    const std::vector<Value>& arguments() const noexcept { return arguments_; }
    std::vector<Value>& arguments() noexcept { return arguments_; }

private:
    std::string selector_;
    std::vector<Value> arguments_;
};

// The reply of one received message. Copies share one reply: the first call sends it, later calls do
// nothing. When the last copy goes without a call, the caller is told that no reply came
// (ConnectionErrorCode::noReply), so its reply handler still runs exactly once. Empty for a one-way
// method. Any thread; never blocks.
class Reply {
public:
    Reply() = default;
    explicit Reply(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}

    explicit operator bool() const noexcept { return state_ != nullptr; }
    // Throws std::invalid_argument when the values do not fit the method's reply; nothing is sent then.
    void operator()(std::vector<Value> values) const;

private:
    std::shared_ptr<detail::ReplyState> state_;
};

class ExportedObject {
public:
    virtual ~ExportedObject() = default;
    // On the connection's reading thread. An exception that escapes drops the message (and its reply).
    virtual void invoke(Invocation& invocation, Reply reply) = 0;
};

}  // namespace platform::xpc
