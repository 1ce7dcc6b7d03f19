// The forms in which a command's outcome leaves the engine on the XPC road: the reply block takes
// optional data and an optional error object.
//
//   an event envelope that encodes       its JSON bytes, no error
//   an event envelope that does not      no data; encodingFailure(the encoder's plain text), bridged by
//                                        the platform's standard error bridging with its full text
//   any error of the service             no data; a service error object (domain "BrumeEngine", code 1)
//                                        whose description is the error's, cut to 4096 characters
//
// Command bytes that do not decode and a refused subscription never reach the service: the endpoint
// replies with the bridged EngineProtocolError itself, full text, in the same error slot.
#pragma once

#include <Control/EngineCommandOutcome.hpp>

#include <Protocol/EngineProtocolError.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brume {

// An error object made by the service: one user-information entry, the localized description.
struct EngineServiceError {
    static constexpr std::string_view domain = "BrumeEngine";
    static constexpr std::int64_t code = 1;

    std::string localizedDescription;

    friend bool operator==(const EngineServiceError&, const EngineServiceError&) = default;
};

// The error slot: a service error object, or a protocol error for the platform's standard bridging.
using EngineReplyError = std::variant<EngineServiceError, EngineProtocolError>;

struct EngineXPCReply {
    std::optional<std::string> data;
    std::optional<EngineReplyError> error;
};

// The service error object for an error: its localized description cut to its first 4096 characters
// (user-perceived), never inside one.
EngineServiceError serviceError(const std::exception_ptr& error);

// The XPC reply for an outcome, as in the table above. Any thread.
EngineXPCReply xpcReply(const EngineCommandOutcome& outcome);

}  // namespace brume
