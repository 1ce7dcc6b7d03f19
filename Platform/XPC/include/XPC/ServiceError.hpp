// The refusals of setting up a service: a bad name, an unsafe socket directory, a name another listener
// holds, a requirement the stand-in cannot read, a listener resumed without one, a failed system call.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace platform::xpc {

class ServiceError : public std::exception {
public:
    enum class Case : std::uint8_t {
        invalidServiceName,
        unsafeDirectory,
        serviceInUse,
        invalidRequirement,
        noRequirement,
        listenerInvalidated,
        systemError,
    };

    // `subject` is the name, path or requirement concerned; `detail` says what is wrong with it (for a
    // system error: the operation), `systemErrno` the errno of a failed call (0 when none).
    ServiceError(Case value, std::string subject, std::string detail = {}, int systemErrno = 0);

    Case kind() const noexcept { return case_; }
    const std::string& subject() const noexcept { return subject_; }
    const std::string& detail() const noexcept { return detail_; }
    int systemErrno() const noexcept { return errno_; }
    // The user-facing text, e.g. "The service com.example.service is already taken by another listener."
    std::string description() const;
    // The case name with its payload, e.g. "serviceInUse(com.example.service)".
    const char* what() const noexcept override { return what_.c_str(); }

private:
    Case case_;
    std::string subject_;
    std::string detail_;
    int errno_;
    std::string what_;
};

}  // namespace platform::xpc
