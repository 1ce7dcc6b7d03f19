// Error objects: what crosses a connection when something fails. An error carries a domain, a code and a
// localized description, and travels whole (the description is never cut). The stand-in's own failures
// (a lost peer, an invalidated connection, a reply that timed out) use `connectionErrorDomain`.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::xpc {

class Error {
public:
    Error(std::string domain, std::int64_t code, std::string localizedDescription)
        : domain_(std::move(domain)), code_(code), localizedDescription_(std::move(localizedDescription)) {}

    const std::string& domain() const noexcept { return domain_; }
    std::int64_t code() const noexcept { return code_; }
    const std::string& localizedDescription() const noexcept { return localizedDescription_; }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string domain_;
    std::int64_t code_;
    std::string localizedDescription_;
};

inline constexpr std::string_view connectionErrorDomain = "platform.xpc.connection";

// Codes of `connectionErrorDomain`.
enum class ConnectionErrorCode : std::int64_t {
    interrupted = 1,    // the peer went away while the call waited
    invalidated = 2,    // the connection was invalidated (or never reached its service)
    replyTimedOut = 3,  // no reply came within the caller's timeout
    noReply = 4,        // the remote method ended without replying
    tooLarge = 5,       // the message would exceed the connection's size limit
};

Error makeConnectionError(ConnectionErrorCode code, std::string localizedDescription);
bool isConnectionError(const Error& error, ConnectionErrorCode code) noexcept;

// The standard bridging of a thrown error into an error object: an error type names its domain and code
// and gives its full user-facing text, which is carried whole.
template <class E>
concept BridgeableError = requires(const E& error) {
    { E::errorDomain } -> std::convertible_to<std::string_view>;
    { error.errorCode() } -> std::convertible_to<std::int64_t>;
    { error.description() } -> std::convertible_to<std::string>;
};

template <BridgeableError E>
Error bridgeError(const E& error) {
    return Error(std::string(std::string_view(E::errorDomain)), static_cast<std::int64_t>(error.errorCode()),
                 std::string(error.description()));
}

}  // namespace platform::xpc
