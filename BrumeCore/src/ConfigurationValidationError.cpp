// ConfigurationValidationError: case names.
#include <BrumeCore/ConfigurationValidationError.hpp>

namespace brume {

namespace {
// Maps each validation case to its spelling, which serves both as the exception's what() text and
// as caseName. The names are string literals, so neither path allocates and the results stay valid
// after the exception is gone.
const char* name(ConfigurationValidationError::Case kind) noexcept {
    using Case = ConfigurationValidationError::Case;
    switch (kind) {
    case Case::emptyDeviceUID: return "emptyDeviceUID";
    case Case::emptyComponentIdentifier: return "emptyComponentIdentifier";
    case Case::duplicateNodeID: return "duplicateNodeID";
    case Case::tooManyNodes: return "tooManyNodes";
    case Case::tooManyParameters: return "tooManyParameters";
    case Case::audioUnitStateTooLarge: return "audioUnitStateTooLarge";
    case Case::invalidAudioUnitState: return "invalidAudioUnitState";
    case Case::tooManyPipelines: return "tooManyPipelines";
    case Case::configurationTooLarge: return "configurationTooLarge";
    case Case::duplicatePipeline: return "duplicatePipeline";
    case Case::unsupportedSchema: return "unsupportedSchema";
    }
    // Reached only by a value outside the enumerators. The switch has no default, which lets
    // compilers warn when a new case lacks its name.
    return "unknown";
}
}  // namespace

const char* ConfigurationValidationError::what() const noexcept { return name(kind_); }

std::string_view caseName(ConfigurationValidationError::Case kind) noexcept { return name(kind); }

}  // namespace brume
