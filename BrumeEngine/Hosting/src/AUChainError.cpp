// AUChainError: construction and texts.
#include <Hosting/AUChainError.hpp>

namespace brume {

namespace {

// The alternative held in the variant, not the error's case, decides what is formatted, so each
// factory must pair its case with the right integer type. A signed status keeps its minus sign:
// -50 gives "-50". An empty payload gives an empty string.
std::string payloadText(const std::variant<std::monostate, std::uint32_t, std::uint64_t, std::int32_t>& payload) {
    if (const auto* count = std::get_if<std::uint32_t>(&payload)) {
        return std::to_string(*count);
    }
    if (const auto* id = std::get_if<std::uint64_t>(&payload)) {
        return std::to_string(*id);
    }
    if (const auto* status = std::get_if<std::int32_t>(&payload)) {
        return std::to_string(*status);
    }
    return {};
}

}  // namespace

// The short text is built once, from the case name and the payload in parentheses.
// tooManyNodes(40) yields "tooManyNodes(40)", while a case without a payload, such as
// invalidFormat(), yields the bare name with no empty parentheses.
AUChainError::AUChainError(Case kind, Payload payload) : kind_(kind), payload_(payload) {
    plainText_ = std::string(caseName(kind_));
    if (!std::holds_alternative<std::monostate>(payload_)) {
        plainText_.append("(").append(payloadText(payload_)).append(")");
    }
}

// In these factories the exact integer type of the argument selects the variant alternative, and
// with it which of count(), parameter() and status() will answer later. Changing a parameter's
// type here would move the value to another accessor.
AUChainError AUChainError::tooManyNodes(std::uint32_t count) { return {Case::tooManyNodes, count}; }
AUChainError AUChainError::tooManyParameters(std::uint32_t count) { return {Case::tooManyParameters, count}; }
AUChainError AUChainError::unsupportedParameter(std::uint64_t id) { return {Case::unsupportedParameter, id}; }
AUChainError AUChainError::audioUnit(std::int32_t status) { return {Case::audioUnit, status}; }
AUChainError AUChainError::render(std::int32_t status) { return {Case::render, status}; }
// The empty braces give the payload its first alternative, std::monostate, so count(), parameter()
// and status() all return nullopt for this case and the ones below.
AUChainError AUChainError::invalidFormat() { return {Case::invalidFormat, {}}; }
AUChainError AUChainError::invalidFrameCount() { return {Case::invalidFrameCount, {}}; }
AUChainError AUChainError::unsupportedChannelCount() { return {Case::unsupportedChannelCount, {}}; }
AUChainError AUChainError::invalidAudioUnitState() { return {Case::invalidAudioUnitState, {}}; }
AUChainError AUChainError::audioUnitStateTooLarge() { return {Case::audioUnitStateTooLarge, {}}; }

// tooManyNodes and tooManyParameters share this payload type, so a caller that needs to know what
// was counted must look at the case as well.
std::optional<std::uint32_t> AUChainError::count() const noexcept {
    if (const auto* count = std::get_if<std::uint32_t>(&payload_)) {
        return *count;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> AUChainError::parameter() const noexcept {
    if (const auto* id = std::get_if<std::uint64_t>(&payload_)) {
        return *id;
    }
    return std::nullopt;
}

// Filled for both audioUnit and render errors; nullopt means that the error carries no platform
// status, which differs from a status of 0.
std::optional<std::int32_t> AUChainError::status() const noexcept {
    if (const auto* status = std::get_if<std::int32_t>(&payload_)) {
        return *status;
    }
    return std::nullopt;
}

// A sentence for display, made on each call and separate from plainText_. unsupportedParameter(7)
// reads "Audio Unit parameter 7 is unsupported." Cases without a payload ignore the empty payload
// string.
std::string AUChainError::description() const {
    const auto payload = payloadText(payload_);
    switch (kind_) {
    case Case::tooManyNodes:
        return "The Audio Unit pipeline has too many nodes (" + payload + ").";
    case Case::tooManyParameters:
        return "An Audio Unit has too many parameters (" + payload + ").";
    case Case::unsupportedParameter:
        return "Audio Unit parameter " + payload + " is unsupported.";
    case Case::audioUnit:
        return "The Audio Unit rejected configuration with OSStatus " + payload + ".";
    case Case::render:
        return "The Audio Unit render failed with OSStatus " + payload + ".";
    case Case::invalidFormat:
        return "The Audio Unit route format is invalid.";
    case Case::invalidFrameCount:
        return "The Audio Unit received an invalid frame count.";
    case Case::unsupportedChannelCount:
        return "The Audio Unit does not support the route's channel count.";
    case Case::invalidAudioUnitState:
        return "The saved Audio Unit state is invalid.";
    case Case::audioUnitStateTooLarge:
        return "The saved Audio Unit state is too large.";
    }
    // Reached only when kind_ holds a value outside the enumerators. With no default label, a
    // compiler can warn when a new case lacks its text.
    return {};
}

// The views point at string literals, so they stay valid for the life of the program. The
// constructor copies the name into plainText_, so renaming a literal changes the text of the error
// too.
std::string_view caseName(AUChainError::Case kind) noexcept {
    switch (kind) {
    case AUChainError::Case::tooManyNodes:
        return "tooManyNodes";
    case AUChainError::Case::tooManyParameters:
        return "tooManyParameters";
    case AUChainError::Case::unsupportedParameter:
        return "unsupportedParameter";
    case AUChainError::Case::audioUnit:
        return "audioUnit";
    case AUChainError::Case::render:
        return "render";
    case AUChainError::Case::invalidFormat:
        return "invalidFormat";
    case AUChainError::Case::invalidFrameCount:
        return "invalidFrameCount";
    case AUChainError::Case::unsupportedChannelCount:
        return "unsupportedChannelCount";
    case AUChainError::Case::invalidAudioUnitState:
        return "invalidAudioUnitState";
    case AUChainError::Case::audioUnitStateTooLarge:
        return "audioUnitStateTooLarge";
    }
    return "unknown";
}

}  // namespace brume
