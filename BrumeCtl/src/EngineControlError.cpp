// EngineControlError: error objects as the client hands them on.
#include <BrumeCtl/EngineControlError.hpp>

#include <utility>

namespace brume {

// Brings errors from engine replies and from unreadable messages into one form: a domain, a code
// and a text. The constructor builds what_ from the members, as its parameters are already moved
// from, so what_ must be declared after them.
EngineControlError::EngineControlError(std::string domain, std::int64_t code, std::string description)
    : domain_(std::move(domain)),
      code_(code),
      description_(std::move(description)),
      what_(description_ + " (" + domain_ + " " + std::to_string(code_) + ")") {}

EngineControlError EngineControlError::from(const EngineProtocolError& error) {
    return EngineControlError(std::string(EngineProtocolError::errorDomain), error.errorCode(), error.description());
}

EngineControlError EngineControlError::unreadableMessage(std::string_view problem) {
    return EngineControlError(std::string(clientErrorDomain), 1,
                              "The engine sent a message that could not be read: " + std::string(problem));
}

// The domain is checked before the code: code 1 in domain "BrumeEngine" is in range but gives
// nullopt. sinkCapacity is the upper bound, so a case added after it must replace it here.
std::optional<EngineProtocolError::Case> EngineControlError::protocolCase() const noexcept {
    if (domain_ != EngineProtocolError::errorDomain || code_ < 0 ||
        code_ > static_cast<std::int64_t>(EngineProtocolError::Case::sinkCapacity)) {
        return std::nullopt;
    }
    return static_cast<EngineProtocolError::Case>(code_);
}

}  // namespace brume
