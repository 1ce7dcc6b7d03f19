// The XPC reply forms of a command's outcome.
#include <Control/EngineReplyForm.hpp>

#include <Control/EngineErrorDescription.hpp>

#include <Protocol/EngineProtocolLimits.hpp>
#include <Protocol/LeadingCharacters.hpp>

namespace brume {

// Turns any failure into its user-facing text, cut to the protocol's message limit so that a long
// text still fits a reply.
EngineServiceError serviceError(const std::exception_ptr& error) {
    constexpr auto limit = static_cast<std::size_t>(EngineProtocolLimits::maximumMessageCharacters);
    return {leadingCharacters(localizedDescription(error), limit)};
}

// Exactly one of the two fields is set: the event's JSON bytes or the error. An envelope that
// fails to encode also becomes an error reply.
EngineXPCReply xpcReply(const EngineCommandOutcome& outcome) {
    if (const auto* failure = std::get_if<std::exception_ptr>(&outcome)) {
        return {std::nullopt, serviceError(*failure)};
    }
    try {
        return {std::get<EngineEventEnvelope>(outcome).toJsonBytes(), std::nullopt};
    } catch (const std::exception& failure) {
        return {std::nullopt, EngineProtocolError::encodingFailure(failure.what())};
    }
}

}  // namespace brume
