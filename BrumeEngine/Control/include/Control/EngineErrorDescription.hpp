// The localized description of an error that answers a command or fails a follow-up: the user-facing text
// of the engine's error types, the plain text of any other exception.
//
// Error types with a user-facing text of their own are listed in the source; the routing subsystem's
// errors join that list when the service is built over it.
#pragma once

#include <exception>
#include <string>

namespace brume {

std::string localizedDescription(const std::exception_ptr& error);

}  // namespace brume
