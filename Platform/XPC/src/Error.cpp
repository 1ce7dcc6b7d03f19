// Error objects of the connection domain, and the texts of the service errors.
#include <XPC/Error.hpp>
#include <XPC/ServiceError.hpp>

#include <cstring>

namespace platform::xpc {

// Builds and recognises errors of the connection domain, and composes the two texts of a
// ServiceError. The constructor assembles the compact form in what_ once, while description()
// writes a full sentence on each call from the same stored fields. Both depend on the case, so a
// new one needs a branch in caseName and in description().
Error makeConnectionError(ConnectionErrorCode code, std::string localizedDescription) {
    return Error(std::string(connectionErrorDomain), static_cast<std::int64_t>(code), std::move(localizedDescription));
}

// Compares the domain as well as the number, because another domain may use the same code for
// something else.
bool isConnectionError(const Error& error, ConnectionErrorCode code) noexcept {
    return error.domain() == connectionErrorDomain && error.code() == static_cast<std::int64_t>(code);
}

namespace {

const char* caseName(ServiceError::Case value) {
    switch (value) {
    case ServiceError::Case::invalidServiceName:
        return "invalidServiceName";
    case ServiceError::Case::unsafeDirectory:
        return "unsafeDirectory";
    case ServiceError::Case::serviceInUse:
        return "serviceInUse";
    case ServiceError::Case::invalidRequirement:
        return "invalidRequirement";
    case ServiceError::Case::noRequirement:
        return "noRequirement";
    case ServiceError::Case::listenerInvalidated:
        return "listenerInvalidated";
    case ServiceError::Case::systemError:
        return "systemError";
    }
    return "unknown";
}

}  // namespace

// The body reads the members, as both strings have been moved out of the parameters. An empty
// detail and a zero errno are left out: systemError with "a.b", "bind" and 13 gives
// "systemError(a.b, bind, errno 13)", serviceInUse with "a.b" alone "serviceInUse(a.b)".
ServiceError::ServiceError(Case value, std::string subject, std::string detail, int systemErrno)
    : case_(value), subject_(std::move(subject)), detail_(std::move(detail)), errno_(systemErrno) {
    what_ = std::string(caseName(case_)) + "(" + subject_;
    if (!detail_.empty()) {
        what_ += ", " + detail_;
    }
    if (errno_ != 0) {
        what_ += ", errno " + std::to_string(errno_);
    }
    what_ += ")";
}

// The sentences add their own full stop after detail_, so a detail is passed without one.
std::string ServiceError::description() const {
    switch (case_) {
    case Case::invalidServiceName:
        return "The service name \"" + subject_ +
               "\" is not valid: use 1 to 64 letters, digits, '.', '-' or '_', not starting with '.'.";
    case Case::unsafeDirectory:
        return "The service directory " + subject_ + " cannot be used: " + detail_ + ".";
    case Case::serviceInUse:
        return "The service " + subject_ + " is already taken by another listener.";
    case Case::invalidRequirement:
        return "The code-signing requirement \"" + subject_ + "\" cannot be checked: " + detail_ + ".";
    case Case::noRequirement:
        return "The listener for " + subject_ + " cannot resume without a code-signing requirement.";
    case Case::listenerInvalidated:
        return "The listener for " + subject_ + " has been invalidated.";
    case Case::systemError:
        return "The service " + subject_ + " failed in " + detail_ + ": " + std::strerror(errno_) + ".";
    }
    return {};
}

}  // namespace platform::xpc
