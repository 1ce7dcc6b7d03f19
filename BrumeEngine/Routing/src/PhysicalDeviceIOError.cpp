// PhysicalDeviceIOError: construction and texts.
#include <Routing/PhysicalDeviceIOError.hpp>

#include <Foundation/DecimalText.hpp>

#include <array>
#include <charconv>

namespace brume {

namespace {

// The shortest text that reads back as the same double.
std::string plainNumber(double value) {
    // The longest shortest-form double takes 24 characters, so 64 leave ample room. to_chars
    // ignores the locale, which keeps this text the same on every system.
    std::array<char, 64> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    // to_chars writes no terminator; end marks where the text stops.
    return error == std::errc{} ? std::string(buffer.data(), end) : std::string("?");
}

}  // namespace

// The payload decides what follows the case name. A status gives "audioUnit(-50)", a pair of rates
// gives "inputSampleRate(actual: 44100, required: 48000)", and a case with neither is the bare
// name.
PhysicalDeviceIOError::PhysicalDeviceIOError(Case kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {
    plainText_ = std::string(caseName(kind_));
    if (const auto* status = std::get_if<std::int32_t>(&payload_)) {
        plainText_.append("(").append(std::to_string(*status)).append(")");
    } else if (const auto* rates = std::get_if<std::pair<double, double>>(&payload_)) {
        plainText_.append("(actual: ")
            .append(plainNumber(rates->first))
            .append(", required: ")
            .append(plainNumber(rates->second))
            .append(")");
    }
}

// These factories tie each case to the payload that description() expects. A status case built
// without a status would make std::get throw there.
PhysicalDeviceIOError PhysicalDeviceIOError::audioUnit(std::int32_t status) { return {Case::audioUnit, status}; }
PhysicalDeviceIOError PhysicalDeviceIOError::systemDevice(std::int32_t status) { return {Case::systemDevice, status}; }
PhysicalDeviceIOError PhysicalDeviceIOError::inputSampleRate(double actual, double required) {
    return {Case::inputSampleRate, std::pair{actual, required}};
}
PhysicalDeviceIOError PhysicalDeviceIOError::unsupportedFormat() { return {Case::unsupportedFormat, {}}; }
PhysicalDeviceIOError PhysicalDeviceIOError::deviceNotFound() { return {Case::deviceNotFound, {}}; }
PhysicalDeviceIOError PhysicalDeviceIOError::notOpen() { return {Case::notOpen, {}}; }
PhysicalDeviceIOError PhysicalDeviceIOError::alreadyOpen() { return {Case::alreadyOpen, {}}; }

// None for the cases that carry no status, so callers need not check the kind first.
std::optional<std::int32_t> PhysicalDeviceIOError::status() const noexcept {
    if (const auto* status = std::get_if<std::int32_t>(&payload_)) {
        return *status;
    }
    return std::nullopt;
}

// The actual rate comes first and the required one second, the order in which the constructor and
// description() read them.
std::optional<std::pair<double, double>> PhysicalDeviceIOError::rates() const noexcept {
    if (const auto* rates = std::get_if<std::pair<double, double>>(&payload_)) {
        return *rates;
    }
    return std::nullopt;
}

// The sentence shown to people, with rates written in their locale; plainText_ keeps the fixed
// form with the case name.
std::string PhysicalDeviceIOError::description() const {
    switch (kind_) {
    case Case::audioUnit:
        return "Core Audio could not configure or start the device (OSStatus " +
               std::to_string(std::get<std::int32_t>(payload_)) + ").";
    case Case::systemDevice:
        return "Core Audio could not select the system audio device (OSStatus " +
               std::to_string(std::get<std::int32_t>(payload_)) + ").";
    case Case::inputSampleRate: {
        const auto& [actual, required] = std::get<std::pair<double, double>>(payload_);
        return "This microphone runs at " + platform::foundation::localizedDecimalString(actual) +
               " Hz and can't switch to Brume's " + platform::foundation::localizedDecimalString(required) +
               " Hz. Select a compatible microphone or change Brume's rate.";
    }
    case Case::unsupportedFormat:
        return "The audio device reported an unsupported sample rate or channel layout.";
    case Case::deviceNotFound:
        return "The selected audio device is disconnected or unavailable.";
    case Case::notOpen:
        return "The audio device must be opened before playback can start.";
    case Case::alreadyOpen:
        return "The audio device is already open.";
    }
    // Reached only by a value outside the enumeration. Leaving out a default label lets the
    // compiler warn when a new case has no text.
    return {};
}

// The constructor builds plainText_ from these names, so changing one changes that text too.
std::string_view caseName(PhysicalDeviceIOError::Case kind) noexcept {
    using Case = PhysicalDeviceIOError::Case;
    switch (kind) {
    case Case::audioUnit:
        return "audioUnit";
    case Case::systemDevice:
        return "systemDevice";
    case Case::inputSampleRate:
        return "inputSampleRate";
    case Case::unsupportedFormat:
        return "unsupportedFormat";
    case Case::deviceNotFound:
        return "deviceNotFound";
    case Case::notOpen:
        return "notOpen";
    case Case::alreadyOpen:
        return "alreadyOpen";
    }
    return "unknown";
}

}  // namespace brume
