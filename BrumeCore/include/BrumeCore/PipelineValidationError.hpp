// PipelineValidationError: why PipelineValidator refused a route transaction. It has no user-facing
// texts; the engine reports a refused transaction with a fixed message of its own.
#pragma once

#include <BrumeCore/AUComponentDescriptor.hpp>
#include <BrumeCore/UUID.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brume {

class PipelineValidationError : public std::exception {
public:
    // Payload cases first.
    enum class Case : std::uint8_t {
        tooManyChannels,
        duplicateNode,
        tooManyNodes,
        tooManySupportedComponents,
        unsupportedComponent,
        emptyDeviceUID,
        deviceUIDMismatch,
        directionMismatch,
        unsupportedFormat,
    };

    static PipelineValidationError tooManyChannels(std::uint32_t channels);
    static PipelineValidationError duplicateNode(UUID id);
    static PipelineValidationError tooManyNodes(std::uint32_t count);
    static PipelineValidationError tooManySupportedComponents(std::uint32_t count);
    static PipelineValidationError unsupportedComponent(AUComponentDescriptor component);
    static PipelineValidationError emptyDeviceUID();
    static PipelineValidationError deviceUIDMismatch();
    static PipelineValidationError directionMismatch();
    static PipelineValidationError unsupportedFormat();

    Case kind() const noexcept { return kind_; }
    // The payload of tooManyChannels, tooManyNodes and tooManySupportedComponents.
    std::optional<std::uint32_t> count() const noexcept;
    // The payload of duplicateNode.
    std::optional<UUID> nodeID() const noexcept;
    // The payload of unsupportedComponent, as the node gave it.
    const AUComponentDescriptor* component() const noexcept;

    // Case name with payload, e.g. "tooManyChannels(33)".
    const char* what() const noexcept override { return text_.c_str(); }

    // Same case and equal payloads (descriptor equality for components).
    bool operator==(const PipelineValidationError& other) const { return kind_ == other.kind_ && payload_ == other.payload_; }

private:
    using Payload = std::variant<std::monostate, std::uint32_t, UUID, AUComponentDescriptor>;

    PipelineValidationError(Case kind, Payload payload);

    Case kind_;
    Payload payload_;
    std::string text_;
};

std::string_view caseName(PipelineValidationError::Case kind) noexcept;

}  // namespace brume
