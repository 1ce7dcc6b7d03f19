// LiveAudioUnitEditorError: how showing a running plug-in's editor or reading its state fails, with the
// user-facing texts the editor host passes on. what() gives the plain textual form.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brume {

class LiveAudioUnitEditorError : public std::exception {
public:
    // The order of the cases is part of the type.
    enum class Case : std::uint8_t {
        customViewClassUnavailable,
        stateUnavailable,
        noCustomView,
        invalidCustomView,
        customViewBundleUnavailable,
        customViewCreationFailed,
        invalidState,
        stateTooLarge,
    };

    static LiveAudioUnitEditorError customViewClassUnavailable(std::string name);
    static LiveAudioUnitEditorError stateUnavailable(std::int32_t status);
    static LiveAudioUnitEditorError noCustomView();
    static LiveAudioUnitEditorError invalidCustomView();
    static LiveAudioUnitEditorError customViewBundleUnavailable();
    static LiveAudioUnitEditorError customViewCreationFailed();
    static LiveAudioUnitEditorError invalidState();
    static LiveAudioUnitEditorError stateTooLarge();

    Case kind() const noexcept { return kind_; }
    // The payload of customViewClassUnavailable.
    std::optional<std::string> className() const;
    // The payload of stateUnavailable.
    std::optional<std::int32_t> status() const noexcept;

    // The user-facing text, e.g. "The Audio Unit state is too large to save."
    std::string description() const;
    // Case name with payload, e.g. "stateUnavailable(-10879)".
    const char* what() const noexcept override { return plainText_.c_str(); }

private:
    using Payload = std::variant<std::monostate, std::string, std::int32_t>;

    LiveAudioUnitEditorError(Case kind, Payload payload);

    Case kind_;
    Payload payload_;
    std::string plainText_;
};

std::string_view caseName(LiveAudioUnitEditorError::Case kind) noexcept;

}  // namespace brume
