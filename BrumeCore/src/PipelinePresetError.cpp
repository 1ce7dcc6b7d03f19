// Texts of the preset errors.
#include <BrumeCore/PipelinePresetError.hpp>

#include <BrumeCore/ConfigurationLimits.hpp>

namespace brume {

// Gives each preset error two texts: description() a full sentence, what() the bare case name. A
// value matching no case yields an empty string from the first and "unknown" from the second.
std::string PipelinePresetError::description() const {
    switch (case_) {
    case Case::invalidName:
        return "Use a preset name between 1 and " + std::to_string(ConfigurationLimits::maximumPresetNameLength) +
               " characters.";
    case Case::duplicateName:
        return "A preset with this name already exists for this device and direction.";
    case Case::duplicateID:
        return "Preset identifiers must be unique.";
    case Case::tooManyPresets:
        return "The saved preset limit has been reached.";
    case Case::missingPreset:
        return "This preset no longer exists.";
    }
    return {};
}

// Returns string literals only, so nothing is allocated under noexcept and the pointer outlives
// the error object.
const char* PipelinePresetError::what() const noexcept {
    switch (case_) {
    case Case::invalidName:
        return "invalidName";
    case Case::duplicateName:
        return "duplicateName";
    case Case::duplicateID:
        return "duplicateID";
    case Case::tooManyPresets:
        return "tooManyPresets";
    case Case::missingPreset:
        return "missingPreset";
    }
    return "unknown";
}

}  // namespace brume
