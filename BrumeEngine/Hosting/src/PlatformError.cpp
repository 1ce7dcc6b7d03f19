// PlatformError: wrapping a platform error object.
#include <Hosting/PlatformError.hpp>

#include <memory>

namespace brume {

// A null error is replaced by a generic one, because the text is built by dereferencing error_,
// which must therefore be declared before plainText_.
PlatformError::PlatformError(platform::foundation::ErrorRef error)
    : error_(error ? std::move(error)
                   : std::make_shared<const platform::foundation::Error>(
                         "NSCocoaErrorDomain", 0, "The operation could not be completed.")),
      plainText_(error_->domain() + "(" + std::to_string(error_->code()) + ")") {}

}  // namespace brume
