// Interfaces: the methods an exported object answers, by selector. A method takes a fixed list of
// arguments (data, a remote object, an error) and either is one-way or has a reply with its own list
// (data and errors only). A remote-object argument names the interface of the object passed, so the
// receiver gets a proxy it can call. Both ends check every message against the interface: the sender
// refuses a call that does not fit it, the receiver closes a connection whose peer sends one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::xpc {

class Interface;

// One argument or reply position.
struct Slot {
    enum class Kind : std::uint8_t { data = 1, object = 2, error = 3 };

    Kind kind;
    // Whether nil may stand in this position.
    bool optional = false;
    // For an object argument: the interface of the object passed (see Interface::setInterface).
    std::shared_ptr<const Interface> interface;

    static Slot data(bool optional = false) { return {Kind::data, optional, nullptr}; }
    static Slot error(bool optional = true) { return {Kind::error, optional, nullptr}; }
    static Slot object(bool optional = false) { return {Kind::object, optional, nullptr}; }
};

struct Method {
    std::string selector;
    std::vector<Slot> arguments;
    // None for a one-way method.
    std::optional<std::vector<Slot>> reply;

    static Method oneWay(std::string selector, std::vector<Slot> arguments) {
        return {std::move(selector), std::move(arguments), std::nullopt};
    }
    static Method withReply(std::string selector, std::vector<Slot> arguments, std::vector<Slot> reply) {
        return {std::move(selector), std::move(arguments), std::move(reply)};
    }
};

// A value: copy it to configure a connection; a connection keeps its own immutable copy.
class Interface {
public:
    static constexpr std::size_t maximumSlots = 16;
    static constexpr std::size_t maximumSelectorBytes = 1024;

    // Throws std::invalid_argument for an empty or over-long selector, a duplicate selector, more than
    // `maximumSlots` arguments or reply values, or an object slot in a reply.
    Interface(std::string name, std::vector<Method> methods);

    const std::string& name() const noexcept { return name_; }
    const std::vector<Method>& methods() const noexcept { return methods_; }
    // The method for `selector`, or null.
    const Method* method(std::string_view selector) const noexcept;

    // Declares the interface of the object passed as argument `index` of `selector` (an object slot).
    // Throws std::invalid_argument when there is no such method or the slot is not an object.
    void setInterface(const Interface& argumentInterface, std::string_view selector, std::size_t index);

    // True when every object slot, in this interface and in those it names, has an interface.
    bool isComplete() const noexcept;

private:
    std::string name_;
    std::vector<Method> methods_;
};

}  // namespace platform::xpc
