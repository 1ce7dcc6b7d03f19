// The localized description of an error that answers a command or fails a follow-up: the user-facing text
// of the engine's error types, the plain text of any other exception.
//
// Error types with a user-facing text of their own (the protocol's, the routing subsystem's, the preset
// store's) are listed in the source; what() of those is a case name, never shown to a user.
#pragma once

#include <exception>
#include <string>

namespace brume {

std::string localizedDescription(const std::exception_ptr& error);

}  // namespace brume
