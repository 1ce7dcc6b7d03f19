// The refusals of preset operations, each with the text shown to users.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace brume {

class PipelinePresetError : public std::exception {
public:
    enum class Case : std::uint8_t { invalidName, duplicateName, duplicateID, tooManyPresets, missingPreset };

    explicit PipelinePresetError(Case value) noexcept : case_(value) {}

    Case kind() const noexcept { return case_; }
    // The user-facing text, e.g. "This preset no longer exists."
    std::string description() const;
    // The case name, e.g. "duplicateName".
    const char* what() const noexcept override;

    friend bool operator==(const PipelinePresetError& lhs, const PipelinePresetError& rhs) noexcept {
        return lhs.case_ == rhs.case_;
    }

private:
    Case case_;
};

}  // namespace brume

template <>
struct std::hash<brume::PipelinePresetError> {
    std::size_t operator()(const brume::PipelinePresetError& error) const noexcept {
        return static_cast<std::size_t>(error.kind());
    }
};
