// EngineCommandOutcome: what a command's reply handler receives, exactly once: the reply event envelope
// or the error that answers the command (an EngineProtocolError of the service, or whatever the command's
// work threw).
#pragma once

#include <Protocol/EngineEventEnvelope.hpp>

#include <exception>
#include <functional>
#include <variant>

namespace brume {

using EngineCommandOutcome = std::variant<EngineEventEnvelope, std::exception_ptr>;
using EngineCommandReply = std::function<void(EngineCommandOutcome)>;

}  // namespace brume
