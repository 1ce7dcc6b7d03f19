// LiveAudioUnitEditorError: construction and texts.
#include <Hosting/LiveAudioUnitEditorError.hpp>

namespace brume {

// Builds the plain text once, from the case name plus the payload in brackets. A class name "Foo"
// gives customViewClassUnavailable(Foo), and a status of -10 gives stateUnavailable(-10). A
// payload that is neither a string nor a status leaves the bare case name.
LiveAudioUnitEditorError::LiveAudioUnitEditorError(Case kind, Payload payload)
    : kind_(kind), payload_(std::move(payload)), plainText_(caseName(kind)) {
    // The payload's held type decides what is appended, not the case, so a factory must pair its
    // case with the payload type that className() or status() reads back.
    if (const auto* name = std::get_if<std::string>(&payload_)) {
        plainText_.append("(").append(*name).append(")");
    } else if (const auto* status = std::get_if<std::int32_t>(&payload_)) {
        plainText_.append("(").append(std::to_string(*status)).append(")");
    }
}

LiveAudioUnitEditorError LiveAudioUnitEditorError::customViewClassUnavailable(std::string name) {
    return {Case::customViewClassUnavailable, std::move(name)};
}
// The status is kept as a number, so callers can read it back through status() while description()
// formats it for people.
LiveAudioUnitEditorError LiveAudioUnitEditorError::stateUnavailable(std::int32_t status) {
    return {Case::stateUnavailable, status};
}
LiveAudioUnitEditorError LiveAudioUnitEditorError::noCustomView() { return {Case::noCustomView, {}}; }
LiveAudioUnitEditorError LiveAudioUnitEditorError::invalidCustomView() { return {Case::invalidCustomView, {}}; }
LiveAudioUnitEditorError LiveAudioUnitEditorError::customViewBundleUnavailable() {
    return {Case::customViewBundleUnavailable, {}};
}
LiveAudioUnitEditorError LiveAudioUnitEditorError::customViewCreationFailed() {
    return {Case::customViewCreationFailed, {}};
}
LiveAudioUnitEditorError LiveAudioUnitEditorError::invalidState() { return {Case::invalidState, {}}; }
LiveAudioUnitEditorError LiveAudioUnitEditorError::stateTooLarge() { return {Case::stateTooLarge, {}}; }

// Gives nothing unless the payload holds a string. The result is a copy and does not depend on the
// error's lifetime.
std::optional<std::string> LiveAudioUnitEditorError::className() const {
    if (const auto* name = std::get_if<std::string>(&payload_)) {
        return *name;
    }
    return std::nullopt;
}

std::optional<std::int32_t> LiveAudioUnitEditorError::status() const noexcept {
    if (const auto* status = std::get_if<std::int32_t>(&payload_)) {
        return *status;
    }
    return std::nullopt;
}

// The wording shown to people, unlike the plain text built in the constructor.
std::string LiveAudioUnitEditorError::description() const {
    switch (kind_) {
    case Case::customViewClassUnavailable:
        // className() is optional, so a missing name falls back to an empty string instead of
        // throwing in the middle of building a message.
        return "The Audio Unit's custom-interface class " + className().value_or("") + " could not be loaded.";
    case Case::stateUnavailable:
        return "The Audio Unit state could not be read (OSStatus " + std::to_string(status().value_or(0)) + ").";
    case Case::noCustomView:
        return "This Audio Unit does not provide a custom Cocoa interface.";
    case Case::invalidCustomView:
        return "The Audio Unit returned invalid custom-interface metadata.";
    case Case::customViewBundleUnavailable:
        return "The Audio Unit's custom-interface bundle could not be loaded.";
    case Case::customViewCreationFailed:
        return "The Audio Unit did not create its custom interface.";
    case Case::invalidState:
        return "The Audio Unit returned an invalid state document.";
    case Case::stateTooLarge:
        return "The Audio Unit state is too large to save.";
    }
    // Reached just for a value outside the listed enumerators. With no default label, a compiler
    // that checks switches can point out a newly added case.
    return {};
}

// Returns views of string literals, which live for the whole program, so the result may be stored
// freely. The constructor uses it as the start of the plain text, so changing a name here changes
// that text too.
std::string_view caseName(LiveAudioUnitEditorError::Case kind) noexcept {
    using Case = LiveAudioUnitEditorError::Case;
    switch (kind) {
    case Case::customViewClassUnavailable:
        return "customViewClassUnavailable";
    case Case::stateUnavailable:
        return "stateUnavailable";
    case Case::noCustomView:
        return "noCustomView";
    case Case::invalidCustomView:
        return "invalidCustomView";
    case Case::customViewBundleUnavailable:
        return "customViewBundleUnavailable";
    case Case::customViewCreationFailed:
        return "customViewCreationFailed";
    case Case::invalidState:
        return "invalidState";
    case Case::stateTooLarge:
        return "stateTooLarge";
    }
    return "unknown";
}

}  // namespace brume
