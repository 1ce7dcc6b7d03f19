// EngineControlError: how a control client learns that a command or a subscription failed, always as an
// error object: the one the engine answered with (domain, code, description, whole), or one the client
// makes itself when the engine does not answer in time, is gone, or sends what cannot be read.
#pragma once

#include <Protocol/EngineProtocolError.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace brume {

class EngineControlError : public std::exception {
public:
    // The client's own domain: a message of the engine that could not be read (code 1).
    static constexpr std::string_view clientErrorDomain = "BrumeCtl.EngineControlClient";

    EngineControlError(std::string domain, std::int64_t code, std::string description);
    // The error object that the engine makes from a protocol error (its standard bridging).
    static EngineControlError from(const EngineProtocolError& error);
    // An engine message that could not be read, with the reader's plain textual form.
    static EngineControlError unreadableMessage(std::string_view problem);

    const std::string& domain() const noexcept { return domain_; }
    std::int64_t code() const noexcept { return code_; }
    const std::string& description() const noexcept { return description_; }
    // The protocol error's case when the error object is one.
    std::optional<EngineProtocolError::Case> protocolCase() const noexcept;

    // "<description> (<domain> <code>)".
    const char* what() const noexcept override { return what_.c_str(); }

private:
    std::string domain_;
    std::int64_t code_;
    std::string description_;
    std::string what_;
};

}  // namespace brume
