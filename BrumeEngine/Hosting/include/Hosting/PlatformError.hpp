// PlatformError: a platform error object (domain, code, localised description) thrown unchanged by an
// operation that passes the platform's failure on. what() gives "domain(code)".
#pragma once

#include <Foundation/Error.hpp>

#include <exception>
#include <string>

namespace brume {

class PlatformError : public std::exception {
public:
    // A null error becomes a generic one, so a caller always has a text to show.
    explicit PlatformError(platform::foundation::ErrorRef error);

    const platform::foundation::Error& error() const noexcept { return *error_; }
    const std::string& localizedDescription() const noexcept { return error_->localizedDescription(); }
    const char* what() const noexcept override { return plainText_.c_str(); }

private:
    platform::foundation::ErrorRef error_;
    std::string plainText_;
};

}  // namespace brume
