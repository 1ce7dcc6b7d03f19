// ConfigurationValidationError: the refusals of the configuration model and store when values are built,
// decoded or re-checked before saving. The cases carry no payload and no user-facing text; a caller that
// shows one supplies its own wording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string_view>

namespace brume {

class ConfigurationValidationError : public std::exception {
public:
    // The order of the cases is part of the type.
    enum class Case : std::uint8_t {
        emptyDeviceUID,
        emptyComponentIdentifier,
        duplicateNodeID,
        tooManyNodes,
        tooManyParameters,
        audioUnitStateTooLarge,
        invalidAudioUnitState,
        tooManyPipelines,
        configurationTooLarge,
        duplicatePipeline,
        unsupportedSchema,
    };

    explicit ConfigurationValidationError(Case kind) noexcept : kind_(kind) {}

    Case kind() const noexcept { return kind_; }

    // The case name, e.g. "emptyDeviceUID".
    const char* what() const noexcept override;

    bool operator==(const ConfigurationValidationError& other) const noexcept { return kind_ == other.kind_; }

private:
    Case kind_;
};

std::string_view caseName(ConfigurationValidationError::Case kind) noexcept;

}  // namespace brume

template <>
struct std::hash<brume::ConfigurationValidationError> {
    std::size_t operator()(const brume::ConfigurationValidationError& error) const noexcept {
        return std::hash<std::uint8_t>{}(static_cast<std::uint8_t>(error.kind()));
    }
};
