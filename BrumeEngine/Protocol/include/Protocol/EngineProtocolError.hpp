// EngineProtocolError: the control protocol's error vocabulary, shared by the engine and the control client.
// Each case has a user-facing description; what() gives the plain textual form (case name with payload).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brume {

class EngineProtocolError : public std::exception {
public:
    // The order of the cases is part of the type.
    enum class Case : std::uint8_t {
        unknownVersion,
        encodingFailure,
        commandRejected,
        payloadTooLarge,
        malformedPayload,
        disconnected,
        timeout,
        queueFull,
        sinkCapacity,
    };

    static EngineProtocolError unknownVersion(std::uint32_t version);
    static EngineProtocolError encodingFailure(std::string text);
    static EngineProtocolError commandRejected(std::string text);
    static EngineProtocolError payloadTooLarge();
    static EngineProtocolError malformedPayload();
    static EngineProtocolError disconnected();
    static EngineProtocolError timeout();
    static EngineProtocolError queueFull();
    static EngineProtocolError sinkCapacity();

    // The error objects made from these errors (the standard bridging): this domain, the case's position as
    // code, the full description.
    static constexpr std::string_view errorDomain = "BrumeEngine.EngineProtocolError";
    std::int64_t errorCode() const noexcept { return static_cast<std::int64_t>(kind_); }

    Case kind() const noexcept { return kind_; }
    // The payload of unknownVersion.
    std::optional<std::uint32_t> version() const noexcept;
    // The payload of encodingFailure and commandRejected; nullptr for the other cases.
    const std::string* text() const noexcept;

    // The user-facing text, e.g. "Unsupported engine protocol version 3."
    std::string description() const;
    // Case name with payload, e.g. `unknownVersion(3)` or `commandRejected("direction unavailable")`.
    const char* what() const noexcept override { return plainText_.c_str(); }

    // Same case and equal payloads; texts compare by canonical equivalence.
    bool operator==(const EngineProtocolError& other) const;

private:
    using Payload = std::variant<std::monostate, std::uint32_t, std::string>;

    EngineProtocolError(Case kind, Payload payload);

    Case kind_;
    Payload payload_;
    std::string plainText_;
};

std::string_view caseName(EngineProtocolError::Case kind) noexcept;

}  // namespace brume
