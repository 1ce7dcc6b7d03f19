// Error objects as the platform's completion handlers deliver them: a domain, a 64-bit code and a
// user-facing description. Immutable and shared by reference; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace platform::foundation {

class Error {
public:
    // The domain of errors that carry a platform status as their code.
    static constexpr const char* osStatusDomain = "NSOSStatusErrorDomain";

    Error(std::string domain, std::int64_t code, std::string localizedDescription)
        : domain_(std::move(domain)), code_(code), localizedDescription_(std::move(localizedDescription)) {}

    const std::string& domain() const noexcept { return domain_; }
    std::int64_t code() const noexcept { return code_; }
    const std::string& localizedDescription() const noexcept { return localizedDescription_; }

private:
    std::string domain_;
    std::int64_t code_;
    std::string localizedDescription_;
};

using ErrorRef = std::shared_ptr<const Error>;

}  // namespace platform::foundation
