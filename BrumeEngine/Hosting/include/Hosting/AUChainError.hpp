// AUChainError: how preparing a plug-in chain fails, with the texts the route chain factory passes on.
// what() gives the plain textual form. A failed render is a status, not one of these.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brume {

class AUChainError : public std::exception {
public:
    // The order of the cases is part of the type.
    enum class Case : std::uint8_t {
        tooManyNodes,
        tooManyParameters,
        unsupportedParameter,
        audioUnit,
        render,
        invalidFormat,
        invalidFrameCount,
        unsupportedChannelCount,
        invalidAudioUnitState,
        audioUnitStateTooLarge,
    };

    static AUChainError tooManyNodes(std::uint32_t count);
    static AUChainError tooManyParameters(std::uint32_t count);
    static AUChainError unsupportedParameter(std::uint64_t id);
    // A platform status from configuring or initialising a unit.
    static AUChainError audioUnit(std::int32_t status);
    static AUChainError render(std::int32_t status);
    static AUChainError invalidFormat();
    static AUChainError invalidFrameCount();
    static AUChainError unsupportedChannelCount();
    static AUChainError invalidAudioUnitState();
    static AUChainError audioUnitStateTooLarge();

    Case kind() const noexcept { return kind_; }
    // The payload of tooManyNodes and tooManyParameters.
    std::optional<std::uint32_t> count() const noexcept;
    // The payload of unsupportedParameter.
    std::optional<std::uint64_t> parameter() const noexcept;
    // The payload of audioUnit and render.
    std::optional<std::int32_t> status() const noexcept;

    // The user-facing text, e.g. "The Audio Unit rejected configuration with OSStatus -50."
    std::string description() const;
    // Case name with payload, e.g. "tooManyNodes(65)".
    const char* what() const noexcept override { return plainText_.c_str(); }

    bool operator==(const AUChainError& other) const noexcept {
        return kind_ == other.kind_ && payload_ == other.payload_;
    }

private:
    using Payload = std::variant<std::monostate, std::uint32_t, std::uint64_t, std::int32_t>;

    AUChainError(Case kind, Payload payload);

    Case kind_;
    Payload payload_;
    std::string plainText_;
};

std::string_view caseName(AUChainError::Case kind) noexcept;

}  // namespace brume
