// Interface checks at construction and look-up by selector.
#include <XPC/Interface.hpp>

#include <stdexcept>

namespace platform::xpc {

// Checks a list of methods when an interface is built, finds them by selector and attaches
// interfaces to their object arguments. An object slot may start without an interface:
// setInterface fills it and isComplete tells whether any is still open, nested ones included.
// Misuse throws std::invalid_argument, while a failed look-up returns null.
Interface::Interface(std::string name, std::vector<Method> methods) : name_(std::move(name)), methods_(std::move(methods)) {
    for (std::size_t i = 0; i < methods_.size(); ++i) {
        const Method& method = methods_[i];
        if (method.selector.empty() || method.selector.size() > maximumSelectorBytes) {
            throw std::invalid_argument("the interface " + name_ + " has an empty or over-long selector");
        }
        // Comparing with the earlier methods only is enough to meet each pair once.
        for (std::size_t j = 0; j < i; ++j) {
            if (methods_[j].selector == method.selector) {
                throw std::invalid_argument("the interface " + name_ + " declares " + method.selector + " twice");
            }
        }
        if (method.arguments.size() > maximumSlots || (method.reply && method.reply->size() > maximumSlots)) {
            throw std::invalid_argument(method.selector + " has more than " + std::to_string(maximumSlots) + " values");
        }
        if (method.reply) {
            for (const Slot& slot : *method.reply) {
                if (slot.kind == Slot::Kind::object) {
                    throw std::invalid_argument(method.selector + " cannot reply with an object");
                }
            }
        }
    }
}

// The pointer refers into methods_, so it is valid only while this interface lives.
const Method* Interface::method(std::string_view selector) const noexcept {
    for (const Method& method : methods_) {
        if (method.selector == selector) {
            return &method;
        }
    }
    return nullptr;
}

void Interface::setInterface(const Interface& argumentInterface, std::string_view selector, std::size_t index) {
    for (Method& method : methods_) {
        if (method.selector == selector) {
            if (index >= method.arguments.size() || method.arguments[index].kind != Slot::Kind::object) {
                throw std::invalid_argument("argument " + std::to_string(index) + " of " + method.selector +
                                            " is not an object");
            }
            // Stores a copy, so later changes to the caller's interface do not reach this slot:
            // fill in the inner interface before attaching it.
            method.arguments[index].interface = std::make_shared<const Interface>(argumentInterface);
            return;
        }
    }
    throw std::invalid_argument("the interface " + name_ + " has no method " + std::string(selector));
}

// Looks at arguments only, as the constructor refuses objects in replies. An interface without
// object arguments is complete.
bool Interface::isComplete() const noexcept {
    for (const Method& method : methods_) {
        for (const Slot& slot : method.arguments) {
            if (slot.kind == Slot::Kind::object && (!slot.interface || !slot.interface->isComplete())) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace platform::xpc
